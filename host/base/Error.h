// The host side's one error type: every failure of the host library is a
// qvl::Error whose message is one line naming the file and what is wrong.
// Its kind says which class of failure it is, so that callers can act on it
// (the tool's exit status, the Python package's exception types) without
// reading the message.
#pragma once

#include <stdexcept>
#include <string>

namespace qvl {

enum class ErrorKind {
    Failure,      // anything not named below
    Usage,        // a caller asked for something that makes no sense
    NotDocument,  // the input is not a QVL document
    Damaged,      // a QVL document that cannot be read as it claims
    Limit,        // reading it would cost more than a limit allows
    Input,        // an input file cannot be opened or read
    Output,       // an output cannot be created or written
};

class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message, ErrorKind kind = ErrorKind::Failure)
        : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

  private:
    ErrorKind kind_;
};

// "<what>: <message>", the shape of every message.
[[noreturn]] inline void fail(const std::string& what, const std::string& message,
                              ErrorKind kind = ErrorKind::Failure) {
    throw Error(what + ": " + message, kind);
}

}  // namespace qvl

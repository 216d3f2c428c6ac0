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

// The exit statuses of the qvl tool, the same in every verb and kept
// stable for scripts; Python's qvl.dask.convert reports them per document.
enum ExitStatus : int {
    kSuccess = 0,
    kFailure = 1,      // an input file cannot be read (missing, unreadable, not a PNG), the
                       // module cannot be loaded, or anything not named below
    kUsage = 2,        // the command line asks for something that cannot be done
    kNotDocument = 3,  // an input is not a QVL document
    kDamaged = 4,      // a QVL document breaks a rule of the format
    kLimit = 5,        // reading it would pass --max-memory, --max-pixels or a fixed limit
    kOutput = 6,       // an output cannot be created or written
};

// The exit status of a failure of that kind.
constexpr int exitStatusFor(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Usage:
            return kUsage;
        case ErrorKind::NotDocument:
            return kNotDocument;
        case ErrorKind::Damaged:
            return kDamaged;
        case ErrorKind::Limit:
            return kLimit;
        case ErrorKind::Output:
            return kOutput;
        case ErrorKind::Input:
        case ErrorKind::Failure:
            return kFailure;
    }
    return kFailure;
}

// "<what>: <message>", the shape of every message.
[[noreturn]] inline void fail(const std::string& what, const std::string& message,
                              ErrorKind kind = ErrorKind::Failure) {
    throw Error(what + ": " + message, kind);
}

}  // namespace qvl

// The host side's one error type: every failure of the host library is a
// qvl::Error whose message is one line naming the file and what is wrong.
#pragma once

#include <stdexcept>
#include <string>

namespace qvl {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "<what>: <message>", the shape of every message.
[[noreturn]] inline void fail(const std::string& what, const std::string& message) {
    throw Error(what + ": " + message);
}

}  // namespace qvl

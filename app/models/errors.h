#pragma once

#include <stdexcept>
#include <string>

namespace zolvo {

// Failure kinds whose text forms reach the user. The text form (what()) carries the prefix the
// screens and reports expect; message() is the bare text.

// A failure of the client's own logic: "Exception: <text>".
class AppException : public std::runtime_error {
 public:
  explicit AppException(std::string message)
      : std::runtime_error("Exception: " + message), _message(std::move(message)) {}
  const std::string& message() const { return _message; }

 private:
  std::string _message;
};

// A refused argument, such as a route the configuration builder cannot express:
// "Invalid argument(s): <text>".
class ArgumentError : public std::invalid_argument {
 public:
  explicit ArgumentError(std::string message)
      : std::invalid_argument("Invalid argument(s): " + message), _message(std::move(message)) {}
  const std::string& message() const { return _message; }

 private:
  std::string _message;
};

// A JSON document that does not have the expected shape (a missing key, a wrong type, an
// unparsable value). The text names the offending place.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zolvo

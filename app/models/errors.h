#pragma once

#include <stdexcept>
#include <string>

namespace zolvo {

// Failure kinds whose text forms reach the user. The text form (what()) carries the prefix the
// screens and reports expect; message() is the bare text.

namespace detail {
// An error whose text form is `prefix` followed by the bare message.
template <class Base>
class PrefixedError : public Base {
 public:
  PrefixedError(const char* prefix, std::string message)
      : Base(prefix + message), _message(std::move(message)) {}
  const std::string& message() const { return _message; }

 private:
  std::string _message;
};
}  // namespace detail

// A failure of the client's own logic: "Exception: <text>".
class AppException : public detail::PrefixedError<std::runtime_error> {
 public:
  explicit AppException(std::string message) : PrefixedError("Exception: ", std::move(message)) {}
};

// A refused argument, such as a route the configuration builder cannot express:
// "Invalid argument(s): <text>".
class ArgumentError : public detail::PrefixedError<std::invalid_argument> {
 public:
  explicit ArgumentError(std::string message)
      : PrefixedError("Invalid argument(s): ", std::move(message)) {}
};

// A JSON document that does not have the expected shape (a missing key, a wrong type, an
// unparsable value). The text names the offending place.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zolvo

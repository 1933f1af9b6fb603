#include "models/json_text.h"

#include <string>

namespace zolvo {

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view reason) {
  throw FormatError(std::string(what) + std::string(reason));
}

// The deepest nesting of arrays and objects, counted outside strings. Malformed text may be
// miscounted; the parser rejects it afterwards.
void checkDepth(std::string_view text, std::string_view what) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) fail(what, ": слишком глубокая вложенность");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

}  // namespace

Json parseJsonText(std::string_view text, std::string_view what) {
  checkDepth(text, what);
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    fail(what, " — не JSON (байт " + std::to_string(e.byte) + ")");
  } catch (const Json::out_of_range&) {
    // A number such as 1e400 that no double holds.
    fail(what, ": число вне допустимого диапазона");
  }
}

}  // namespace zolvo

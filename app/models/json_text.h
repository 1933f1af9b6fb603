#pragma once

// Reading JSON text that comes from outside (the service's answers). Every failure is a
// FormatError whose text begins with the name of what was read, e.g. "ответ сервера".

#include <string_view>

#include "models/profile.h"

namespace zolvo {

// Deeper than any document of the service. The limit keeps later recursion over a parsed value
// (comparison, serialisation) from exhausting the stack, and a hostile body of nested brackets
// from filling memory; it is checked before parsing, in time linear in the text.
constexpr int kMaxJsonDepth = 64;

// The value of `text`, which must be one complete JSON text. FormatError for text that is no
// JSON, nests deeper than kMaxJsonDepth, or holds a number beyond the range of a double.
Json parseJsonText(std::string_view text, std::string_view what);

}  // namespace zolvo

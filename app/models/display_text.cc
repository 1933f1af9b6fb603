#include "models/display_text.h"

#include <glib.h>

namespace zolvo {

namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string ellipsized(std::string_view text, std::size_t limit) {
  std::string shown;
  std::size_t characters = 0;
  std::size_t cut = 0;  // the length of `shown` after limit - 1 characters
  while (!text.empty()) {
    if (characters == limit) {
      shown.resize(cut);
      shown += kEllipsis;
      return shown;
    }
    const gunichar c = g_utf8_get_char_validated(text.data(), static_cast<gssize>(text.size()));
    if (c >= static_cast<gunichar>(-2)) {
      shown += kReplacement;
      text.remove_prefix(1);
    } else {
      const auto length = static_cast<std::size_t>(g_utf8_next_char(text.data()) - text.data());
      shown.append(text.substr(0, length));
      text.remove_prefix(length);
    }
    ++characters;
    if (characters + 1 == limit) cut = shown.size();
  }
  return shown;
}

std::string shownFailure(std::string_view text) {
  constexpr std::string_view kPrefix = "Exception: ";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return std::string(text);
}

}  // namespace zolvo

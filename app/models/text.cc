#include "models/text.h"

#include <glib.h>

#include <algorithm>

namespace zolvo {

namespace {

bool isBlank(gunichar c) {
  return g_unichar_isspace(c) || c == 0x0B || c == 0x85 || c == 0xFEFF;
}

// g_utf8_get_char_validated's answer for a byte that does not start a whole character.
bool isCharacter(gunichar c) {
  return c < static_cast<gunichar>(-2);
}

}  // namespace

std::string_view trimmed(std::string_view text) {
  while (!text.empty()) {
    gunichar c = g_utf8_get_char_validated(text.data(), static_cast<gssize>(text.size()));
    if (!isCharacter(c) || !isBlank(c)) break;
    text.remove_prefix(g_utf8_next_char(text.data()) - text.data());
  }
  while (!text.empty()) {
    const char* end = text.data() + text.size();
    const char* last = g_utf8_find_prev_char(text.data(), end);
    if (!last) break;
    gunichar c = g_utf8_get_char_validated(last, end - last);
    if (!isCharacter(c) || !isBlank(c)) break;
    text.remove_suffix(end - last);
  }
  return text;
}

std::string shellWord(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return g_ascii_isalnum(c) || std::string_view("/._+-,:@=%").find(c) != std::string_view::npos;
  });
  if (plain) return word;
  char* quoted = g_shell_quote(word.c_str());
  std::string result(quoted);
  g_free(quoted);
  return result;
}

}  // namespace zolvo

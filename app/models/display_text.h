#pragma once

// Texts from the service (names of servers, endpoints, cascades and plans, messages) as they may
// be shown. A label, tooltip or menu lays out its whole text, which takes seconds for millions of
// characters, and a window cannot be wider than 32767 pixels; so every such text is cut first.

#include <cstddef>
#include <string>
#include <string_view>

namespace zolvo {

// For a name on one line: a label, a tooltip, a tray menu item.
constexpr std::size_t kShownNameLength = 120;
// For a message that wraps over several lines.
constexpr std::size_t kShownMessageLength = 1000;
// For release notes.
constexpr std::size_t kShownNotesLength = 5000;

// `text` when it has at most `limit` characters; otherwise its first `limit` - 1 characters
// followed by "…". Bytes that are not UTF-8 become U+FFFD. Time grows with `limit`, not with
// the length of `text`.
std::string ellipsized(std::string_view text, std::size_t limit = kShownNameLength);

// A failure's text form as the user reads it: without the leading "Exception: " that marks the
// client's own failures, which reads as a crash. Reports to the service keep the text form.
std::string shownFailure(std::string_view text);

}  // namespace zolvo

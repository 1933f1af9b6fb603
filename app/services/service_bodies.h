#pragma once

// Reading the bodies of the account service's answers: their text by charset, their JSON, the
// token, the error message and the networks list. Pure: no network, so the readers can be tried
// with any bytes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/profile.h"

namespace zolvo {

// The body as UTF-8 text, decoded by the charset of its Content-Type: UTF-8 for
// application/json without a usable charset, Latin-1 for other types without one. FormatError
// when the bytes are not of that charset.
std::string decodeBodyText(const std::string& body, const std::optional<std::string>& mediaType,
                           const std::optional<std::string>& charset);

// The body, which must be UTF-8 (a NUL is a character like any other); FormatError otherwise.
std::string utf8BodyText(const std::string& body);

// The JSON object of `text`; FormatError for anything else.
Json parseServiceObject(std::string_view text);

// The message for an error status: the body's "detail" (as text, or its JSON form), or
// "Ошибка сервера (N)" when the body has none. Never fails.
std::string serviceErrorMessage(int status, const std::string& body);

// The text under "token" of the object in `text`; FormatError when there is none, or when it
// holds a control character, which no HTTP header can carry.
std::string tokenFrom(std::string_view text);

// The lines of `text` (ends "\n", "\r\n" or "\r"), trimmed of white space, that contain "/".
std::vector<std::string> networkLines(std::string_view text);

}  // namespace zolvo

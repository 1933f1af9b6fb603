#pragma once

#include <string>
#include <string_view>

namespace zolvo {

// `text` without the white space around it, as Unicode counts it (U+0085 and U+FEFF too). A
// byte that is not UTF-8 ends the trimming on its side.
std::string_view trimmed(std::string_view text);

// `word` as the user can paste it into a terminal: quoted unless it is plainly one word, so that
// a name from outside cannot turn into shell syntax there.
std::string shellWord(const std::string& word);

}  // namespace zolvo

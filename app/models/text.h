#pragma once

#include <string_view>

namespace zolvo {

// `text` without the white space around it, as Unicode counts it (U+0085 and U+FEFF too). A
// byte that is not UTF-8 ends the trimming on its side.
std::string_view trimmed(std::string_view text);

}  // namespace zolvo

// Error bodies and the token of a sign-in or password change. An error message is shown as it is:
// reading it never fails and never gives an empty text. A token is read or refused with
// FormatError, and a token read holds no control character, since it goes into a header.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "services/service_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  if (zolvo::serviceErrorMessage(500, body).empty()) std::abort();
  try {
    for (unsigned char c : zolvo::tokenFrom(body)) {
      if (c < 0x20 || c == 0x7F) std::abort();
    }
  } catch (const zolvo::FormatError&) {
  }
  return 0;
}

// The answer of the update check. A malformed offer ends in FormatError; an offer read has a
// size that is no negative number.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "models/update_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    if (auto offer = zolvo::readUpdateOffer(body)) {
      if (offer->size < 0) std::abort();
    }
  } catch (const zolvo::FormatError&) {
  }
  return 0;
}

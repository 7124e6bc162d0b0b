// NRRD headers (.nrrd), attached or naming a data file, through openVolume and
// every slice read (see text_volume_fuzz.h).
#include <cstdint>

#include "text_volume_fuzz.h"

namespace {

velk_fuzz::ScratchFile header("header.nrrd");
velk_fuzz::DataFile payload;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk_fuzz::fuzzTextVolume(data, size, header, payload);
  return 0;
}

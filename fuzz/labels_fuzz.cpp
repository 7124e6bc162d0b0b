// create2DNeighborhood with arbitrary integers, and an EquivalenceChain driven by an
// arbitrary sequence of resets, entry writes, new labels, equivalences and merges.
// Only the documented exceptions may leave the calls; nothing may read or write
// outside the chain or loop forever (the sanitizers and the time-out watch that).
#include <velk/EquivalenceChain.h>
#include <velk/neighborhoodTools.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "fuzz_support.h"

namespace {

void fuzzPlane(velk_fuzz::Input& input) {
  const int nx = input.take<std::int8_t>() % 4, ny = input.take<std::int8_t>() % 4,
            nz = input.take<std::int8_t>() % 4, wanted = input.take<std::int8_t>();
  velk::Neighborhood n;
  try {
    int c = velk::create2DNeighborhood(n, nx, ny, nz, wanted);
    VELK_FUZZ_CHECK(c == velk::connectivity(n));
    VELK_FUZZ_CHECK(wanted == 0 || c == wanted);
  } catch (const std::invalid_argument& e) {
    VELK_FUZZ_CHECK(std::strcmp(e.what(), "Invalid normal vector") == 0 ||
                    std::strcmp(e.what(), "Connectivity too high") == 0);
  }
}

// Runs one chain operation; true when the chain threw one of its documented errors.
bool step(velk::EquivalenceChain& chain, velk_fuzz::Input& input) {
  const int size = chain.size();
  auto label = [&] { return static_cast<int>(input.take<std::uint16_t>() % (size + 1)); };
  try {
    switch (input.take<std::uint8_t>() % 7) {
      case 0:
        chain.reset();
        break;
      case 1:
        chain.reset(input.take<std::int16_t>());
        break;
      case 2: {
        int at = label();
        chain[at] = input.take<std::int16_t>();
        break;
      }
      case 3:
        chain.newLabel();
        break;
      case 4: {
        int a = label();
        chain.addEquivalence(a, label());
        break;
      }
      case 5: {
        int k = chain.mergeLabels();
        VELK_FUZZ_CHECK(k >= 0);
        for (int i = 0; i <= size; ++i) VELK_FUZZ_CHECK(chain[i] >= 0 && chain[i] <= k);
        break;
      }
      default:
        chain.allPointToLastLabel();
        break;
    }
  } catch (const std::out_of_range&) {
    return true;
  } catch (const std::length_error&) {
    return true;
  } catch (const std::logic_error& e) {
    VELK_FUZZ_CHECK(typeid(e) == typeid(std::logic_error));
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk_fuzz::Input input(data, size);
  fuzzPlane(input);
  const int chainSize = input.take<std::int16_t>();
  if (chainSize > 4096) return 0;
  try {
    velk::EquivalenceChain chain(chainSize);
    while (input.size() > 0) step(chain, input);
  } catch (const std::invalid_argument& e) {
    VELK_FUZZ_CHECK(chainSize <= 0 && std::strcmp(e.what(), "Chain too small") == 0);
  }
  return 0;
}

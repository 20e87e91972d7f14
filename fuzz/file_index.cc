// The file index reader. Invariant: an index that was read, written with
// the index writer and read again gives the same text (nothing is lost or
// changed on the way through the writer).
#include "fuzz.h"
#include "state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix;
  auto index = decodeIndex(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!index) return 0;
  std::string written = encodeIndex(*index);
  auto back = decodeIndex(written);
  fuzz::check(back.has_value(), "a written index can be read");
  fuzz::check(back->size() == index->size(), "every file survives the writer");
  fuzz::check(encodeIndex(*back) == written, "the index round-trips through its writer");
  return 0;
}

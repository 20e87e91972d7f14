// Chunk bodies in gzip, read with the restore's output cap. Invariants: the
// output never passes the cap; a smaller cap gives a prefix of the same
// output; two copies of a stream read as the output twice (members are
// read whole); what was read survives compression and reading again.
#include "fuzz.h"
#include "restore.h"
#include "util/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto out = gunzip(body, kMaxChunkOutput);
  if (!out) return 0;
  fuzz::check(out->size() <= kMaxChunkOutput, "the cap holds");
  if (out->size() == kMaxChunkOutput) return 0;
  constexpr size_t kSmallCap = 100;
  auto small = gunzip(body, kSmallCap);
  fuzz::check(small.has_value() && *small == out->substr(0, kSmallCap), "a smaller cap gives a prefix");
  if (2 * out->size() < kMaxChunkOutput) {
    auto twice = gunzip(std::string(body) + std::string(body), kMaxChunkOutput);
    fuzz::check(twice.has_value() && *twice == *out + *out, "every member is read");
  }
  auto again = gunzip(gzipCompress(*out, 1), kMaxChunkOutput);
  fuzz::check(again.has_value() && *again == *out, "the output round-trips through gzip");
  return 0;
}

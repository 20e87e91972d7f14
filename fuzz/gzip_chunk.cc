// Chunk bodies in gzip, read with the restore's output cap. Invariants: the
// output never passes the cap; a smaller cap gives a prefix of the same
// output, unless the cut member is one that only libdeflate reads (see
// gunzip); two copies of a stream read as the output twice (members are
// read whole); what was read survives compression and reading again.
#include <zlib.h>

#include "fuzz.h"
#include "restore.h"
#include "util/gzip.h"

namespace {

// Whether zlib on its own reads every member of the stream.
bool zlibReadsAll(std::string_view body) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END && z.avail_in > 0) rc = inflateReset(&z);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto out = gunzip(body, kMaxChunkOutput);
  if (!out) return 0;
  fuzz::check(out->size() <= kMaxChunkOutput, "the cap holds");
  if (out->size() == kMaxChunkOutput) return 0;
  constexpr size_t kSmallCap = 100;
  auto small = gunzip(body, kSmallCap);
  if (small || zlibReadsAll(body)) {
    fuzz::check(small.has_value() && *small == out->substr(0, kSmallCap), "a smaller cap gives a prefix");
  }
  if (2 * out->size() < kMaxChunkOutput) {
    auto twice = gunzip(std::string(body) + std::string(body), kMaxChunkOutput);
    fuzz::check(twice.has_value() && *twice == *out + *out, "every member is read");
  }
  auto again = gunzip(gzipCompress(*out, 1), kMaxChunkOutput);
  fuzz::check(again.has_value() && *again == *out, "the output round-trips through gzip");
  return 0;
}

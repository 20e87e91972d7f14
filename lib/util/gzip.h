// gzip streams (RFC 1952) in memory. Whole buffers go through libdeflate,
// several times faster than zlib at the same level; zlib reads what
// libdeflate cannot take in one piece. The header carries no file name,
// comment or modification time.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

struct libdeflate_compressor;

namespace ombrix {

inline constexpr int kGzipDefaultLevel = -1;  // level 6, zlib's default

// A reusable compressor: one per thread at a time (see the uploader's pool).
class GzipCompressor {
 public:
  explicit GzipCompressor(int level);
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  // The whole of `data` as one gzip stream.
  std::string compress(std::string_view data);

 private:
  libdeflate_compressor* compressor_;
};

std::string gzipCompress(std::string_view data, int level);

// Decompresses a gzip stream of one or more members, all of them; output
// past maxOut bytes is cut off without an error. A damaged header or stream,
// and bytes after the last member that do not begin another, are an error.
// Members that fit are read by libdeflate, a member that the cap cuts by
// zlib. libdeflate also takes a few codes that the format leaves unused,
// which zlib refuses: such a stream, which no gzip writer makes, can read
// whole under a large cap and fail under a small one.
Result<std::string> gunzip(std::string_view data, size_t maxOut);

}  // namespace ombrix

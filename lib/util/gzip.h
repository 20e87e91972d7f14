// gzip streams (RFC 1952) in memory. Whole buffers go through libdeflate,
// several times faster than zlib at the same level; zlib reads what
// libdeflate cannot take in one piece. The header carries no file name,
// comment or modification time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

struct libdeflate_compressor;
struct libdeflate_decompressor;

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

// Hands out the members of a gzip stream one at a time, each unpacked whole:
// for data of many members too large to hold unpacked at once. Damage, and
// bytes after the last member that do not begin another, are an error.
class GzipMembers {
 public:
  explicit GzipMembers(std::string_view data);
  ~GzipMembers();
  GzipMembers(const GzipMembers&) = delete;
  GzipMembers& operator=(const GzipMembers&) = delete;

  // The next member's output, valid until the next call; nullopt after the
  // last member.
  Result<std::optional<std::string_view>> next();

 private:
  std::string_view rest_;
  libdeflate_decompressor* decompressor_;
  std::string out_;
};

}  // namespace ombrix

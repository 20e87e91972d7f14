#include "util/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

namespace ombrix {
namespace {

constexpr int kZlibGzipWindowBits = 15 + 16;  // deflate window of 32 KiB inside a gzip wrapper
constexpr int kLibdeflateDefaultLevel = 6;   // zlib's default level
constexpr size_t kGzipMinimumMember = 18;     // 10 bytes of header, an empty block, 8 of trailer
constexpr size_t kDeflateMaxRatio = 1032;     // no deflate stream expands further

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

uint32_t littleEndian32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
}

// Whether a member's header CRC, when it has one, matches its header.
// libdeflate skips it where zlib checks it: both readers here check it. A
// header cut short is left to the decoder to refuse.
bool headerCrcHolds(std::string_view member) {
  enum : unsigned char { kHeaderCrc = 0x02, kExtra = 0x04, kName = 0x08, kComment = 0x10 };
  auto flags = static_cast<unsigned char>(member[3]);
  if (!(flags & kHeaderCrc)) return true;
  size_t at = 10;
  if (flags & kExtra) {
    if (at + 2 > member.size()) return true;
    at += 2 + (static_cast<unsigned char>(member[at]) | static_cast<unsigned char>(member[at + 1]) << 8);
  }
  for (unsigned char field : {kName, kComment}) {
    if (!(flags & field) || at >= member.size()) continue;
    size_t end = member.find('\0', at);
    at = end == std::string_view::npos ? member.size() : end + 1;
  }
  if (at + 2 > member.size()) return true;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(member.data()), static_cast<uInt>(at));
  uLong stored = static_cast<unsigned char>(member[at]) | static_cast<uLong>(static_cast<unsigned char>(member[at + 1])) << 8;
  return (crc & 0xffff) == stored;
}

// The members decompressed whole by libdeflate, each into the room that the
// data's last trailer names (the size of one member, so only a hint);
// nullopt when that does not do: several members of other sizes, output
// past maxOut, or damaged data. The reading through zlib then decides.
std::optional<std::string> gunzipWhole(std::string_view data, size_t maxOut) {
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d || data.empty()) return std::nullopt;
  std::string out;
  for (size_t pos = 0; pos < data.size() && out.size() < maxOut;) {
    std::string_view rest = data.substr(pos);
    if (rest.size() < kGzipMinimumMember) return std::nullopt;
    if (!headerCrcHolds(rest)) return std::nullopt;  // zlib refuses it too
    size_t room = std::min({size_t{littleEndian32(rest.data() + rest.size() - 4)}, maxOut - out.size(),
                            rest.size() * kDeflateMaxRatio});
    size_t start = out.size(), consumed = 0, produced = 0;
    libdeflate_result result = LIBDEFLATE_BAD_DATA;
    out.resize_and_overwrite(start + room, [&](char* p, size_t) {
      result = libdeflate_gzip_decompress_ex(d.get(), rest.data(), rest.size(), p + start, room, &consumed, &produced);
      return result == LIBDEFLATE_SUCCESS ? start + produced : start;
    });
    if (result != LIBDEFLATE_SUCCESS) return std::nullopt;
    pos += consumed;
  }
  return out;
}

Result<std::string> gunzipStream(std::string_view data, size_t maxOut) {
  z_stream z{};
  if (inflateInit2(&z, kZlibGzipWindowBits) != Z_OK) return fail("gzip: cannot start the decompressor");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (out.size() < maxOut) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = sizeof buf - z.avail_out;
    out.append(buf, std::min(produced, maxOut - out.size()));
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Another member follows, as gzip tools write when streams are joined;
      // bytes that are not a member make the next round fail.
      rc = inflateReset(&z);
    }
    if (rc != Z_OK) break;
    if (produced == 0 && z.avail_in == 0) {
      rc = Z_BUF_ERROR;
      break;
    }
  }
  std::string message = z.msg ? z.msg : "";
  inflateEnd(&z);
  if (out.size() >= maxOut || rc == Z_STREAM_END) return out;
  if (rc == Z_BUF_ERROR) return fail("gzip: unexpected end of data");
  return fail("gzip: invalid data" + (message.empty() ? "" : ": " + message));
}

}  // namespace

GzipCompressor::GzipCompressor(int level)
    : compressor_(libdeflate_alloc_compressor(level == kGzipDefaultLevel ? kLibdeflateDefaultLevel : level)) {
  if (!compressor_) throw std::bad_alloc();  // as new would; the levels used are all valid
}

GzipCompressor::~GzipCompressor() { libdeflate_free_compressor(compressor_); }

std::string GzipCompressor::compress(std::string_view data) {
  std::string out;
  out.resize_and_overwrite(libdeflate_gzip_compress_bound(compressor_, data.size()), [&](char* p, size_t n) {
    // The bound guarantees room for the whole stream.
    return libdeflate_gzip_compress(compressor_, data.data(), data.size(), p, n);
  });
  return out;
}

std::string gzipCompress(std::string_view data, int level) { return GzipCompressor(level).compress(data); }

Result<std::string> gunzip(std::string_view data, size_t maxOut) {
  if (auto whole = gunzipWhole(data, maxOut)) return std::move(*whole);
  return gunzipStream(data, maxOut);
}

GzipMembers::GzipMembers(std::string_view data) : rest_(data), decompressor_(libdeflate_alloc_decompressor()) {
  if (!decompressor_) throw std::bad_alloc();  // as new would
}

GzipMembers::~GzipMembers() { libdeflate_free_decompressor(decompressor_); }

Result<std::optional<std::string_view>> GzipMembers::next() {
  if (rest_.empty()) return std::optional<std::string_view>();
  if (rest_.size() < kGzipMinimumMember) return fail("gzip: unexpected end of data");
  if (!headerCrcHolds(rest_)) return fail("gzip: invalid data: header crc mismatch");
  // The room grows until a member fits, and stays for the next ones, which
  // a writer makes of about one size.
  constexpr size_t kFirstRoom = 256u << 10;
  size_t limit = rest_.size() * kDeflateMaxRatio;
  for (size_t room = std::min(std::max(out_.capacity(), kFirstRoom), limit);; room = std::min(room * 2, limit)) {
    size_t consumed = 0, produced = 0;
    libdeflate_result result = LIBDEFLATE_BAD_DATA;
    out_.resize_and_overwrite(room, [&](char* p, size_t n) {
      result = libdeflate_gzip_decompress_ex(decompressor_, rest_.data(), rest_.size(), p, n, &consumed, &produced);
      return result == LIBDEFLATE_SUCCESS ? produced : 0;
    });
    if (result == LIBDEFLATE_SUCCESS) {
      rest_.remove_prefix(consumed);
      return std::optional<std::string_view>(out_);
    }
    if (result != LIBDEFLATE_INSUFFICIENT_SPACE || room == limit) return fail("gzip: invalid data");
  }
}

}  // namespace ombrix

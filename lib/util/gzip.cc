#include "util/gzip.h"

#include <zlib.h>

namespace ombrix {
namespace {
constexpr int kGzipWindowBits = 15 + 16;  // deflate window of 32 KiB inside a gzip wrapper
}

GzipCompressor::GzipCompressor(int level) {
  auto* z = new z_stream{};
  deflateInit2(z, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  stream_ = z;
}

GzipCompressor::~GzipCompressor() {
  auto* z = static_cast<z_stream*>(stream_);
  deflateEnd(z);
  delete z;
}

std::string GzipCompressor::compress(std::string_view data) {
  auto* z = static_cast<z_stream*>(stream_);
  deflateReset(z);
  std::string out(deflateBound(z, data.size()), '\0');
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = static_cast<uInt>(out.size());
  deflate(z, Z_FINISH);  // deflateBound guarantees room for the whole stream
  out.resize(z->total_out);
  return out;
}

std::string gzipCompress(std::string_view data, int level) { return GzipCompressor(level).compress(data); }

Result<std::string> gunzip(std::string_view data, size_t maxOut) {
  z_stream z{};
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return fail("gzip: cannot start the decompressor");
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

}  // namespace ombrix

// What every fuzz target shares: invariant checks that abort (so that the
// engine keeps the input as a crash) and the input cut into text fields.
// Each target defines LLVMFuzzerTestOneInput, the libFuzzer entry point,
// which AFL++'s driver and the corpus replayer both call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::fuzz {

inline void check(bool ok, const char* invariant) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", invariant);
  std::abort();
}

// The input as `count` texts separated by NUL bytes; missing ones are empty,
// and the last takes the rest of the input.
inline std::vector<std::string> fields(const uint8_t* data, size_t size, size_t count) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> out;
  while (out.size() + 1 < count) {
    size_t nul = in.find('\0');
    out.emplace_back(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  out.emplace_back(in);
  return out;
}

}  // namespace ombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

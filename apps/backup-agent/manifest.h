// The snapshot manifest: JSON lines, a header and then one Entry per file,
// folder and link, with keys in a fixed order, "<", ">" and "&" escaped,
// and nothing between tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace ombrix {

struct Entry {
  std::string P;  // the item's absolute path with "/" separators
  std::string T;  // "f", "d" or "l"
  int64_t S = 0;  // size of a file
  int64_t M = 0;  // modification time, Unix seconds
  uint32_t Mode = 0;
  std::vector<std::string> C;  // chunk names of a file
  std::string Target;          // a link's stored target

  static void readFrom(JsonFields& f, Entry& e);
};

inline constexpr int kManifestVersion = 1;
inline constexpr size_t kManifestPieceBytes = 4u << 20;

void appendManifestHeader(std::string& out, const std::string& agent, int64_t created, const std::string& host,
                          const std::string& job, const std::string& os);
void appendManifestEntry(std::string& out, const Entry& e);

}  // namespace ombrix

// The snapshot manifest: JSON lines, a header and then one Entry per file,
// folder and link, with keys in a fixed order, "<", ">" and "&" escaped,
// and nothing between tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace ombrix {

// The most bytes one chunk of a file holds.
inline constexpr size_t kChunkBytes = 4u << 20;
// The name of a whole chunk of zero bytes: written as a hole, never fetched.
const std::string& zeroChunkName();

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

// The manifest text as it is written, cut at byte offsets into pieces of
// `pieceBytes` (a line may run across two); each full piece is handed on
// at once, so the whole text is never held.
class PieceCutter {
 public:
  using TakePiece = std::function<Status(std::string piece)>;
  explicit PieceCutter(TakePiece take, size_t pieceBytes = kManifestPieceBytes)
      : take_(std::move(take)), pieceBytes_(pieceBytes) {}

  // The text not yet handed on; lines are appended here, then cut.
  std::string& text() { return text_; }
  // Hands on every full piece; the first failure of TakePiece.
  Status cut();
  // Hands on the rest, if there is any.
  Status finish();

 private:
  TakePiece take_;
  size_t pieceBytes_;
  std::string text_;
};

void appendManifestHeader(std::string& out, const std::string& agent, int64_t created, const std::string& host,
                          const std::string& job, const std::string& os);
void appendManifestEntry(std::string& out, const Entry& e);

}  // namespace ombrix

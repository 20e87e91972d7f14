// The manifest's lines as a restore reads them: blank lines skipped, a
// first line with "v" taken as the header, every other line one Entry.
// Invariant: an entry that was read, written back with the manifest writer,
// reads again to the same entry (the writer's text is stable).
#include "fuzz.h"
#include "manifest.h"
#include "util/text.h"

namespace ombrix {
namespace {

bool isHeader(std::string_view line) {
  auto header = parseJson(line);
  return header && header->is_object() && header->contains("v");
}

void entryRoundTrip(std::string_view line) {
  Entry entry;
  if (!decodeRecord(line, entry)) return;
  std::string written;
  appendManifestEntry(written, entry);
  fuzz::check(written.ends_with("}\n") && written.find('\n') == written.size() - 1, "one entry is one line");
  Entry back;
  fuzz::check(decodeRecord(written, back).has_value(), "a written entry can be read");
  std::string again;
  appendManifestEntry(again, back);
  fuzz::check(again == written, "an entry round-trips through the manifest writer");
}

}  // namespace
}  // namespace ombrix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool first = true;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trimUnicodeSpace(line).empty()) continue;
    if (std::exchange(first, false) && isHeader(line)) continue;
    entryRoundTrip(line);
  }
  return 0;
}

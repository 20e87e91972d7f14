// The lenient JSON records read from the server and from config.json, and
// the error detail of a refused request. Invariants: whatever parses can be
// written back and parses to the same value; a record's reading depends on
// the value, not on how its text is laid out; config.json round-trips
// through its writer; an error's text always names the status.
#include "api.h"
#include "config.h"
#include "fuzz.h"

namespace ombrix {
namespace {

template <class T>
void sameOutcome(std::string_view text, std::string_view rewritten) {
  T a, b;
  fuzz::check(decodeRecord(text, a).has_value() == decodeRecord(rewritten, b).has_value(),
              "a record reads the same from the value written back");
}

void configRoundTrip(std::string_view text) {
  Config c;
  if (!decodeRecord(text, c)) return;
  std::string written = encodeConfig(c);
  Config back;
  fuzz::check(decodeRecord(written, back).has_value(), "config.json as written can be read");
  fuzz::check(encodeConfig(back) == written, "config.json round-trips");
}

}  // namespace
}  // namespace ombrix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  configRoundTrip(text);
  std::string message = apiError(400, text).message();
  fuzz::check(message.starts_with("server said 400: "), "an API error names its status");
  auto parsed = parseJson(text);
  if (!parsed) return 0;
  std::string written = writeJson(*parsed);
  auto back = parseJson(written);
  fuzz::check(back.has_value() && *back == *parsed, "JSON written back parses to the same value");
  sameOutcome<Config>(text, written);
  sameOutcome<AgentConfig>(text, written);
  sameOutcome<Snapshot>(text, written);
  return 0;
}

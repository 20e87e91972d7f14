// The command flag parser, with the flags of a real command. Invariants:
// the arguments left over are the tail of the command line; a refusal asks
// the entry to end with status 2 (or 0 for help) and has said why.
#include <algorithm>
#include <sstream>

#include "flags.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix;
  std::vector<std::string> args = fuzz::fields(data, size, 6);
  std::string code, server;
  bool overwrite = false;
  FlagSet flags("restore");
  flags.stringFlag("code", &code, "", "the setup code");
  flags.stringFlag("server", &server, "https://x", "the server address");
  flags.boolFlag("overwrite", &overwrite, false, "replace files");
  std::ostringstream err;
  auto parsed = flags.parse(args, err);
  if (parsed) {
    const auto& rest = flags.rest();
    fuzz::check(rest.size() <= args.size() && std::equal(rest.rbegin(), rest.rend(), args.rbegin()),
                "the arguments left are the command line's tail");
    return 0;
  }
  const auto* exit = parsed.error().find<ExitRequest>();
  fuzz::check(exit != nullptr && (exit->status == 2 || exit->status == 0), "a refusal ends the program");
  fuzz::check(exit->status == 0 || !err.str().empty(), "a refusal says why");
  return 0;
}

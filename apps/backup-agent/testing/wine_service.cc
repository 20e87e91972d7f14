#include "testing/wine_service.h"

#include <sstream>

#include "platform/env.h"
#include "testing/harness.h"

namespace ombrix {

ServiceProbe::ServiceProbe() {
  std::istringstream words(getEnv("OMBRIX_SERVICE_PROBE").value_or(""));
  for (std::string w; words >> w;) command_.push_back(w);
}

std::map<std::string, std::string> ServiceProbe::config() const {
  std::map<std::string, std::string> settings;
  std::istringstream lines(run({"config"}));
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

std::string ServiceProbe::status() const { return run({"status"}); }

std::string ServiceProbe::control(int code) const { return run({"control", std::to_string(code)}); }

std::pair<std::string, int> ServiceProbe::stop() const {
  std::string out = run({"stop"});
  size_t ms = out.find(" ms=");
  if (!out.starts_with("states=") || ms == std::string::npos) return {out, -1};
  return {out.substr(7, ms - 7), std::stoi(out.substr(ms + 4))};
}

std::string ServiceProbe::start() const { return run({"start"}); }

std::string ServiceProbe::eventSource() const { return run({"eventsource"}); }

// The probe prints a line on every road; under a loaded Wine it has once
// come back with nothing at all, not even started: it is run once more
// then, and a second failure shows how it ended.
std::string ServiceProbe::run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = command_;
  argv.insert(argv.end(), args.begin(), args.end());
  AgentRun r = runProgram(argv);
  if (r.out.empty()) r = runProgram(argv);
  if (r.out.empty()) return "the probe printed nothing (status " + std::to_string(r.status) + "): " + r.err;
  if (r.out.ends_with('\n')) r.out.pop_back();
  return r.out;
}

}  // namespace ombrix

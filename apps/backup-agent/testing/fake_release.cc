// A stand-in for a downloaded release in the trial-run tests. It writes
// FAKE_OUT to standard output and FAKE_ERR to standard error, waits
// FAKE_WAIT_MS milliseconds, and ends with status FAKE_EXIT (0 when unset).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main() {
  std::fputs(env("FAKE_OUT").c_str(), stdout);
  std::fflush(stdout);
  std::fputs(env("FAKE_ERR").c_str(), stderr);
  if (std::string wait = env("FAKE_WAIT_MS"); !wait.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(wait)));
  }
  std::string code = env("FAKE_EXIT");
  return code.empty() ? 0 : std::stoi(code);
}

#include "testing/wine.h"

#include <thread>

#include "testing/harness.h"

namespace ombrix {

bool windowsAgent() { return Agent(std::string()).windows(); }

bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ready();
}

void PersistentWineServer::SetUp() {
  if (!windowsAgent()) return;
  ASSERT_EQ(Agent(std::string()).run({"version"}).status, 0) << "the Wine prefix";
  runProgram({kWineServer, "-k"});
  runProgram({kWineServer, "-w"});
  AgentRun started = runProgram({kWineServer, "-p"});
  ASSERT_EQ(started.status, 0) << started.err;
  Agent(std::string()).run({"uninstall"});  // what a run cut short left behind
}

void PersistentWineServer::TearDown() {
  if (windowsAgent()) runProgram({kWineServer, "-k"});
}

}  // namespace ombrix

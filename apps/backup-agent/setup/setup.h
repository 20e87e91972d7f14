// The double-click setup (Windows): find the server the program was
// downloaded from, get administrator rights, connect the machine with a
// setup code typed into a dialog, place the program under Program Files,
// install and start the service, and offer the Backups page. Every window
// belongs to the one thread that runs the flow (the code dialog's check
// runs beside it while the dialog waits). The windows themselves are
// platform/desktop.h; everything the flow takes from the system goes
// through `SetupSystem`, which tests replace.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "api.h"
#include "output.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "release.h"
#include "service.h"
#include "util/stop.h"

namespace ombrix {

// The address of a download page of the service ("https://host[:port]" or,
// on this machine only, "http://localhost[:port]" and 127.0.0.1), without
// its path; empty for anything else.
std::string serverFromURL(std::string_view text);
// The server named by the first usable HostUrl line of a download-origin
// record; empty when none is.
std::string serverFromZoneText(std::string_view text);
// Where the program belongs (serviceProgramPlace): ombrix-backup.exe in
// "Ombrix Backup" under the Program Files folder.
std::string installedExe();

struct SetupSystem {
  std::function<void()> hideConsole = ombrix::hideConsole;
  std::function<int()> consoleProcessCount = ombrix::consoleProcessCount;
  // Whether this build updates itself (it has release keys).
  std::function<bool()> updatesItself = [] { return !trustedKeys().empty(); };
  std::function<int(const std::string& text, unsigned flags)> msgBox = messageBox;
  std::function<bool(const CodeDialog&)> askCode = ombrix::askCode;
  std::function<bool()> elevated = processIsElevated;
  std::function<Result<ElevatedStart>(const std::string& program, const std::string& parameters)> startElevated =
      ombrix::startElevated;
  std::function<void(const std::string& url)> openPage = openInBrowser;
  std::function<Result<std::string>()> currentExe = ombrix::currentExe;
  std::function<Result<std::string>(const std::string& file)> readDownloadOrigin = ombrix::readDownloadOrigin;
  std::function<std::string()> installedExe = ombrix::installedExe;
  std::function<Status()> secureHome = ombrix::secureHome;
  // Sends the code with the host name and "windows"; a stop ends the
  // exchange early.
  std::function<Result<EnrollResult>(const std::string& server, const std::string& code, const StopSignal& stop)>
      enroll = enrollMachine;
  std::function<Status(const std::string& source, const std::string& target)> placeProgram =
      [](const std::string& source, const std::string& target) { return ombrix::placeProgram(source, target); };
  std::function<Status(const std::string& exe)> installService = [](const std::string& exe) {
    return ombrix::installService(exe);
  };

  static Result<EnrollResult> enrollMachine(const std::string& server, const std::string& code,
                                            const StopSignal& stop);
};

// The `setup` command and the double-click start: shows its outcome in
// windows only. Elsewhere than Windows the command fails with a pointer to
// `enroll` and `install`.
Status cmdSetup(const Args& args);
// The first word after `setup` that is neither "--server" nor the address
// after one (which the elevated start passes); none when all are.
std::optional<std::string> setupStrayWord(const Args& args);
void runSetup(const Args& args, const SetupSystem& system = {});
// The setup itself, with administrator rights: an error ends it (the caller
// shows it once).
Status setup(const std::string& server, const SetupSystem& system = {});
// The server this program was downloaded from, else the default server.
std::string serverFromDownload(const SetupSystem& system = {});


}  // namespace ombrix

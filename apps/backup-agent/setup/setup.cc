// The double-click setup flow; see setup.h.
#include "setup.h"

#include "access.h"
#include "config.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "util/text.h"
#include "version.h"

namespace ombrix {
namespace {

constexpr const char* kDownloadPath = "/backup/download/";

// The pieces of an absolute URL that the setup looks at.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // with the port, if one is given
  std::string path;
};

// "scheme://[user@]host[:port][/path][?query][#fragment]"; none for
// anything else (a port must be digits).
std::optional<URLParts> splitURL(std::string_view text) {
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  URLParts url{toLower(text.substr(0, colon)), "", ""};
  for (char c : url.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 3);
  size_t end = std::min(rest.find_first_of("?#"), rest.size());
  size_t slash = std::min(rest.find('/'), end);
  std::string_view authority = rest.substr(0, slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  size_t portColon = authority.rfind(':');
  if (portColon != std::string_view::npos && authority.find(']', portColon) == std::string_view::npos) {
    for (char c : authority.substr(portColon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }
  if (authority.find_first_of(" \t\r\n\\") != std::string_view::npos) return std::nullopt;
  url.host = authority;
  url.path = rest.substr(slash, end - slash);
  return url;
}

// The host without its port ("[::1]:8080" gives "[::1]").
std::string_view withoutPort(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos) return host;
  return host.substr(0, colon);
}

// What the code dialog names: the server's host as people write it (lower
// case, with a port only when it is not the scheme's own), or the whole
// address when it has none.
std::string serverShown(const std::string& server) {
  auto url = splitURL(server);
  if (!url || url->host.empty()) return server;
  std::string host = toLower(url->host);
  std::string_view name = withoutPort(host);
  std::string_view port = std::string_view(host).substr(name.size());
  bool schemesOwn = (url->scheme == "https" && port == ":443") || (url->scheme == "http" && port == ":80");
  return schemesOwn ? std::string(name) : host;
}

// The value after the last "--server" that has one; empty when none does.
std::string serverArgument(const Args& args) {
  std::string server;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--server") server = args[i + 1];
  }
  return server;
}

void showSetupFailed(const SetupSystem& system, const Error& error) {
  system.msgBox("Setup did not finish: " + error.message(), kBoxError);
}

// Places the program and installs the service for it: the end of both
// ways through the setup.
Status placeAndInstall(const SetupSystem& system, const std::string& exe, const std::string& target) {
  if (auto s = system.placeProgram(exe, target); !s) return s;
  return system.installService(target);
}

// What the code dialog brought: the enrollment, a failure to show, or
// neither when the person closed it first.
struct Enrollment {
  std::optional<EnrollResult> result;
  std::optional<Error> failure;
};

Enrollment askAndEnroll(const SetupSystem& system, const std::string& server) {
  Enrollment outcome;
  StopSignal stop;
  CodeDialog dialog;
  dialog.instructions = "Connect this computer to " + serverShown(server) +
                        ". Enter the setup code (XXXX-XXXX-XXXX) from the Backups page (Add a machine):";
  dialog.busyMessage = "Connecting to " + serverShown(server) + "...";
  dialog.check = [&](const std::string& typed) -> std::optional<std::string> {
    std::string code = trimUnicodeSpace(typed);
    if (code.empty()) return "Enter the setup code.";
    auto enrolled = system.enroll(server, code, stop);
    if (enrolled) {
      outcome.result = *enrolled;
      return std::nullopt;
    }
    auto* api = enrolled.error().find<APIError>();
    if (api && api->Status < 500) return api->Message;
    outcome.failure = Error::wrap("cannot reach " + server, enrolled.error());
    return std::nullopt;
  };
  dialog.interrupt = [&] { stop.request(); };
  // A close during the exchange stops it; a code the server accepted all
  // the same still counts, so that its token is kept.
  if (!system.askCode(dialog) && !outcome.result) return {};
  return outcome;
}

}  // namespace

std::string serverFromURL(std::string_view text) {
  auto url = splitURL(text);
  if (!url || !url->path.starts_with(kDownloadPath)) return "";
  std::string_view name = withoutPort(url->host);
  if (name.empty()) return "";
  bool local = name == "localhost" || name == "127.0.0.1";
  if (url->scheme == "https" || (url->scheme == "http" && local)) return url->scheme + "://" + url->host;
  return "";
}

std::string serverFromZoneText(std::string_view text) {
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string line = trimSpace(text.substr(start, end - start));
    start = end + 1;
    if (!line.starts_with("HostUrl=")) continue;
    if (std::string server = serverFromURL(std::string_view(line).substr(8)); !server.empty()) return server;
  }
  return "";
}

std::string serverFromDownload(const SetupSystem& system) {
  auto exe = system.currentExe();
  if (!exe) return OMBRIX_DEFAULT_SERVER;
  auto origin = system.readDownloadOrigin(*exe);
  if (!origin) return OMBRIX_DEFAULT_SERVER;
  std::string server = serverFromZoneText(*origin);
  return server.empty() ? OMBRIX_DEFAULT_SERVER : server;
}

std::string installedExe() { return serviceProgramPlace().value_or(""); }

Result<EnrollResult> SetupSystem::enrollMachine(const std::string& server, const std::string& code,
                                                const StopSignal& stop) {
  return Client(trimRight(server, '/'), "").withStop(&stop).enroll(code, hostName(), kOSName);
}

std::optional<std::string> setupStrayWord(const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    bool server = args[i] == "--server" || (i > 0 && args[i - 1] == "--server");
    if (!server) return args[i];
  }
  return std::nullopt;
}

Status cmdSetup(const Args& args) {
  if (!kHasSetupWindow) {
    return fail("the setup window is part of the Windows program; here run `ombrix-backup enroll --code CODE` "
                "and `ombrix-backup install`");
  }
  runSetup(args);
  return {};
}

void runSetup(const Args& args, const SetupSystem& system) {
  // Only a console made for this program alone (a double-click) goes: the
  // window of a shell the setup was typed into stays.
  if (system.consoleProcessCount() == 1) system.hideConsole();
  std::string server = serverArgument(args);
  if (server.empty()) server = serverFromDownload(system);
  if (system.elevated()) {
    if (auto s = setup(server, system); !s) showSetupFailed(system, s.error());
    return;
  }
  // The elevated copy comes back here through the `setup` command.
  auto exe = system.currentExe();
  auto started = exe ? system.startElevated(*exe, "setup --server " + server) : fail(exe.error());
  if (!started) system.msgBox("Ombrix Backup could not ask for administrator rights: " + started.error().message(),
                              kBoxError);
}

Status setup(const std::string& server, const SetupSystem& system) {
  auto exe = system.currentExe();
  if (!exe) return fail(exe.error());
  std::string target = system.installedExe();
  // Before a code is asked for or the service installed: the home folder
  // that holds the token is private, or nothing happens.
  if (auto s = system.secureHome(); !s) return s;
  if (auto config = loadConfig()) {
    int answer = system.msgBox("This computer is already connected to Ombrix as " + quote(config->Name) + " (" +
                                   config->Server + ").\n\nYes: keep that and install Ombrix Backup " + kVersion +
                                   ".\nNo: connect it again with a new setup code.",
                               kBoxQuestion3);
    if (answer == kAnswerYes) {
      if (auto s = placeAndInstall(system, *exe, target); !s) return s;
      system.msgBox(std::string("Ombrix Backup ") + kVersion + " is installed and running." +
                        (system.updatesItself() ? " From now on it keeps itself up to date." : ""),
                    kBoxInformation);
      return {};
    }
    if (answer != kAnswerNo) return {};
  }
  Enrollment enrollment = askAndEnroll(system, server);
  if (enrollment.failure) return fail(*enrollment.failure);
  if (!enrollment.result) return {};
  const EnrollResult& enrolled = *enrollment.result;
  Config config{trimRight(server, '/'), enrolled.DeviceID, enrolled.Name, enrolled.Token, false};
  if (auto s = saveConfig(config); !s) return s;
  if (auto s = placeAndInstall(system, *exe, target); !s) return s;
  int answer = system.msgBox("Done. This computer is connected to Ombrix as " + quote(enrolled.Name) +
                                 ", and Ombrix Backup runs in the background" +
                                 (system.updatesItself() ? " and keeps itself up to date" : "") +
                                 ".\n\nOpen the Backups page now to choose what to back up?",
                             kBoxInformationYesNo);
  if (answer == kAnswerYes) system.openPage(config.Server + "/backups");
  return {};
}

}  // namespace ombrix

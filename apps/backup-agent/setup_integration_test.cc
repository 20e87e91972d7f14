// The setup window end to end. The Windows build runs under Wine on a
// virtual X display of these tests' own (Xvfb, with Wine's own desktop
// window so that windows have their title bars), in a Wine prefix of their
// own, against the development server in this process. The tests act as a
// person would: xdotool types and presses keys, a probe program
// (testing/window_probe.cc) reads what the windows say, and every distinct
// window is saved as a screenshot (ImageMagick's import) in the folder
// OMBRIX_SCREENSHOTS names.
//
// What Wine cannot show, and where it is tested instead (setup_test.cc):
// every process counts as elevated, so the "runas" start is tested through
// its seam (the command line `setup --server URL`, a declined prompt, a
// failed one); the Backups page opened by Yes in the done box needs a web
// browser. Wine keeps a ":Zone.Identifier" stream as a file of that name
// beside the program, which is how these tests give the download record.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/env.h"
#include "platform/fs.h"
#include "testing/harness.h"
#include "testing/wine.h"
#include "util/text.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The Wine command of OMBRIX_AGENT, without the program.
std::vector<std::string> wineCommand() {
  std::vector<std::string> words;
  std::istringstream in(getEnv("OMBRIX_AGENT").value_or(""));
  for (std::string w; in >> w;) words.push_back(w);
  if (!words.empty()) words.pop_back();
  return words;
}

AgentRun wine(std::vector<std::string> args) {
  std::vector<std::string> argv = wineCommand();
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv);
}

// Xvfb on a display number that no other X server holds, for the whole test
// program; Wine's desktop window fills it.
class VirtualDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!windowsAgent()) return;
    // Xvfb chooses a free display itself and names it on its output.
    xvfb_ = startProgram({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ASSERT_TRUE(eventually([&] { return xvfb_->outSoFar().ends_with('\n'); })) << xvfb_->errSoFar();
    std::string display = ":" + xvfb_->outSoFar();
    display.pop_back();
    setEnv("DISPLAY", display);
    for (auto args : {std::vector<std::string>{"reg", "add", "HKCU\\Software\\Wine\\Explorer", "/v", "Desktop", "/d",
                                               "Default", "/f"},
                      std::vector<std::string>{"reg", "add", "HKCU\\Software\\Wine\\Explorer\\Desktops", "/v",
                                               "Default", "/d", "1024x768", "/f"}}) {
      AgentRun r = wine(args);
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  void TearDown() override {
    if (!xvfb_) return;
    xvfb_->signal(SIGTERM);
    xvfb_->finish();
  }

 private:
  std::optional<RunningAgent> xvfb_;
};

// Registered first: Wine's desktop process must start with the display.
[[maybe_unused]] const auto* const kDisplayEnvironment = ::testing::AddGlobalTestEnvironment(new VirtualDisplay);
[[maybe_unused]] const auto* const kWineServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new PersistentWineServer);

struct Control {
  std::string kind;  // the window class: Static, Edit, Button
  int id = 0;
  bool enabled = false, isDefault = false, focus = false;
  std::string text;
};

struct Window {
  int x = 0, y = 0, width = 0, height = 0;
  std::string title;
  std::vector<Control> controls;

  const Control* control(int id) const {
    for (const Control& c : controls) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }
  std::string text(int id) const { return control(id) ? control(id)->text : "<no control " + std::to_string(id) + ">"; }
  // What a message box says: its static texts.
  std::string message() const {
    std::string all;
    for (const Control& c : controls) {
      if (c.kind == "Static" && !c.text.empty()) all += c.text;
    }
    return all;
  }
};

constexpr int kEdit = 100, kMessage = 101, kConnect = 1, kCancel = 2;
constexpr const char* kDialogTitle = "Ombrix Backup setup";
constexpr const char* kBoxTitle = "Ombrix Backup";

// The desktop as a person sees it and uses it.
class Screen {
 public:
  std::vector<Window> windows() const {
    std::vector<std::string> argv;
    std::istringstream words(getEnv("OMBRIX_WINDOW_PROBE").value_or(""));
    for (std::string w; words >> w;) argv.push_back(w);
    argv.push_back("list");
    std::istringstream lines(runProgram(argv).out);
    std::vector<Window> found;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("window ")) {
        Window w;
        std::istringstream fields(line.substr(7));
        char comma;
        fields >> w.x >> comma >> w.y >> comma >> w.width >> comma >> w.height;
        std::getline(fields >> std::ws, w.title);
        found.push_back(w);
      } else if (line.starts_with("  ") && !found.empty()) {
        Control c;
        std::istringstream fields(line.substr(2));
        std::string id, state;
        std::getline(fields, c.kind, '\t');
        std::getline(fields, id, '\t');
        std::getline(fields, state, '\t');
        std::getline(fields, c.text);
        c.id = std::atoi(id.c_str());
        c.enabled = state.starts_with("enabled");
        c.isDefault = state.find(",default") != std::string::npos;
        c.focus = state.find(",focus") != std::string::npos;
        found.back().controls.push_back(c);
      }
    }
    return found;
  }

  std::optional<Window> window(const std::string& title) const {
    for (const Window& w : windows()) {
      if (w.title == title) return w;
    }
    return std::nullopt;
  }

  // The window once `ready` holds for it, within 3 minutes (a loaded
  // machine starts Wine programs slowly; an unreachable server is tried
  // for about a minute).
  Window waitFor(const std::string& title, const std::function<bool(const Window&)>& ready = nullptr) const {
    std::optional<Window> seen;
    bool ok = eventually(
        [&] {
          seen = window(title);
          return seen && (!ready || ready(*seen));
        },
        seconds(180));
    EXPECT_TRUE(ok) << "no window " << title << " as expected";
    return seen.value_or(Window{});
  }

  bool waitUntilGone(const std::string& title) const {
    return eventually([&] { return !window(title); }, seconds(90));
  }

  // Keys for the window, which a click on its title bar brings to the
  // front first (Wine does not give a program started from outside its
  // desktop the keyboard on its own).
  void type(const Window& w, const std::string& text) const {
    activate(w);
    xdotool({"type", "--delay", "20", text});
  }
  void key(const Window& w, const std::string& keys) const {
    activate(w);
    xdotool({"key", keys});
  }
  void click(int x, int y) const { xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}); }

  // Saves the window as OMBRIX_SCREENSHOTS/name.png.
  void screenshot(const Window& w, const std::string& name) const {
    std::string folder = getEnv("OMBRIX_SCREENSHOTS").value_or("screenshots");
    fs::create_directories(folder);
    std::string crop = std::to_string(w.width) + "x" + std::to_string(w.height) + "+" + std::to_string(w.x) + "+" +
                       std::to_string(w.y);
    AgentRun r = runProgram({"import", "-window", "root", "-crop", crop, "+repage", folder + "/" + name + ".png"});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // Puts the text on Wine's clipboard.
  void copy(const std::string& text) const {
    std::vector<std::string> argv;
    std::istringstream words(getEnv("OMBRIX_WINDOW_PROBE").value_or(""));
    for (std::string w; words >> w;) argv.push_back(w);
    argv.insert(argv.end(), {"copy", text});
    EXPECT_EQ(runProgram(argv).out, "ok\n");
  }

 private:
  void activate(const Window& w) const { click(w.x + w.width / 2, w.y + 8); }
  // Input goes to Wine's desktop window, which hands it to the window in front.
  void xdotool(std::vector<std::string> args) const {
    AgentRun desktop = runProgram({"xdotool", "search", "--name", "Wine desktop"});
    std::string id = desktop.out.substr(0, desktop.out.find('\n'));
    runProgram({"xdotool", "windowfocus", "--sync", id});
    args.insert(args.begin(), "xdotool");
    AgentRun r = runProgram(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

class SetupWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agent_.windows()) GTEST_SKIP() << "the setup window runs under Wine";
    fs::remove_all(installedFolder_);
  }
  void TearDown() override {
    if (!agent_.windows()) return;
    wine({"taskkill", "/f", "/im", "ombrix-backup.exe"});  // a window a failed test left open
    agent_.run({"uninstall"});
    fs::remove_all(installedFolder_);
  }

  // The program as a browser leaves it in the downloads folder, with the
  // record of where it came from.
  std::string downloaded() {
    fs::create_directories(dir_.file("Downloads"));
    std::string exe = dir_.file("Downloads/ombrix-backup.exe");
    fs::copy_file(agent_.program(), exe);
    std::ofstream(exe + ":Zone.Identifier", std::ios::binary)
        << "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=" << server_.url() << "/backups\r\nHostUrl=" << server_.url()
        << "/backup/download/ombrix-backup.exe\r\n";
    return exe;
  }

  // As the desktop shell starts it: a console of its own.
  void doubleClick(const std::string& exe) {
    AgentRun r = runWithHome({"start", "/unix", exe});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  AgentRun runWithHome(std::vector<std::string> args) {
    ScopedEnv home("OMBRIX_BACKUP_HOME", agent_.path(dir_.file("home")));
    return wine(std::move(args));
  }

  std::string port() const { return server_.url().substr(server_.url().rfind(':') + 1); }
  std::string serviceLine() const {
    std::string out = agent_.run({"status"}).out;
    size_t at = out.find("Service:  ");
    return at == std::string::npos ? out : out.substr(at + 10, out.find('\n', at) - at - 10);
  }
  bool placed() const {
    return readFile(installedFolder_ + "/ombrix-backup.exe").value_or("") == readFile(agent_.program()).value_or("-");
  }
  int enrollments() { return server_.requests("POST", "/api/v1/backup/enroll"); }

  // The exit status of a setup once its windows are gone; one that hangs
  // on a window is ended.
  int ended(RunningAgent& run) {
    if (!eventually([&] { return !screen_.window(kBoxTitle) && !screen_.window(kDialogTitle); }, seconds(90))) {
      ADD_FAILURE() << "a window stays open";
      wine({"taskkill", "/f", "/im", "ombrix-backup.exe"});
    }
    return run.finish().status;
  }

  TempDir dir_;
  DevServer server_{dir_.file("server")};
  Agent agent_{dir_.file("home")};
  Screen screen_;
  // Only a build with release keys promises to keep itself up to date.
  bool updatesItself() const { return agent_.run({"version"}).out.find("no release key") == std::string::npos; }
  std::string installedFolder_ = getEnv("WINEPREFIX").value_or("") + "/drive_c/Program Files/Ombrix Backup";
};

TEST_F(SetupWindowTest, DoubleClickAsksForTheCodeThenConnectsInstallsAndOffersTheBackupsPage) {
  std::string code = server_.admin({"create-code"});
  doubleClick(downloaded());

  Window dialog = screen_.waitFor(kDialogTitle);
  EXPECT_EQ(dialog.text(65535), "Connect this computer to 127.0.0.1:" + port() +
                                    ". Enter the setup code (XXXX-XXXX-XXXX) from the Backups page (Add a machine):");
  EXPECT_EQ(dialog.text(kMessage), "");
  ASSERT_TRUE(dialog.control(kEdit));
  EXPECT_TRUE(dialog.control(kEdit)->focus) << "the code field has the focus";
  EXPECT_TRUE(dialog.control(kConnect)->isDefault) << "Enter means Connect";
  EXPECT_EQ(dialog.text(kConnect), "Connect");
  EXPECT_EQ(dialog.text(kCancel), "Cancel");
  screen_.screenshot(dialog, "code-dialog");

  screen_.type(dialog, "wrong-code");
  screen_.key(dialog, "Return");
  dialog = screen_.waitFor(kDialogTitle, [](const Window& w) { return !w.text(kMessage).empty(); });
  EXPECT_EQ(dialog.text(kMessage), "unknown setup code; create a new one on the Backups page");
  EXPECT_EQ(dialog.text(kEdit), "WRONG-CODE") << "letters come in upper case";
  EXPECT_TRUE(dialog.control(kEdit)->focus);
  screen_.screenshot(dialog, "code-dialog-refused");

  // The right code pasted in lower case with blanks around it replaces the
  // selected wrong one; a slow server shows the busy dialog, which takes no
  // second Connect.
  server_.admin({"fault", "--method", "POST", "--path", "/api/v1/backup/enroll", "--delay-ms", "5000", "--times", "1"});
  screen_.copy(" " + toLower(code) + " ");
  screen_.key(dialog, "ctrl+v");
  dialog = screen_.waitFor(kDialogTitle);
  EXPECT_EQ(dialog.text(kEdit), " " + code + " ");
  screen_.key(dialog, "Return");
  dialog = screen_.waitFor(kDialogTitle, [](const Window& w) { return !w.control(kConnect)->enabled; });
  EXPECT_FALSE(dialog.control(kEdit)->enabled);
  EXPECT_EQ(dialog.text(kMessage), "Connecting to 127.0.0.1:" + port() + "...");
  screen_.screenshot(dialog, "code-dialog-busy");
  screen_.key(dialog, "Return");

  Window done = screen_.waitFor(kBoxTitle);
  std::string name = server_.store().machines()->back()["name"].get<std::string>();
  EXPECT_EQ(done.message(), "Done. This computer is connected to Ombrix as " + quote(name) +
                                ", and Ombrix Backup runs in the background" +
                                (updatesItself() ? " and keeps itself up to date" : "") +
                                ".\\n\\nOpen the Backups page now to choose what to back up?");
  screen_.screenshot(done, "done");
  EXPECT_EQ(enrollments(), 2) << "the wrong code, then the right one once";
  EXPECT_TRUE(placed());
  EXPECT_EQ(serviceLine(), "running");
  auto config = readFile(dir_.file("home/config.json"));
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("\"server\": \"" + server_.url() + "\""), std::string::npos) << *config;

  screen_.key(done, "n");
  EXPECT_TRUE(screen_.waitUntilGone(kBoxTitle));
  EXPECT_EQ(serviceLine(), "running");
}

TEST_F(SetupWindowTest, AlreadyConnectedCancelAndNoChangeNothingAndYesInstallsWithoutTheServer) {
  agent_.enroll(server_);
  std::string config = readFile(dir_.file("home/config.json")).value_or("");
  int enrolled = enrollments();
  std::string name = server_.store().machines()->back()["name"].get<std::string>();
  auto setup = [&] { return agent_.start({"setup", "--server", server_.url()}); };

  RunningAgent cancelled = setup();
  Window box = screen_.waitFor(kBoxTitle);
  EXPECT_EQ(box.message(), "This computer is already connected to Ombrix as " + quote(name) + " (" + server_.url() +
                               ").\\n\\nYes: keep that and install Ombrix Backup 1.2.1.\\n"
                               "No: connect it again with a new setup code.");
  screen_.screenshot(box, "already-connected");
  screen_.key(box, "Escape");
  EXPECT_EQ(ended(cancelled), 0);

  // No brings the code dialog; its close box ends the setup.
  RunningAgent no = setup();
  screen_.key(screen_.waitFor(kBoxTitle), "n");
  Window dialog = screen_.waitFor(kDialogTitle);
  screen_.click(dialog.x + dialog.width - 12, dialog.y + 10);
  EXPECT_EQ(ended(no), 0);
  EXPECT_FALSE(screen_.window(kDialogTitle));
  EXPECT_FALSE(fs::exists(installedFolder_));
  EXPECT_EQ(readFile(dir_.file("home/config.json")).value_or(""), config);
  EXPECT_EQ(enrollments(), enrolled);

  RunningAgent yes = setup();
  screen_.key(screen_.waitFor(kBoxTitle), "y");
  Window installed = screen_.waitFor(kBoxTitle, [](const Window& w) { return w.message().find("installed") != std::string::npos; });
  EXPECT_EQ(installed.message(), std::string("Ombrix Backup 1.2.1 is installed and running.") +
                                     (updatesItself() ? " From now on it keeps itself up to date." : ""));
  screen_.screenshot(installed, "installed");
  screen_.key(installed, "Return");
  EXPECT_EQ(ended(yes), 0);
  EXPECT_TRUE(placed());
  EXPECT_EQ(serviceLine(), "running");
  EXPECT_EQ(readFile(dir_.file("home/config.json")).value_or(""), config);
  EXPECT_EQ(enrollments(), enrolled) << "nothing was sent to the server";
}

TEST_F(SetupWindowTest, EscInTheDialogChangesNothing) {
  RunningAgent run = agent_.start({"setup", "--server", server_.url()});
  Window dialog = screen_.waitFor(kDialogTitle);
  screen_.type(dialog, "abc");
  screen_.key(dialog, "Escape");
  EXPECT_EQ(ended(run), 0);
  EXPECT_FALSE(fs::exists(dir_.file("home/config.json")));
  EXPECT_FALSE(fs::exists(installedFolder_));
  EXPECT_EQ(enrollments(), 0);
}

TEST_F(SetupWindowTest, UnreachableServerEndsWithOneSetupFailedBox) {
  std::string closed = "http://127.0.0.1:1";
  RunningAgent run = agent_.start({"setup", "--server", closed});
  Window dialog = screen_.waitFor(kDialogTitle);
  screen_.type(dialog, "ABCD-EFGH-IJKL");
  screen_.key(dialog, "Return");
  Window failed = screen_.waitFor(kBoxTitle);  // after the client's retries, about a minute
  EXPECT_TRUE(failed.message().starts_with("Setup did not finish: cannot reach http://127.0.0.1:1: "))
      << failed.message();
  screen_.screenshot(failed, "setup-failed");
  screen_.key(failed, "Return");
  EXPECT_EQ(ended(run), 0);
  EXPECT_FALSE(screen_.window(kBoxTitle)) << "one box only";
  EXPECT_FALSE(fs::exists(dir_.file("home/config.json")));
  EXPECT_FALSE(fs::exists(installedFolder_));
}

TEST(LinuxSetupTest, SetupCommandPointsToEnrollAndInstall) {
  TempDir dir;
  Agent agent(dir.file("home"));
  if (agent.windows()) GTEST_SKIP() << "Linux only";
  AgentRun r = agent.run({"setup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: the setup window is part of the Windows program; here run `ombrix-backup enroll --code CODE` and "
            "`ombrix-backup install`\n");
}

}  // namespace
}  // namespace ombrix

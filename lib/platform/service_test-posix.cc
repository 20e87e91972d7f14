/*
 * Checks the two text conversions of the systemd side: the properties systemd shows turned into a
 * ServiceState, and a ServiceDefinition turned into a unit file. Both tests run tables of literal
 * cases and compare the results exactly. A mismatch prints the case's input, so the failing row
 * can be found.
 */
#include <gtest/gtest.h>

#include "platform/service-posix.h"

namespace ombrix {
namespace {

// The two properties may come in either order, and LoadState counts first: not-found gives
// kNotInstalled although ActiveState=inactive alone looks stopped. A masked unit or a missing
// property gives kUnknown.
TEST(ServiceTest, ReadsSystemdStates) {
  struct Case {
    const char* shown;
    ServiceState::Kind kind;
    const char* other;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", ServiceState::kRunning, ""},
      {"ActiveState=inactive\nLoadState=loaded\n", ServiceState::kStopped, ""},
      {"LoadState=loaded\nActiveState=failed\n", ServiceState::kStopped, ""},
      {"LoadState=not-found\nActiveState=inactive\n", ServiceState::kNotInstalled, ""},
      {"LoadState=loaded\nActiveState=activating\n", ServiceState::kOther, "activating"},
      {"LoadState=masked\nActiveState=inactive\n", ServiceState::kUnknown, ""},
      {"LoadState=loaded\n", ServiceState::kUnknown, ""},
      {"", ServiceState::kUnknown, ""},
  };
  for (const Case& c : cases) {
    ServiceState state = serviceStateFromSystemd(c.shown);
    EXPECT_EQ(state.kind, c.kind) << c.shown;
    EXPECT_EQ(state.other, c.other) << c.shown;
  }
}

TEST(ServiceTest, UnitFileRunsTheProgramWithItsHome) {
  ServiceDefinition definition{"Ombrix Backup", "Backs up this machine.", "/opt/ombrix/ombrix-backup", std::nullopt};
  // Head and tail are compared character for character, so a setting added to or moved in
  // systemdUnit must be changed here too.
  const std::string head =
      "[Unit]\n"
      "Description=Ombrix Backup\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n";
  const std::string tail =
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  EXPECT_EQ(systemdUnit(definition), head + "ExecStart=\"/opt/ombrix/ombrix-backup\" run\n" + tail);

  // Quotes, backslashes, specifiers, variables and control characters
  // reach the program unchanged. systemd expands no variable in the
  // program's path or in Environment=, so a `$` there stays single.
  struct Case {
    std::string program;
    std::optional<std::string> home;
    std::string lines;
  } cases[] = {
      {"/opt/a \"b\"\\c/100%/$HOME/x\ty", "/srv/backup home/50%$",
       "ExecStart=\"/opt/a \\\"b\\\"\\\\c/100%%/$HOME/x\\x09y\" run\n"
       "Environment=\"OMBRIX_BACKUP_HOME=/srv/backup home/50%%$\"\n"},
      {"/opt/price$5/$$/ombrix-backup", std::nullopt, "ExecStart=\"/opt/price$5/$$/ombrix-backup\" run\n"},
      {"/opt/ombrix/ombrix-backup", "/var/$x{y}", "ExecStart=\"/opt/ombrix/ombrix-backup\" run\n"
                                                "Environment=\"OMBRIX_BACKUP_HOME=/var/$x{y}\"\n"},
  };
  for (const Case& c : cases) {
    // The definition is shared by all cases, so both fields are set each time: the second case's
    // nullopt must clear the first case's home, or an Environment= line would remain.
    definition.program = c.program;
    definition.home = c.home;
    EXPECT_EQ(systemdUnit(definition), head + c.lines + tail) << c.program;
  }
}

}  // namespace
}  // namespace ombrix

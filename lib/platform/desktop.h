// What a person sees and does when the program is double-clicked on
// Windows: message boxes, the setup-code dialog, the elevation prompt, the
// web browser, the download-origin record of the program file and the
// Program Files folder. Elsewhere only stand-ins that say there is no such
// desktop, so that the setup flow builds and its logic can be tested.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/error.h"

namespace ombrix {

#if defined(_WIN32)
inline constexpr bool kHasSetupWindow = true;
#else
inline constexpr bool kHasSetupWindow = false;
#endif

// Message box flags and answers, as Windows numbers them.
inline constexpr unsigned kBoxError = 0x10;          // error icon, OK
inline constexpr unsigned kBoxQuestion3 = 0x23;      // question icon, Yes, No and Cancel
inline constexpr unsigned kBoxInformation = 0x40;    // information icon, OK
inline constexpr unsigned kBoxInformationYesNo = 0x44;
inline constexpr int kAnswerCancel = 2;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

// A message box without owner, captioned "Ombrix Backup", brought to the
// front and kept on top; the id of the button chosen (0 when it could not
// be shown, and always elsewhere).
int messageBox(const std::string& text, unsigned flags);

// The setup-code dialog. While `check` runs (on a thread of its own) the
// dialog shows that it is busy, takes no second code and keeps answering;
// a close then calls `interrupt` (on the dialog's thread) and waits for the
// check to end.
struct CodeDialog {
  std::string instructions;  // the first line(s)
  std::string busyMessage;   // shown while a check runs
  // For each code sent with Connect or Enter, as typed (letters in upper
  // case, at most 63 UTF-16 units): a message to show while asking again,
  // or none when the dialog has done its work.
  std::function<std::optional<std::string>(const std::string& code)> check;
  std::function<void()> interrupt;
};
// Shows the dialog modally until a check ends it (true) or the person
// closes it with Cancel, Esc or the close box (false, also after a check
// that was running then). False when it cannot be shown.
bool askCode(const CodeDialog& dialog);

// Starting this program again with administrator rights ("runas").
enum class ElevatedStart { started, declined };
Result<ElevatedStart> startElevated(const std::string& program, const std::string& parameters);

// Opens the address in the default web browser; failures are not told.
void openInBrowser(const std::string& url);

// Hides the console window of a program started by a double-click.
void hideConsole();

// The text of the download-origin record (the NTFS stream
// "file:Zone.Identifier" that browsers attach to a downloaded file); an
// error where there is none or the platform has no such record.
Result<std::string> readDownloadOrigin(const std::string& file);

// The machine's folder for programs (the known folder, as services see it
// too): "C:\Program Files" on a usual Windows.
std::string programFilesDir();

}  // namespace ombrix

// The Windows desktop of the setup: message boxes, the setup-code dialog
// (built in memory, so the program needs no resources), the elevation
// prompt, the browser, the download-origin stream. (Program Files is
// found beside the other known folders, in system-win32.cc.)
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <optional>
#include <thread>

#include "platform/desktop-win32.h"
#include "platform/desktop.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "platform/utf16-win32.h"

namespace ombrix {
namespace {

constexpr wchar_t kCaption[] = L"Ombrix Backup";
constexpr UINT kCheckDone = WM_APP + 1;  // the check's thread has ended

// A growing dialog template.
class Template {
 public:
  void u16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v));
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  }
  void str(const std::string& text) {
    for (wchar_t c : toWide(text)) u16(static_cast<uint16_t>(c));
    u16(0);
  }
  void align4() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  }
  // One control: a child window of a predefined class (its atom).
  void item(uint32_t style, int16_t x, int16_t y, int16_t cx, int16_t cy, uint16_t id, uint16_t classAtom,
            const std::string& text) {
    align4();
    u32(style | WS_CHILD | WS_VISIBLE);
    u32(0);
    for (int16_t v : {x, y, cx, cy}) u16(static_cast<uint16_t>(v));
    u16(id);
    u16(0xFFFF);
    u16(classAtom);
    str(text);
    u16(0);  // no creation data
  }
  std::vector<uint8_t> done() {
    align4();
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
};

constexpr uint16_t kButton = 0x0080, kEdit = 0x0081, kStatic = 0x0082;
constexpr uint16_t kNoId = 0xFFFF;

// What the dialog procedure keeps for one showing of the dialog.
struct DialogState {
  const CodeDialog* dialog = nullptr;
  std::thread checking;
  std::optional<std::string> answer;  // the check's, read after it ended
  bool busy = false;
  bool closeRequested = false;
};

std::string itemText(HWND dlg, int id) {
  wchar_t buf[64];  // a code is short: at most 63 units come back
  UINT n = GetDlgItemTextW(dlg, id, buf, 64);
  return fromWide(std::wstring_view(buf, n));
}

void setItemText(HWND dlg, int id, const std::string& text) { SetDlgItemTextW(dlg, id, toWide(text).c_str()); }

// While a check runs the code and Connect are greyed and the pointer shows
// that the dialog is busy.
void setBusy(HWND dlg, DialogState& state, bool busy) {
  state.busy = busy;
  EnableWindow(GetDlgItem(dlg, kCodeEditId), !busy);
  EnableWindow(GetDlgItem(dlg, IDOK), !busy);
  SetCursor(LoadCursorW(nullptr, busy ? IDC_WAIT : IDC_ARROW));
}

void startCheck(HWND dlg, DialogState& state) {
  std::string code = itemText(dlg, kCodeEditId);
  setBusy(dlg, state, true);
  setItemText(dlg, kMessageId, state.dialog->busyMessage);
  SetFocus(GetDlgItem(dlg, IDCANCEL));
  state.checking = std::thread([dlg, &state, code] {
    state.answer = state.dialog->check(code);
    PostMessageW(dlg, kCheckDone, 0, 0);
  });
}

void checkDone(HWND dlg, DialogState& state) {
  state.checking.join();
  setBusy(dlg, state, false);
  if (!state.answer || state.closeRequested) {
    EndDialog(dlg, state.closeRequested ? 0 : 1);
    return;
  }
  setItemText(dlg, kMessageId, *state.answer);
  HWND edit = GetDlgItem(dlg, kCodeEditId);
  SendMessageW(dlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(edit), TRUE);
  SendMessageW(edit, EM_SETSEL, 0, -1);
}

INT_PTR CALLBACK codeDialogProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* state = reinterpret_cast<DialogState*>(GetWindowLongPtrW(dlg, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dlg, DWLP_USER, lParam);
      SetForegroundWindow(dlg);
      return TRUE;  // the focus goes to the first control that takes it: the code
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        if (!state->busy) startCheck(dlg, *state);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {  // Cancel, Esc and the close box
        if (!state->busy) {
          EndDialog(dlg, 0);
        } else if (!state->closeRequested) {
          state->closeRequested = true;
          state->dialog->interrupt();
        }
        return TRUE;
      }
      return FALSE;
    case kCheckDone:
      checkDone(dlg, *state);
      return TRUE;
    case WM_SETCURSOR:
      if (state == nullptr || !state->busy) return FALSE;
      SetCursor(LoadCursorW(nullptr, IDC_WAIT));
      SetWindowLongPtrW(dlg, DWLP_MSGRESULT, TRUE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::vector<uint8_t> codeDialogTemplate(const std::string& instructions) {
  Template t;
  t.u32(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_CENTER | DS_SETFOREGROUND | DS_MODALFRAME | DS_SETFONT);
  t.u32(0);
  t.u16(5);  // controls
  for (uint16_t v : {0, 0, 260, 104}) t.u16(v);
  t.u16(0);  // no menu
  t.u16(0);  // the standard dialog class
  t.str("Ombrix Backup setup");
  t.u16(9);
  t.str("Segoe UI");
  t.item(SS_LEFT, 10, 8, 240, 18, kNoId, kStatic, instructions);
  t.item(WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | ES_UPPERCASE, 10, 30, 240, 14, kCodeEditId, kEdit, "");
  t.item(SS_LEFT, 10, 50, 240, 26, kMessageId, kStatic, "");
  t.item(WS_TABSTOP | BS_DEFPUSHBUTTON, 140, 80, 56, 16, IDOK, kButton, "Connect");
  t.item(WS_TABSTOP | BS_PUSHBUTTON, 200, 80, 50, 16, IDCANCEL, kButton, "Cancel");
  return t.done();
}

int messageBox(const std::string& text, unsigned flags) {
  return MessageBoxW(nullptr, toWide(text).c_str(), kCaption, flags | MB_SETFOREGROUND | MB_TOPMOST);
}

bool askCode(const CodeDialog& dialog) {
  std::vector<uint8_t> bytes = codeDialogTemplate(dialog.instructions);
  std::vector<DWORD> aligned((bytes.size() + 3) / 4);  // the dialog manager wants DWORD alignment
  memcpy(aligned.data(), bytes.data(), bytes.size());
  DialogState state;
  state.dialog = &dialog;
  INT_PTR ended = DialogBoxIndirectParamW(nullptr, reinterpret_cast<const DLGTEMPLATE*>(aligned.data()), nullptr,
                                          codeDialogProc, reinterpret_cast<LPARAM>(&state));
  if (state.checking.joinable()) state.checking.join();  // a dialog the system tore down while busy
  return ended == 1;
}

Result<ElevatedStart> startElevated(const std::string& program, const std::string& parameters) {
  std::wstring file = toWide(program), params = toWide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) return ElevatedStart::started;
  DWORD err = GetLastError();
  if (err == ERROR_CANCELLED) return ElevatedStart::declined;
  return fail(windowsError("ShellExecuteEx runas", program, err));
}

void openInBrowser(const std::string& url) {
  ShellExecuteW(nullptr, L"open", toWide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void hideConsole() {
  if (HWND console = GetConsoleWindow()) ShowWindow(console, SW_HIDE);
}

Result<std::string> readDownloadOrigin(const std::string& file) { return readFile(file + ":Zone.Identifier"); }

}  // namespace ombrix

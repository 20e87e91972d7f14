// Test driver for the Windows build: tells what the windows on the desktop
// say, so that tests under Wine read what a person would see; and puts a
// text on the clipboard for a paste.
//   window_probe list        each visible top-level window as "window X,Y,W,H TITLE", then
//                            each of its controls, one a line, the fields apart by tabs:
//                            "  CLASS ID enabled|disabled[,default][,focus] TEXT"
//   window_probe copy TEXT   puts TEXT on the clipboard; "ok", or "error N"
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

namespace {

std::string narrow(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The text of a window of any process, lines joined by "\n" written out.
std::string textOf(HWND w) {
  wchar_t buf[2048];
  DWORD_PTR n = 0;
  if (!SendMessageTimeoutW(w, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 2000, &n)) return "";
  std::string text = narrow(std::wstring(buf, n));
  std::string out;
  for (char c : text) {
    if (c == '\r') continue;
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

std::string classOf(HWND w) {
  wchar_t buf[256];
  int n = GetClassNameW(w, buf, 256);
  return narrow(std::wstring(buf, n > 0 ? n : 0));
}

struct Listing {
  HWND focus = nullptr;
};

BOOL CALLBACK printControl(HWND control, LPARAM param) {
  auto* listing = reinterpret_cast<Listing*>(param);
  LONG style = GetWindowLongW(control, GWL_STYLE);
  bool isDefault = classOf(control) == "Button" && (style & 0x0F) == BS_DEFPUSHBUTTON;
  std::printf("  %s\t%d\t%s%s%s\t%s\n", classOf(control).c_str(), GetDlgCtrlID(control),
              IsWindowEnabled(control) ? "enabled" : "disabled", isDefault ? ",default" : "",
              control == listing->focus ? ",focus" : "", textOf(control).c_str());
  return TRUE;
}

BOOL CALLBACK printWindow(HWND w, LPARAM) {
  if (!IsWindowVisible(w)) return TRUE;
  std::string title = textOf(w);
  if (title.empty()) return TRUE;
  RECT r{};
  GetWindowRect(w, &r);
  std::printf("window %ld,%ld,%ld,%ld %s\n", r.left, r.top, r.right - r.left, r.bottom - r.top, title.c_str());
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  Listing listing;
  if (GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &info)) listing.focus = info.hwndFocus;
  EnumChildWindows(w, printControl, reinterpret_cast<LPARAM>(&listing));
  return TRUE;
}

int copy(const std::wstring& text) {
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  memcpy(GlobalLock(mem), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(mem);
  if (!OpenClipboard(nullptr) || !EmptyClipboard() || !SetClipboardData(CF_UNICODETEXT, mem)) {
    std::printf("error %lu\n", GetLastError());
    return 1;
  }
  CloseClipboard();
  std::printf("ok\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"list") {
    EnumWindows(printWindow, 0);
    return 0;
  }
  if (command == L"copy" && argc > 2) return copy(argv[2]);
  std::fprintf(stderr, "usage: window_probe list | copy TEXT\n");
  return 2;
}

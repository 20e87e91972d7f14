// The setup-code dialog's template, apart so that tests can read its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ombrix {

// Control ids of the setup-code dialog besides IDOK (Connect) and IDCANCEL.
inline constexpr int kCodeEditId = 100;
inline constexpr int kMessageId = 101;

// The dialog in the classic in-memory form (DLGTEMPLATE and its
// DLGITEMTEMPLATEs, little-endian, each item on a 4-byte boundary), padded
// to a multiple of 4 bytes: title "Ombrix Backup setup", 9-point Segoe UI,
// the instructions, the code field, the message line, Connect (the default
// button) and Cancel. The caller keeps it in 4-byte aligned memory.
std::vector<uint8_t> codeDialogTemplate(const std::string& instructions);

}  // namespace ombrix

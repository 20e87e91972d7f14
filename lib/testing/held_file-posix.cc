#include "testing/held_file.h"

namespace ombrix {

HeldFile::HeldFile(const std::string&) {}
HeldFile::~HeldFile() = default;

}  // namespace ombrix

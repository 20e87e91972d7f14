// The command line after the program's name: the command table, the usage
// text, the version line, the words each command takes, and the rule that
// turns a command's error into a message and an exit status.
#pragma once

#include <string>

#include "output.h"
#include "service.h"

namespace ombrix {

// What the program prints when it is given no command.
std::string usageText();

// Runs the command that words[0] names, matched exactly, with the words
// after it, and returns the program's exit status: 0; 1 after an "error: "
// line; 2 after the usage text when there is no such command (told the
// nearest one, when one is near), or after the
// command's help when it is given a word it does not take; or the status
// the command asks for (a flag set's, `run`'s 3). A help word after a
// command (isHelpWord) gets its help and nothing done. The service
// commands go through `services`.
int runCommand(const Args& words, const ServiceSystem& services = {});

}  // namespace ombrix

// Command flags: "-name value", "--name=value", booleans alone or with
// "=true"/"=false"; parsing stops at the first argument that is not a flag.
// A flag is given at most once, but for a list flag, which gathers every value.
// A parse error or a help word prints the flag list and asks the program to end
// (status 2 or 0) through an ExitRequest error.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace ombrix {

// Asks the entry to end the program with this status and print nothing more.
class ExitRequest : public ErrorDetail {
 public:
  explicit ExitRequest(int status) : status(status) {}
  int status;
};

// -h, -help, --help, and /? as Windows users write it: after any command,
// a word that asks for its help and never for its work.
bool isHelpWord(std::string_view word);

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void stringFlag(const std::string& name, std::string* target, std::string defaultValue, std::string help);
  void boolFlag(const std::string& name, bool* target, bool defaultValue, std::string help);
  // Each use adds its value, in order; none leaves the list empty.
  void listFlag(const std::string& name, std::vector<std::string>* target, std::string help);

  // Sets the targets from args; messages go to `err`. The arguments after
  // the flags are left in rest().
  Status parse(const std::vector<std::string>& args, std::ostream& err);
  // The same for a command that takes nothing but flags: a word after them
  // is refused like a wrong flag, the message naming it and adding `hint`,
  // unless it asks for help (isHelpWord), which it gets.
  Status parseAll(const std::vector<std::string>& args, std::ostream& err, const std::string& hint = "");
  const std::vector<std::string>& rest() const { return rest_; }

  void printDefaults(std::ostream& err) const;

 private:
  struct Flag {
    bool isBool;
    std::string* text;
    bool* boolean;
    std::string defaultText;
    std::string help;
    std::vector<std::string>* list = nullptr;
  };
  Status set(const std::string& name, Flag& flag, const std::string& value);
  Status failUsage(std::ostream& err, const std::string& message);
  Status help(std::ostream& err) const;

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace ombrix

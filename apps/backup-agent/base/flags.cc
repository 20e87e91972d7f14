/*
 * Registers flags as pointers to the caller's variables and writes parsed values straight through
 * them, so those variables must outlive the parsing. Registration stores the default at once;
 * parse then walks the arguments, looks each name up in the map and hands its value to set. Usage
 * errors and help requests both print the flag list and come back as a failed Status.
 */
#include "flags.h"

#include <algorithm>
#include <optional>
#include <set>

#include "util/text.h"

namespace ombrix {

bool isHelpWord(std::string_view word) { return word == "-h" || word == "-help" || word == "--help" || word == "/?"; }

void FlagSet::stringFlag(const std::string& name, std::string* target, std::string defaultValue, std::string help) {
  *target = defaultValue;
  // The target is assigned before this, because defaultValue is moved from here. Registering a
  // name again replaces its entry.
  flags_[name] = Flag{false, target, nullptr, std::move(defaultValue), std::move(help)};
}

void FlagSet::boolFlag(const std::string& name, bool* target, bool defaultValue, std::string help) {
  *target = defaultValue;
  // A false default is kept as empty text, so printDefaults adds no "(default ...)" for it.
  flags_[name] = Flag{true, nullptr, target, defaultValue ? "true" : "", std::move(help)};
}

void FlagSet::listFlag(const std::string& name, std::vector<std::string>* target, std::string help) {
  // Cleared at registration and not in parse, so a second parse would append to the first one's
  // values.
  target->clear();
  flags_[name] = Flag{false, nullptr, nullptr, "", std::move(help), target};
}

void FlagSet::printDefaults(std::ostream& err) const {
  err << "Usage of " << name_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (!flag.isBool) line += " string";
    // Only a boolean with a one-letter name keeps its help on the same line: "  -f" has 4
    // characters, "  -force" has 8.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += flag.help;
    if (!flag.defaultText.empty()) {
      line += " (default " + (flag.isBool ? flag.defaultText : quote(flag.defaultText)) + ")";
    }
    err << line << "\n";
  }
}

Status FlagSet::failUsage(std::ostream& err, const std::string& message) {
  err << message << "\n";
  printDefaults(err);
  return fail(Error(message, std::make_shared<ExitRequest>(2)));
}

Status FlagSet::help(std::ostream& err) const {
  printDefaults(err);
  return fail(Error("help requested", std::make_shared<ExitRequest>(0)));
}

// Only a boolean can fail here. The error carries no ExitRequest; parse adds it through failUsage.
Status FlagSet::set(const std::string& name, Flag& flag, const std::string& value) {
  if (flag.list) {
    flag.list->push_back(value);
    return {};
  }
  if (!flag.isBool) {
    *flag.text = value;
    return {};
  }
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) if (value == t) return *flag.boolean = true, Status{};
  for (const char* f : kFalse) if (value == f) return *flag.boolean = false, Status{};
  return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
}

Status FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  std::set<std::string> given;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" counts as a word, so it ends the flags and stays in rest_.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failUsage(err, "bad flag syntax: " + arg);
    std::optional<std::string> value;
    // Splits at the first '=', so "-code=a=b" gives "a=b". "-code=" gives an empty value, which
    // differs from no value and doesn't take the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for names not in the map, so a command can register its own "h" or "help".
      if (name == "h" || name == "help") return help(err);
      return failUsage(err, "flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    // The second of two values would otherwise win unseen.
    if (!given.insert(name).second && !flag.list) return failUsage(err, "flag given twice: -" + name);
    if (!value) {
      // A boolean never takes the next argument: "-force false" sets true and leaves "false" as a
      // word.
      if (flag.isBool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return failUsage(err, "flag needs an argument: -" + name);
      }
    }
    // On failure, targets written by earlier flags keep their new values.
    if (auto s = set(name, flag, *value); !s) return failUsage(err, s.error().message());
  }
  // Written only on success; i is at the first word, past any "--".
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return {};
}

Status FlagSet::parseAll(const std::vector<std::string>& args, std::ostream& err, const std::string& hint) {
  if (auto s = parse(args, err); !s) return s;
  // The targets are already set by now: "--force x /?" sets force and still ends with status 0.
  if (std::ranges::any_of(rest_, isHelpWord)) return help(err);
  if (rest_.empty()) return {};
  return failUsage(err, "unexpected argument " + quote(rest_[0]) + hint);
}

}  // namespace ombrix

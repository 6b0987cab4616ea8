/*
 * Runs a tree of commands from an argument list. Execute uses Find to walk from the starting
 * command to the one named, which leaves the other arguments in order; that command's ParseFlags
 * then sets flags and collects positional arguments, and its action runs with them. Flag lookup
 * climbs the parent links, so persistent flags defined on an ancestor work below it. Usage and
 * help text is built on demand from the same tree.
 */
#include "cmd/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "util/text.h"

namespace cmd {
namespace {

using util::Quote;

// Edit distance in two rows: prev holds the costs for one character fewer of a, and cur is filled
// from it, then swapped in. "hlep" to "help" costs 2, one substitution for each middle letter.
size_t Levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string TypeName(FlagType t) {
  switch (t) {
    case FlagType::kString:
      return "string";
    case FlagType::kInt:
      return "int";
    case FlagType::kBool:
      return "";
  }
  return "";
}

bool IsZeroDefault(const Flag& f) {
  switch (f.type) {
    case FlagType::kBool:
      return f.default_text == "false";
    case FlagType::kString:
      return f.default_text.empty();
    case FlagType::kInt:
      return f.default_text == "0";
  }
  return true;
}

std::string FlagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t maxlen = 0;
  for (const Flag* f : flags) {
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                    : fmt::format("      --{}", f->name);
    std::string type = TypeName(f->type);
    if (!type.empty()) left += " " + type;
    // The extra one keeps maxlen above every left part, so the subtraction below cannot wrap. The
    // longest left part gets three blanks before its usage text: one fixed, one of padding, one
    // fixed.
    maxlen = std::max(maxlen, left.size() + 1);
    std::string right = f->usage;
    if (!IsZeroDefault(*f)) {
      right += f->type == FlagType::kString ? " (default " + Quote(f->default_text) + ")"
                                            : " (default " + f->default_text + ")";
    }
    lines.emplace_back(left, right);
  }
  std::string out;
  for (auto& [left, right] : lines) {
    out += left + " " + std::string(maxlen - left.size(), ' ') + " " + right + "\n";
  }
  return out;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

// Writes through the pointer that belongs to the flag's type, which must be set. Malformed text
// leaves the value as it was and fills *error; marking the flag as changed is left to SetGiven.
bool SetFlagValue(Flag* flag, const std::string& text, std::string* error) {
  switch (flag->type) {
    case FlagType::kString:
      *flag->string_value = text;
      return true;
    case FlagType::kBool: {
      static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (const char* t : kTrue) {
        // The comma expression stores the value, then returns true for success; the kFalse loop
        // also returns true, after storing false.
        if (text == t) return *flag->bool_value = true, true;
      }
      for (const char* f : kFalse) {
        if (text == f) return *flag->bool_value = false, true;
      }
      *error = fmt::format("strconv.ParseBool: parsing {}: invalid syntax", Quote(text));
      return false;
    }
    case FlagType::kInt: {
      int64_t v;
      const util::IntegerError e = util::ParseInteger(text, &v);
      if (e != util::IntegerError::kNone) {
        *error = fmt::format("strconv.ParseInt: parsing {}: {}", Quote(text),
                             e == util::IntegerError::kRange ? "value out of range"
                                                             : "invalid syntax");
        return false;
      }
      *flag->int_value = v;
      return true;
    }
  }
  return false;
}

std::string Command::Name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

const Command* Command::Root() const { return parent_ ? parent_->Root() : this; }

// Takes ownership. The returned pointer stays good when children_ grows, because only the
// unique_ptrs move; the child keeps a plain pointer to this command, which must therefore stay
// where it is.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command* Command::FindChild(const std::string& name) const {
  for (auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

Flag* Command::AddFlag(bool persistent, Flag flag) {
  auto& list = persistent ? persistent_flags_ : local_flags_;
  list.push_back(std::make_unique<Flag>(std::move(flag)));
  return list.back().get();
}

// The long text takes CommandPath now, so this command's name and place in the tree must be
// settled first; the action looks up its parent only when it runs.
Command* Command::AddHelpCommand() {
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->short_help = "Help about any command";
  help->long_help =
      "Help provides help for any command in the application.\n"
      "Simply type " +
      CommandPath() + " help [path to command] for full details.";
  help->action = [](Command& self, const std::vector<std::string>& args) {
    const Command* root = self.parent_;
    const Command* target = root;
    // Each word steps one level down from the root. An unknown word prints the root's usage and
    // still returns Ok, so the exit code is 0.
    for (const std::string& a : args) {
      const Command* next = target->FindChild(a);
      if (!next) {
        std::printf("Unknown help topic [`%s`]\n", a.c_str());
        std::fputs(root->UsageString().c_str(), stdout);
        return util::Status::Ok();
      }
      target = next;
    }
    std::fputs(target->HelpString().c_str(), stdout);
    return util::Status::Ok();
  };
  return AddCommand(std::move(help));
}

// Searches this command's local flags, then the persistent flags from here up to the root, so the
// nearest definition wins. An ancestor's local flags are not visible.
Flag* Command::LookupLong(const std::string& name) {
  for (Command* c = this; c; c = c->parent_) {
    if (c == this) {
      for (auto& f : local_flags_) {
        if (f->name == name) return f.get();
      }
    }
    for (auto& f : c->persistent_flags_) {
      if (f->name == name) return f.get();
    }
  }
  return nullptr;
}

Flag* Command::LookupShort(char ch) {
  for (Command* c = this; c; c = c->parent_) {
    if (c == this) {
      for (auto& f : local_flags_) {
        if (f->shorthand == ch) return f.get();
      }
    }
    for (auto& f : c->persistent_flags_) {
      if (f->shorthand == ch) return f.get();
    }
  }
  return nullptr;
}

std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out;
  for (auto& f : local_flags_) out.push_back(f.get());
  for (auto& f : persistent_flags_) out.push_back(f.get());
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c; c = c->parent_) {
    for (auto& f : c->persistent_flags_) out.push_back(f.get());
  }
  return out;
}

std::string Command::UsageString() const {
  std::string out = "Usage:";
  if (action) {
    std::string line = CommandPath();
    auto sp = use.find(' ');
    // Keeps what follows the name: under a root "app", "help [command]" becomes "app help
    // [command] [flags]".
    if (sp != std::string::npos) line += use.substr(sp);
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    out += "\n  " + line;
  }
  if (!children_.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!children_.empty()) {
    std::vector<const Command*> cmds;
    for (auto& c : children_) cmds.push_back(c.get());
    std::sort(cmds.begin(), cmds.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    size_t pad = 11;
    for (auto* c : cmds) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (auto* c : cmds) {
      out += "\n  " + c->Name() + std::string(pad - c->Name().size(), ' ') + " " + c->short_help;
    }
  }
  // Every command has its own help flag.
  Flag help{"help", 'h', FlagType::kBool, "help for " + Name(), "false"};
  auto local = LocalFlags();
  // This flag is not in the command's lists; the parsers catch -h and --help themselves. Its
  // address is used only within this call, while the local lives.
  local.push_back(&help);
  out += "\n\nFlags:\n" + TrimRight(FlagUsages(local));
  auto inherited = InheritedFlags();
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + TrimRight(FlagUsages(inherited));
  if (!children_.empty()) {
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::HelpString() const {
  std::string text = long_help.empty() ? short_help : long_help;
  std::string out;
  if (!text.empty()) out = TrimRight(text) + "\n\n";
  return out + UsageString();
}

// Descends one child per matching word until a word matches none. Flags met on the way go to rest
// with their values, for ParseFlags; command names do not. Returns null, with *error set, only
// when the starting command has children and none matches.
Command* Command::Find(const std::vector<std::string>& args, std::vector<std::string>* rest,
                       std::string* error) {
  Command* cur = this;
  rest->clear();
  bool searching = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!searching) {
      rest->push_back(a);
      continue;
    }
    if (a == "--") {
      searching = false;
      rest->push_back(a);
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      rest->push_back(a);
      // A non-boolean flag written without "=" takes the next argument.
      if (a.find('=') == std::string::npos) {
        // The lookup only tells whether the next argument is the flag's value, so that in "--name
        // x sub" the x is not tried as a command. An unknown flag takes nothing here and is
        // reported later by ParseFlags.
        Flag* f = nullptr;
        if (a.rfind("--", 0) == 0) {
          f = cur->LookupLong(a.substr(2));
        } else if (a.size() == 2) {
          f = cur->LookupShort(a[1]);
        }
        if (f && f->type != FlagType::kBool && i + 1 < args.size()) rest->push_back(args[++i]);
      }
      continue;
    }
    Command* next = nullptr;
    for (auto& c : cur->children_) {
      if (c->Name() == a) next = c.get();
    }
    if (next) {
      cur = next;
      continue;
    }
    // Below the starting command, or when it has no children, an unmatched word is an ordinary
    // argument; "help topic" depends on this, as help has no children of its own here.
    if (cur == this && !children_.empty()) {
      *error = fmt::format("unknown command {} for {}", Quote(a), Quote(CommandPath()));
      std::vector<std::string> suggestions;
      for (auto& c : children_) {
        if (Levenshtein(a, c->Name()) <= 2 || util::StartsWithIgnoreCase(c->Name(), a)) {
          suggestions.push_back(c->Name());
        }
      }
      if (!suggestions.empty()) {
        *error += "\n\nDid you mean this?\n";
        for (auto& s : suggestions) *error += "\t" + s + "\n";
      }
      return nullptr;
    }
    searching = false;
    rest->push_back(a);
  }
  return cur;
}

namespace {

// Sets `f` from `value` and marks it given; false with the parser's message
// in *error when the value is malformed.
bool SetGiven(Flag* f, const std::string& value, std::string* error) {
  std::string err;
  if (!SetFlagValue(f, value, &err)) {
    std::string name =
        f->shorthand ? fmt::format("-{}, --{}", f->shorthand, f->name) : "--" + f->name;
    *error = fmt::format("invalid argument {} for {} flag: {}", Quote(value), Quote(name), err);
    return false;
  }
  // Set only after the value was accepted, so a malformed value does not mark the flag as given.
  f->changed = true;
  return true;
}

}  // namespace

// Handles args[*i], which must start with two dashes. When the value is the next argument, *i
// moves onto it, so the loop in ParseFlags does not read it again.
bool Command::ParseLongFlag(const std::vector<std::string>& args, size_t* i, bool* help,
                            std::string* error) {
  const std::string& a = args[*i];
  std::string body = a.substr(2);
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    *error = "bad flag syntax: " + a;
    return false;
  }
  auto eq = body.find('=');
  std::string name = body.substr(0, eq);
  if (name == "help") {
    *help = true;
    return true;
  }
  Flag* f = LookupLong(name);
  if (!f) {
    *error = "unknown flag: --" + name;
    return false;
  }
  if (eq != std::string::npos) return SetGiven(f, body.substr(eq + 1), error);
  // A bool does not take the next argument: "--flag false" sets it to true and leaves "false"
  // positional. Other types take it even if it starts with a dash, as in "--count -5".
  if (f->type == FlagType::kBool) return SetGiven(f, "true", error);
  if (*i + 1 < args.size()) return SetGiven(f, args[++*i], error);
  *error = "flag needs an argument: --" + name;
  return false;
}

// Reads a group letter by letter. With v a bool and n an int, "-vn5" sets v to true, then n takes
// the tail "5" and ends the group; "-n=5" and "-n 5" give n the same value.
bool Command::ParseShortFlags(const std::vector<std::string>& args, size_t* i, bool* help,
                              std::string* error) {
  const std::string& a = args[*i];
  std::string shorts = a.substr(1);
  for (size_t j = 0; j < shorts.size(); ++j) {
    char c = shorts[j];
    if (c == '=') {
      *error = "bad flag syntax: " + a;
      return false;
    }
    if (c == 'h') {
      *help = true;
      continue;
    }
    Flag* f = LookupShort(c);
    if (!f) {
      *error = fmt::format("unknown shorthand flag: '{}' in -{}", c, shorts);
      return false;
    }
    std::string tail = shorts.substr(j + 1);
    // Tested before the type, so that a bool can be given as "-v=false".
    if (!tail.empty() && tail[0] == '=') return SetGiven(f, tail.substr(1), error);
    if (f->type == FlagType::kBool) {
      if (!SetGiven(f, "true", error)) return false;
      continue;
    }
    // A value flag takes the rest of the group, or else the next argument.
    if (!tail.empty()) return SetGiven(f, tail, error);
    if (*i + 1 < args.size()) return SetGiven(f, args[++*i], error);
    *error = fmt::format("flag needs an argument: '{}' in -{}", c, shorts);
    return false;
  }
  return true;
}

// Flags and positional arguments may be mixed, and a lone dash counts as positional. Stops at the
// first bad flag, with the flags before it already set.
bool Command::ParseFlags(const std::vector<std::string>& args, std::vector<std::string>* positional,
                         bool* help, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional->insert(positional->end(), args.begin() + i + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      positional->push_back(a);
      continue;
    }
    const bool ok = a.rfind("--", 0) == 0 ? ParseLongFlag(args, &i, help, error)
                                          : ParseShortFlags(args, &i, help, error);
    if (!ok) return false;
  }
  return true;
}

// Returns the exit code: 0 for success or help, 1 for an error. Error text goes to both stderr and
// stdout.
int Command::Execute(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  std::string error;
  Command* cmd = Find(args, &rest, &error);
  if (!cmd) {
    std::fprintf(stderr, "Error: %s\n", error.c_str());
    std::fprintf(stderr, "Run '%s --help' for usage.\n", CommandPath().c_str());
    std::printf("%s\n", error.c_str());
    return 1;
  }
  std::vector<std::string> positional;
  bool help = false;
  if (!cmd->ParseFlags(rest, &positional, &help, &error)) {
    std::fprintf(stderr, "Error: %s\n", error.c_str());
    std::fprintf(stderr, "%s\n", cmd->UsageString().c_str());
    std::printf("%s\n", error.c_str());
    return 1;
  }
  // Help is answered before pre_run and the action, but only after all flags have parsed, so a bad
  // flag beside --help is still an error.
  if (help) {
    std::fputs(cmd->HelpString().c_str(), stdout);
    return 0;
  }
  const Command* root = Root();
  // Runs after parsing, so the hook can read flag values; it also runs when the command has no
  // action and just shows its help.
  if (root->pre_run) root->pre_run();
  if (!cmd->action) {
    std::fputs(cmd->HelpString().c_str(), stdout);
    return 0;
  }
  util::Status st = cmd->action(*cmd, positional);
  if (!st.ok()) {
    std::fprintf(stderr, "Error: %s\n", st.message().c_str());
    std::printf("%s\n", st.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace cmd

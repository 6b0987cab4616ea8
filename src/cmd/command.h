// A small command-line parser with subcommands, persistent and local flags,
// POSIX-style long and short forms, help output and a pre-action hook.
//
// Thread-safety: used on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/status.h"

namespace cmd {

enum class FlagType { kBool, kString, kInt };

struct Flag {
  std::string name;    // long name, without "--"
  char shorthand = 0;  // 0 for none
  FlagType type = FlagType::kString;
  std::string usage;
  std::string default_text = "";  // the value shown as the default
  bool changed = false;           // given on the command line
  // Where a parsed value goes.
  bool* bool_value = nullptr;
  std::string* string_value = nullptr;
  int64_t* int_value = nullptr;
};

class Command {
 public:
  using Action = std::function<util::Status(Command&, const std::vector<std::string>&)>;

  std::string use;  // use line: first word is the name
  std::string short_help;
  std::string long_help;
  Action action;

  std::string Name() const;
  // "validator" or "validator test-script".
  std::string CommandPath() const;

  Command* AddCommand(std::unique_ptr<Command> child);
  // The direct child of that name, or nullptr.
  Command* FindChild(const std::string& name) const;
  const Command* Root() const;
  Flag* AddFlag(bool persistent, Flag flag);
  // Adds the "help [command]" child, which prints the help of the command
  // path named by its arguments (or of this command).
  Command* AddHelpCommand();

  // Parses argv (without the program name) and runs the selected command.
  // Returns the process exit status.
  int Execute(const std::vector<std::string>& args);

  // Runs before the action of whichever command is selected.
  std::function<void()> pre_run;

  std::string UsageString() const;
  std::string HelpString() const;

 private:
  struct ParseError {
    std::string message;
    bool show_usage;
  };
  Command* Find(const std::vector<std::string>& args, std::vector<std::string>* rest,
                std::string* error);
  bool ParseFlags(const std::vector<std::string>& args, std::vector<std::string>* positional,
                  bool* help, std::string* error);
  // One "--name", "--name=value" or "--name value" at args[*i]; *i moves past
  // a value taken from the next argument.
  bool ParseLongFlag(const std::vector<std::string>& args, size_t* i, bool* help,
                     std::string* error);
  // One group of shorthands at args[*i]: -d, -dm3, -m 3, -m=3; *i moves past
  // a value taken from the next argument.
  bool ParseShortFlags(const std::vector<std::string>& args, size_t* i, bool* help,
                       std::string* error);
  Flag* LookupLong(const std::string& name);
  Flag* LookupShort(char c);
  std::vector<const Flag*> LocalFlags() const;
  std::vector<const Flag*> InheritedFlags() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> local_flags_;
  std::vector<std::unique_ptr<Flag>> persistent_flags_;
};

// Sets a flag's value from its text; false with an error text when malformed.
bool SetFlagValue(Flag* flag, const std::string& text, std::string* error);

}  // namespace cmd

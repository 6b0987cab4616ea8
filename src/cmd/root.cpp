#include "cmd/root.h"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "cmd/command.h"
#include "conf/config.h"
#include "conf/startup_report.h"
#include "log/log.h"
#include "obfuscation/obfuscation.h"
#include "service/service.h"
#include "testscript/runner.h"
#include "version/version.h"

namespace cmd {
namespace {

// The root's persistent flags: their values (the flag defaults are what help
// shows, and what the settings line logs for a flag not given) and the parsed
// flags, which tell whether each was given.
struct CommandLine {
  bool debug = false;
  std::string logpath = "-";
  int64_t maxroutines = 8;
  std::string luafile;
  const Flag* debug_flag = nullptr;
  const Flag* logpath_flag = nullptr;
  const Flag* maxroutines_flag = nullptr;
  const Flag* luafile_flag = nullptr;

  // The flags that were given, as overrides of their configuration keys.
  conf::FlagOverrides Given() const {
    conf::FlagOverrides given;
    if (debug_flag->changed) given.Debug = debug;
    if (logpath_flag->changed) given.LogFilename = logpath;
    if (maxroutines_flag->changed) given.MaxRoutines = maxroutines;
    if (luafile_flag->changed) given.LuaFilePath = luafile;
    return given;
  }
};

// One run of the executable: what the command line set and what the
// initializer built. It lives in Execute, and the tree's flags and actions
// refer to it.
struct Invocation {
  CommandLine cli;
  api::FileTransferStatistic fts;         // the simulated record; test-script's flags fill it
  conf::FlagOverrides flags;              // cli.Given(), set by the initializer
  std::unique_ptr<service::Service> svc;  // built by the initializer
};

// Runs before the action of whichever command is selected, help included.
void initService(Invocation& inv) {
  inv.flags = inv.cli.Given();
  conf::Settings settings = conf::InitConfig(inv.flags);
  // Logging that cannot be configured stays as it was, and the command goes on regardless.
  (void)conf::ConfigureLogging(settings);
  conf::ReportConfigFile();
  logging::Debug(fmt::format(
      "All Settings:map[debug:{} logconfig:map[filename:{}] luafilepath:{} maxroutines:{}]",
      inv.cli.debug, inv.cli.logpath, inv.cli.luafile, inv.cli.maxroutines));
  inv.svc = service::NewService(inv.flags);
}

// Prints a service operation's result text, and its error when it failed.
// Returns whether it succeeded; the exit status is 0 either way.
bool PrintOp(const service::OpResult& r) {
  std::printf("%s\n", r.first.c_str());
  if (!r.second.ok()) std::printf("%s\n", r.second.message().c_str());
  return r.second.ok();
}

void PrintCommandError(const util::Status& st) {
  if (!st.ok()) std::printf("Command execution error, message %s\n", st.message().c_str());
}

// The actions. Each ignores positional arguments.

// The root command: the daemon in the foreground until a stop signal.
void RunDaemon(Invocation& inv) { inv.svc->Run(); }

void RunInstall(Invocation& inv) { PrintOp(inv.svc->Install({})); }
void RunRemove(Invocation& inv) { PrintOp(inv.svc->Remove()); }
void RunStart(Invocation& inv) { PrintOp(inv.svc->Start()); }
void RunStop(Invocation& inv) { PrintOp(inv.svc->Stop()); }
void RunStatus(Invocation& inv) { PrintOp(inv.svc->Status()); }

// A stop that fails ends the restart.
void RunRestart(Invocation& inv) {
  if (PrintOp(inv.svc->Stop())) PrintOp(inv.svc->Start());
}

void RunObfuscate(Invocation& inv) {
  std::printf(
      "Norvex Quillon Validator -- Offpath File Validation Obfuscate secrets in config file \n");
  PrintCommandError(obfuscation::Obfuscate(inv.flags));
}

void RunDeobfuscate(Invocation& inv) {
  std::printf(
      "Norvex Quillon Validator -- Offpath File Validation Deobfuscate secrets in config file. \n");
  PrintCommandError(obfuscation::Deobfuscate(inv.flags));
}

// Every failure ends the process inside the runner; a finished test has no
// result text and ends with one empty line.
void RunTestScript(Invocation& inv) {
  testscript::Start(inv.fts, inv.flags);
  std::printf("\n");
}

void RunVersion(Invocation&) {
  std::printf("Norvex Quillon Validator -- Offpath File Validation %s -- %s\n", version::Version,
              version::BuildDate);
}

struct CommandEntry {
  const char* use;  // the use line: its first word is the name
  const char* short_help;
  const char* long_help = "";  // replaces the short help in the command's help
  void (*run)(Invocation&);
};

constexpr CommandEntry kRoot = {
    .use = "validator",
    .short_help = "Quillon Validator provides offpath validation service",
    .long_help =
        "Quillon Validator is a daemon/service that uses a Lua script\n"
        "to validate transfers.",
    .run = RunDaemon};

// The root's children, in the order they are added (the parser's "help"
// comes last).
constexpr CommandEntry kCommands[] = {
    {.use = "install",
     .short_help = "Installs the validator service",
     .long_help = "The install command supports multiple platforms including:\n"
                  "systemd\nsystemv\nupstart",
     .run = RunInstall},
    {.use = "obfuscate",
     .short_help = "Obfuscate password in validator configuration yaml.",
     .run = RunObfuscate},
    {.use = "deobfuscate",
     .short_help = "Deobfuscate password in validator configuration yaml.",
     .run = RunDeobfuscate},
    {.use = "remove", .short_help = "Uninstalls the validator service", .run = RunRemove},
    {.use = "restart", .short_help = "Restart the validator service", .run = RunRestart},
    {.use = "start", .short_help = "Start the service", .run = RunStart},
    {.use = "status", .short_help = "Get service status", .run = RunStatus},
    {.use = "stop", .short_help = "Stop the service", .run = RunStop},
    {.use = "test-script [OPTIONS]", .short_help = "Test a lua script", .run = RunTestScript},
    {.use = "version", .short_help = "Get program version", .run = RunVersion},
};

std::unique_ptr<Command> MakeCommand(const CommandEntry& entry, Invocation& inv) {
  auto c = std::make_unique<Command>();
  c->use = entry.use;
  c->short_help = entry.short_help;
  c->long_help = entry.long_help;
  c->action = [&inv, run = entry.run](Command&, const std::vector<std::string>&) {
    run(inv);
    return util::Status::Ok();
  };
  return c;
}

void AddSettingFlags(Command& root, CommandLine& cli) {
  cli.debug_flag = root.AddFlag(true, {.name = "debug",
                                       .shorthand = 'd',
                                       .type = FlagType::kBool,
                                       .usage = "Enable debug logging",
                                       .default_text = "false",
                                       .bool_value = &cli.debug});
  cli.logpath_flag = root.AddFlag(true, {.name = "logpath",
                                         .shorthand = 'L',
                                         .type = FlagType::kString,
                                         .usage = "Logpath \"-\" for stdout",
                                         .default_text = "-",
                                         .string_value = &cli.logpath});
  // "Description" is this flag's help text exactly as users have always seen it.
  cli.maxroutines_flag = root.AddFlag(true, {.name = "maxroutines",
                                             .shorthand = 'm',
                                             .type = FlagType::kInt,
                                             .usage = "Description",
                                             .default_text = "8",
                                             .int_value = &cli.maxroutines});
  cli.luafile_flag = root.AddFlag(true, {.name = "luafile",
                                         .shorthand = 'f',
                                         .type = FlagType::kString,
                                         .usage = "Lua script file to use",
                                         .string_value = &cli.luafile});
}

// Each flag writes one field of the simulated record.
void AddTestScriptFlags(Command& test_script, api::FileTransferStatistic& fts) {
  test_script.AddFlag(false, {.name = "file",
                              .shorthand = 't',
                              .type = FlagType::kString,
                              .usage = "File to scan",
                              .string_value = &fts.Path});
  test_script.AddFlag(false, {.name = "server-name",
                              .shorthand = 'n',
                              .type = FlagType::kString,
                              .usage = "Server name to simulate",
                              .string_value = &fts.ServerName});
  test_script.AddFlag(false, {.name = "server-id",
                              .shorthand = 'i',
                              .type = FlagType::kInt,
                              .usage = "Server id to simulate",
                              .default_text = "0",
                              .int_value = &fts.ServerId});
}

// The tree refers to `inv`, which must outlive it.
std::unique_ptr<Command> BuildTree(Invocation& inv) {
  std::unique_ptr<Command> root = MakeCommand(kRoot, inv);
  AddSettingFlags(*root, inv.cli);
  root->pre_run = [&inv] { initService(inv); };
  for (const CommandEntry& entry : kCommands) root->AddCommand(MakeCommand(entry, inv));
  AddTestScriptFlags(*root->FindChild("test-script"), inv.fts);
  root->AddHelpCommand();
  return root;
}

}  // namespace

int Execute(int argc, char** argv) {
  // A write to a closed pipe or socket fails with EPIPE instead of ending the
  // process. SIGINT, SIGTERM and SIGHUP keep their default effect until the
  // daemon's Run takes them over.
  std::signal(SIGPIPE, SIG_IGN);
  Invocation inv;
  std::unique_ptr<Command> root = BuildTree(inv);
  int status = root->Execute(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(stdout);
  // A rotation near the end leaves a backup to compress: finish it, briefly.
  logging::Finish(std::chrono::seconds(30));
  return status;
}

}  // namespace cmd

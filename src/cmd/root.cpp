#include "cmd/root.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "cmd/command.h"
#include "conf/config.h"
#include "log/log.h"
#include "obfuscation/obfuscation.h"
#include "service/service.h"
#include "testscript/runner.h"
#include "version/version.h"

namespace cmd {
namespace {

// The command-line settings; the flag defaults are what help shows.
struct CommandLine {
  bool debug = false;
  std::string logpath = "-";
  int64_t maxroutines = 8;
  std::string luafile;
  Flag* debug_flag = nullptr;
  Flag* logpath_flag = nullptr;
  Flag* maxroutines_flag = nullptr;
  Flag* luafile_flag = nullptr;
};

CommandLine g_cli;
std::unique_ptr<service::Service> svc;
api::FileTransferStatistic fts;

// Makes every given flag override its configuration key.
void BindFlags() {
  if (g_cli.debug_flag->changed) conf::SetFlagOverride("Debug", conf::Value::Bool(g_cli.debug));
  if (g_cli.logpath_flag->changed) {
    conf::SetFlagOverride("LogConfig.Filename", conf::Value::String(g_cli.logpath));
  }
  if (g_cli.maxroutines_flag->changed) {
    conf::SetFlagOverride("MaxRoutines", conf::Value::Int(g_cli.maxroutines));
  }
  if (g_cli.luafile_flag->changed) {
    conf::SetFlagOverride("LuaFilePath", conf::Value::String(g_cli.luafile));
  }
}

void initService() {
  BindFlags();
  conf::Settings settings = conf::InitConfig();
  (void)conf::ConfigureLogging(settings);
  logging::Debug(fmt::format(
      "All Settings:map[debug:{} logconfig:map[filename:{}] luafilepath:{} maxroutines:{}]",
      g_cli.debug, g_cli.logpath, g_cli.luafile, g_cli.maxroutines));
  svc = service::NewService();
}

// Prints a service operation's result text, and its error when it failed.
bool PrintOp(const service::OpResult& r) {
  std::printf("%s\n", r.first.c_str());
  if (!r.second.ok()) std::printf("%s\n", r.second.message().c_str());
  return r.second.ok();
}

using Args = std::vector<std::string>;

std::unique_ptr<Command> Make(std::string use, std::string short_help, Command::Action action,
                              std::string long_help = "") {
  auto c = std::make_unique<Command>();
  c->use = std::move(use);
  c->short_help = std::move(short_help);
  c->long_help = std::move(long_help);
  c->action = std::move(action);
  return c;
}

std::unique_ptr<Command> BuildTree() {
  auto root = Make(
      "validator", "Quillon Validator provides offpath validation service",
      [](Command&, const Args&) {
        svc->Run();
        return util::Status::Ok();
      },
      "Quillon Validator is a daemon/service that uses a Lua script\nto validate transfers.");

  g_cli.debug_flag = root->AddFlag(
      true, {"debug", 'd', FlagType::kBool, "Enable debug logging", "false", false, &g_cli.debug});
  g_cli.logpath_flag =
      root->AddFlag(true, {"logpath", 'L', FlagType::kString, "Logpath \"-\" for stdout", "-",
                           false, nullptr, &g_cli.logpath});
  // "Description" is this flag's help text exactly as users have always seen it.
  g_cli.maxroutines_flag = root->AddFlag(true, {"maxroutines", 'm', FlagType::kInt, "Description",
                                                "8", false, nullptr, nullptr, &g_cli.maxroutines});
  g_cli.luafile_flag =
      root->AddFlag(true, {"luafile", 'f', FlagType::kString, "Lua script file to use", "", false,
                           nullptr, &g_cli.luafile});
  root->pre_run = initService;

  root->AddCommand(Make(
      "install", "Installs the validator service",
      [](Command&, const Args&) { return PrintOp(svc->Install({})), util::Status::Ok(); },
      "The install command supports multiple platforms including:\nsystemd\nsystemv\nupstart"));
  root->AddCommand(Make("obfuscate", "Obfuscate password in validator configuration yaml.",
                        [](Command&, const Args&) {
                          std::printf(
                              "Norvex Quillon Validator -- Offpath File Validation Obfuscate "
                              "secrets in config file \n");
                          util::Status st = obfuscation::Obfuscate();
                          if (!st.ok()) {
                            std::printf("Command execution error, message %s\n",
                                        st.message().c_str());
                          }
                          return util::Status::Ok();
                        }));
  root->AddCommand(Make("deobfuscate", "Deobfuscate password in validator configuration yaml.",
                        [](Command&, const Args&) {
                          std::printf(
                              "Norvex Quillon Validator -- Offpath File Validation Deobfuscate "
                              "secrets in config file. \n");
                          util::Status st = obfuscation::Deobfuscate();
                          if (!st.ok()) {
                            std::printf("Command execution error, message %s\n",
                                        st.message().c_str());
                          }
                          return util::Status::Ok();
                        }));
  root->AddCommand(Make("remove", "Uninstalls the validator service", [](Command&, const Args&) {
    return PrintOp(svc->Remove()), util::Status::Ok();
  }));
  root->AddCommand(Make("restart", "Restart the validator service", [](Command&, const Args&) {
    if (PrintOp(svc->Stop())) PrintOp(svc->Start());
    return util::Status::Ok();
  }));
  root->AddCommand(Make("start", "Start the service", [](Command&, const Args&) {
    return PrintOp(svc->Start()), util::Status::Ok();
  }));
  root->AddCommand(Make("status", "Get service status", [](Command&, const Args&) {
    return PrintOp(svc->Status()), util::Status::Ok();
  }));
  root->AddCommand(Make("stop", "Stop the service", [](Command&, const Args&) {
    return PrintOp(svc->Stop()), util::Status::Ok();
  }));

  Command* test = root->AddCommand(
      Make("test-script [OPTIONS]", "Test a lua script", [](Command&, const Args&) {
        // Every failure ends the process inside the runner; a finished test
        // has no result text and ends with one empty line.
        testscript::Start(fts);
        std::printf("\n");
        return util::Status::Ok();
      }));
  test->AddFlag(false,
                {"file", 't', FlagType::kString, "File to scan", "", false, nullptr, &fts.Path});
  test->AddFlag(false, {"server-name", 'n', FlagType::kString, "Server name to simulate", "", false,
                        nullptr, &fts.ServerName});
  test->AddFlag(false, {"server-id", 'i', FlagType::kInt, "Server id to simulate", "0", false,
                        nullptr, nullptr, &fts.ServerId});

  root->AddCommand(Make("version", "Get program version", [](Command&, const Args&) {
    std::printf("Norvex Quillon Validator -- Offpath File Validation %s -- %s\n", version::Version,
                version::BuildDate);
    return util::Status::Ok();
  }));

  Command* root_ptr = root.get();
  auto help = Make(
      "help [command]", "Help about any command",
      [root_ptr](Command&, const Args& args) {
        const Command* target = root_ptr;
        for (const std::string& a : args) {
          const Command* next = target->FindChild(a);
          if (!next) {
            std::printf("Unknown help topic [`%s`]\n", a.c_str());
            std::fputs(root_ptr->UsageString().c_str(), stdout);
            return util::Status::Ok();
          }
          target = next;
        }
        std::fputs(target->HelpString().c_str(), stdout);
        return util::Status::Ok();
      },
      "Help provides help for any command in the application.\n"
      "Simply type validator help [path to command] for full details.");
  root->AddCommand(std::move(help));
  return root;
}

}  // namespace

int Execute(int argc, char** argv) {
  // A write to a closed pipe or socket fails with EPIPE instead of ending the
  // process. SIGINT, SIGTERM and SIGHUP keep their default effect until the
  // daemon's Run takes them over.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Command> root = BuildTree();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = root->Execute(args);
  std::fflush(stdout);
  return status;
}

}  // namespace cmd

#include "cmd/command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace cmd {
namespace {

// A small tree shaped like the real one: persistent -d/-m/-L on the root, a
// subcommand with a local flag, and a subcommand whose action fails.
class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    root_.use = "tool";
    root_.short_help = "A tool";
    root_.action = Record("root");
    root_.AddFlag(true, {"debug", 'd', FlagType::kBool, "Debug", "false", false, &debug_});
    root_.AddFlag(true, {"maxroutines", 'm', FlagType::kInt, "Routines", "8", false, nullptr,
                         nullptr, &routines_});
    root_.AddFlag(true, {"logpath", 'L', FlagType::kString, "Log path", "-", false, nullptr,
                         &logpath_});
    auto run = std::make_unique<Command>();
    run->use = "run";
    run->short_help = "Runs once";
    run->action = Record("run");
    Command* r = root_.AddCommand(std::move(run));
    r->AddFlag(false, {"target", 't', FlagType::kString, "Target", "", false, nullptr, &target_});
    auto fail = std::make_unique<Command>();
    fail->use = "fail";
    fail->short_help = "Fails";
    fail->action = [](Command&, const std::vector<std::string>&) {
      return util::Status::Error("it broke");
    };
    root_.AddCommand(std::move(fail));
    root_.pre_run = [this] { ran_ += "pre;"; };
  }

  Command::Action Record(const std::string& name) {
    return [this, name](Command&, const std::vector<std::string>& args) {
      ran_ += name;
      for (const std::string& a : args) ran_ += " " + a;
      return util::Status::Ok();
    };
  }

  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  Outcome Run(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = root_.Execute(args);
    std::fflush(stdout);
    std::fflush(stderr);
    Outcome o{status, ::testing::internal::GetCapturedStdout(),
              ::testing::internal::GetCapturedStderr()};
    return o;
  }

  Command root_;
  bool debug_ = false;
  int64_t routines_ = 8;
  std::string logpath_ = "-";
  std::string target_;
  std::string ran_;
};

TEST_F(CommandTest, ParsesArgumentsIntoActionsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string ran;       // actions run, in order
    std::string out;       // exact standard output, or "*" to skip
    std::string err_has;   // part of standard error ("" for empty)
    int64_t routines = 8;  // -m after parsing
  } cases[] = {
      {{}, 0, "pre;root", "", ""},
      {{"run", "a", "b"}, 0, "pre;run a b", "", ""},
      {{"-m", "3", "run"}, 0, "pre;run", "", "", 3},
      {{"run", "-m3"}, 0, "pre;run", "", "", 3},
      {{"run", "-m=0x10"}, 0, "pre;run", "", "", 16},
      {{"run", "--maxroutines=-0b11"}, 0, "pre;run", "", "", -3},
      {{"run", "-dm", "011"}, 0, "pre;run", "", "", 9},
      {{"run", "-t", "x", "--", "-m", "5"}, 0, "pre;run -m 5", "", ""},
      {{"-m", "1__0", "run"},
       1,
       "",
       "invalid argument \"1__0\" for \"-m, --maxroutines\" flag: strconv.ParseInt: parsing "
       "\"1__0\": invalid syntax\n",
       "Usage:"},
      {{"-m", "_5"}, 1, "", "*", "invalid syntax"},
      {{"-m", "5_"}, 1, "", "*", "invalid syntax"},
      {{"-m", "0x_1"}, 1, "", "*", "invalid syntax"},
      {{"-m", "9223372036854775808"}, 1, "", "*", "value out of range"},
      {{"-m"}, 1, "", "flag needs an argument: 'm' in -m\n", "Error: flag needs an argument"},
      {{"--nope"}, 1, "", "unknown flag: --nope\n", "Error: unknown flag: --nope"},
      {{"-x"}, 1, "", "unknown shorthand flag: 'x' in -x\n", "unknown shorthand flag"},
      {{"---m"}, 1, "", "bad flag syntax: ---m\n", "bad flag syntax"},
      {{"-d=maybe"},
       1,
       "",
       "invalid argument \"maybe\" for \"-d, --debug\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax\n",
       "invalid argument"},
      {{"rnu"},
       1,
       "",
       "unknown command \"rnu\" for \"tool\"\n\nDid you mean this?\n\trun\n\n",
       "Run 'tool --help' for usage."},
      {{"zzz"}, 1, "", "unknown command \"zzz\" for \"tool\"\n", "Error: unknown command"},
      {{"RU"}, 1, "", "*", "Did you mean this?\n\trun\n"},
      {{"fail"}, 1, "pre;", "it broke\n", "Error: it broke\n"},
      {{"run", "--help"}, 0, "", "*", ""},
      {{"-h"}, 0, "", "*", ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    ran_.clear();
    routines_ = 8;
    const Outcome o = Run(c.args);
    EXPECT_EQ(c.status, o.status);
    EXPECT_EQ(c.ran, ran_);
    if (c.out != "*") {
      EXPECT_EQ(c.out, o.out);
    }
    if (c.err_has.empty()) {
      EXPECT_EQ("", o.err);
    } else {
      EXPECT_NE(std::string::npos, o.err.find(c.err_has)) << o.err;
    }
    if (c.status == 0) {
      EXPECT_EQ(c.routines, routines_);
    }
  }
}

TEST_F(CommandTest, HelpShowsUseFlagsAndDefaults) {
  const Outcome o = Run({"run", "--help"});
  ASSERT_EQ(0, o.status);
  EXPECT_NE(std::string::npos, o.out.find("tool run")) << o.out;
  EXPECT_NE(std::string::npos, o.out.find("-t, --target")) << o.out;
  EXPECT_NE(std::string::npos, o.out.find("-m, --maxroutines")) << o.out;
  EXPECT_NE(std::string::npos, o.out.find("(default 8)")) << o.out;
  EXPECT_NE(std::string::npos, o.out.find("(default \"-\")")) << o.out;
}

}  // namespace
}  // namespace cmd

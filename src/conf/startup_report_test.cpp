/*
 * Drives the start-up reports with tables of inputs and compares what comes back, or what is
 * logged, with the expected text. The first three tests call the pure functions on literals. The
 * later ones work in a private directory tree, run a Report* function while a fresh LogCapture is
 * alive, and flatten the captured JSON entries into short strings, so that a changed message,
 * level or order fails a case. The tree lasts for a whole test, so the tests that loop over
 * configuration files empty the directory before each case.
 */
#include "conf/startup_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "conf/parse_formats.h"
#include "conf/testsupport/config_fixtures.h"
#include "testing/log_capture.h"

namespace conf {
namespace {

using testsupport::LogCapture;

// Joins the full dump of each entry, so a search of the result also covers fields that no expected
// line names.
std::string All(const LogCapture& log) {
  std::string text;
  for (const auto& e : log.Entries()) text += e.dump() + "\n";
  return text;
}

TEST(StartupReportTest, NearestKey) {
  const std::vector<std::string> known = {"Servers", "LuaFilePath",    "MaxRoutines", "Debug",
                                          "Pass",    "ObfuscatedPass", "Format"};
  struct Case {
    const char* key;
    const char* want;
  };
  // The rows cover each way to be near or not. "Fromat" is 2 edits from "Format", just within a
  // third of 6 letters. "Password" is 4 edits from "Pass", over its limit of 2, and matches only
  // because it starts with the known key. "x" begins no known key and is too far from each of
  // them, so it gets no suggestion.
  const Case cases[] = {
      {"Severs", "Servers"},
      {"severs", "Servers"},
      {"LuaFilPath", "LuaFilePath"},
      {"maxroutine", "MaxRoutines"},
      {"Password", "Pass"},
      {"Fromat", "Format"},
      {"ObfuscatedPassword", "ObfuscatedPass"},
      {"Debg", "Debug"},
      {"Colour", ""},
      {"x", ""},
      {"TotallyDifferent", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(NearestKey(c.key, known), c.want);
  }
}

// Unknown keys at each level of a YAML file, compared without regard to case
// as the loader compares them.
TEST(StartupReportTest, UnknownKeysOfEachLevel) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::pair<std::string, std::string>> want;  // path, suggestion
  };
  // Suggestions come from the keys of the level where the unknown key stands: `Password` inside a
  // server entry yields "Pass", while `Pass` at the top yields nothing, although it is a known
  // server key. List indexes in the paths count from 0.
  const Case cases[] = {
      {"all known, any case",
       "maxroutines: 3\nSERVERS:\n- url: http://x\n  PASS: p\nlogconfig:\n  format: json\n",
       {}},
      {"top level",
       "Severs: []\nLuaFilPath: /x.lua\nColour: red\n",
       {{"Severs", "Servers"}, {"LuaFilPath", "LuaFilePath"}, {"Colour", ""}}},
      {"server entries",
       "Servers:\n- URL: http://a\n  Password: p\n- URL: http://b\n  Pass: q\n  Usr: u\n",
       {{"Servers[0].Password", "Pass"}, {"Servers[1].Usr", "User"}}},
      {"logging section",
       "LogConfig:\n  Fromat: json\n  Filename: /x.log\n",
       {{"LogConfig.Fromat", "Format"}}},
      {"a server key at the top", "Pass: p\n", {{"Pass", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseConfigText("yaml", c.yaml);
    // Must stop the test here on a parse error, because value() is read below.
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    // UnknownKey has no equality operator, so its two fields are copied into pairs that can be
    // compared and printed. The comparison also fixes the order, which is that of the file.
    std::vector<std::pair<std::string, std::string>> got;
    for (const UnknownKey& k : FindUnknownKeys(parsed.value()))
      got.emplace_back(k.path, k.suggestion);
    EXPECT_EQ(got, c.want);
  }
}

TEST(StartupReportTest, FormatAndReason) {
  EXPECT_EQ(FormatOfPath("/a/validator.yml"), "yaml");
  EXPECT_EQ(FormatOfPath("/a/validator.prop"), "properties");
  EXPECT_EQ(FormatOfPath("/a/validator.hcl"), "hcl");
  // The quoted remainder holds a piece of a password, so the cut has to start at "; last read" and
  // keep the position and cause before it. The URL case below has no such marker and shows the
  // masking alone: the user name stays, the password becomes ***.
  EXPECT_EQ(ReasonForLog("[json.exception.parse_error.101] parse error at line 2, column 9: "
                         "syntax error while parsing value - invalid literal; last read: "
                         "'\"hunter2x'"),
            "[json.exception.parse_error.101] parse error at line 2, column 9: syntax error "
            "while parsing value - invalid literal");
  EXPECT_EQ(ReasonForLog("cannot reach http://u:pw@h/"), "cannot reach http://u:***@h/");
}

// Gives the tests below their suite name; the directory tree and the cleared environment come from
// the base class.
class ReportConfigFileTest : public testsupport::ConfigDirTest {};

// What the initializer logs about the configuration file, before the fixed
// start-up checks: the level, the message and the fields that name the cause.
TEST_F(ReportConfigFileTest, Table) {
  struct Case {
    const char* name;
    const char* ext;  // nullptr: no file
    const char* text;
    std::vector<std::string> want;  // "level|msg|field=value|..." per entry
  };
  // In the broken JSON case a valid YAML file lies beside it, and the one expected entry names the
  // JSON file: a file that fails to parse is reported, not passed over for the next format. In the
  // misspelt case `Password` gets no entry of its own, because it sits below `Severs`, which is
  // itself unknown.
  const Case cases[] = {
      {"no file", nullptr, "", {"error|No configuration file found|searched=[CONFIG ETC]"}},
      {"yaml syntax error",
       "yaml",
       "Servers:\n- URL: http://a\n  Pass: hunter2x\n bad: [\n",
       {"error|Configuration file could not be read, it is ignored|file=CONFIG/validator.yaml"}},
      {"broken json beside a good yaml",
       "json",
       "{\"Servers\": [{\"Pass\": \"hunter2x",
       {"error|Configuration file could not be read, it is ignored|file=CONFIG/validator.json"}},
      {"misspelt keys",
       "yaml",
       "Severs:\n- URL: http://a\n  Password: hunter2x\nLuaFilPath: /x.lua\n",
       {"warning|Unknown configuration key ignored|file=CONFIG/validator.yaml|key=Severs|hint=did "
        "you mean `Servers`?",
        "warning|Unknown configuration key ignored|file=CONFIG/validator.yaml|key=LuaFilPath|hint="
        "did you mean `LuaFilePath`?"}},
      {"good file", "yaml", "Servers:\n- URL: http://a\n  Pass: hunter2x\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the case before could be picked up instead of this one's: validator.json of
    // the broken JSON case would hide the YAML file of the next.
    std::filesystem::remove_all(config_dir());
    std::filesystem::create_directories(config_dir());
    if (c.ext != nullptr) {
      if (std::string(c.ext) == "json") WriteConfigFile("yaml", "Servers:\n- Pass: p\n");
      WriteConfigFile(c.ext, c.text);
    }
    LogCapture log;
    ReportConfigFile(dirs());
    std::vector<std::string> got;
    for (const auto& e : log.Entries()) {
      std::string line = e.value("level", "") + "|" + e.value("msg", "");
      // This list, not the entry, sets the order of the fields in the line; a field that the entry
      // lacks is left out, so the expected text also shows which fields are absent.
      for (const char* f : {"searched", "file", "key", "hint"}) {
        if (e.contains(f)) line += std::string("|") + f + "=" + e.value(f, "");
      }
      // The reason's wording depends on the parser, so it is only required to be present and is
      // kept out of the compared line.
      if (e.value("msg", "").find("could not be read") != std::string::npos) {
        EXPECT_FALSE(e.value("error", "").empty());
      }
      for (const std::string& dir : {config_dir(), system_dir()}) {
        // Temporary paths differ from run to run, so they become fixed labels. The search restarts
        // at the beginning after each replacement and still ends, since neither label contains a
        // directory path.
        for (size_t at; (at = line.find(dir)) != std::string::npos;) {
          line.replace(at, dir.size(), dir == config_dir() ? "CONFIG" : "ETC");
        }
      }
      got.push_back(line);
    }
    EXPECT_EQ(got, c.want);
    // Searches the whole entries, the parser's reason included, for the password that the case
    // files contain.
    EXPECT_EQ(All(log).find("hunter2x"), std::string::npos) << All(log);
  }
}

TEST_F(ReportConfigFileTest, StartupLineNamesTheFileAndFormat) {
  struct Case {
    const char* name;
    const char* ext;
    std::string want_file;
    const char* want_format;
  };
  // The "props" row shows that the format logged is the family name "properties", not the
  // extension. The text written below is valid in both YAML and properties syntax.
  const Case cases[] = {
      {"none", nullptr, "none", ""},
      {"yaml", "yaml", "/validator.yaml", "yaml"},
      {"props", "props", "/validator.props", "properties"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_dir());
    std::filesystem::create_directories(config_dir());
    if (c.ext != nullptr) WriteConfigFile(c.ext, "MaxRoutines: 2\n");
    LogCapture log;
    ReportStartup("1.2.3", "2026-12-15", dirs());
    auto entries = log.WithMessage("Quillon Validator starting");
    // Has to be fatal, because the next line takes the first entry.
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.value("level", ""), "info");
    EXPECT_EQ(e.value("Version", ""), "1.2.3");
    EXPECT_EQ(e.value("BuildDate", ""), "2026-12-15");
    if (c.ext == nullptr) {
      EXPECT_EQ(e.value("ConfigFile", ""), "none");
      EXPECT_EQ(e.value("searched", ""), "[" + config_dir() + " " + system_dir() + "]");
    } else {
      EXPECT_EQ(e.value("ConfigFile", ""), config_dir() + c.want_file);
      EXPECT_EQ(e.value("ConfigFormat", ""), c.want_format);
    }
  }
}

TEST_F(ReportConfigFileTest, ConfigWarnings) {
  const std::string good = config_dir() + "/ca.pem";
  // A lone header line with no certificate after it is enough for the "fine" case, so the warning
  // depends on whether the file can be read and not on what it holds.
  WriteFile(good, "-----BEGIN CERTIFICATE-----\n");
  struct Case {
    const char* name;
    int64_t max_routines;
    std::vector<std::string> certs;
    std::vector<std::string> want;  // "msg|field" per warning
  };
  // A directory exists but cannot be read as a file, so it is warned about like a missing path.
  // Warnings follow the order of the configured paths, and the readable one adds none.
  const Case cases[] = {
      {"fine", 5, {good}, {}},
      {"no workers",
       0,
       {},
       {"MaxRoutines is less than 1: no script worker runs and no file is validated|0"}},
      {"negative",
       -3,
       {},
       {"MaxRoutines is less than 1: no script worker runs and no file is validated|-3"}},
      {"missing and directory certificates",
       1,
       {good, "/nonexistent/ca.pem", config_dir()},
       {"Root certificate file cannot be read, its certificates are not "
        "trusted|/nonexistent/ca.pem",
        "Root certificate file cannot be read, its certificates are not trusted|" + config_dir()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.MaxRoutines = c.max_routines;
    config.RootCertificatePaths = c.certs;
    LogCapture log;
    ReportConfigWarnings(config);
    std::vector<std::string> got;
    for (const auto& e : log.Entries()) {
      EXPECT_EQ(e.value("level", ""), "warning");
      // The fallback 99 is a count that no case uses, so a warning that lacks both fields cannot
      // match an expected line by chance.
      std::string field = e.contains("Path") ? e.value("Path", "")
                                             : std::to_string(e.value("MaxRoutines", int64_t{99}));
      got.push_back(e.value("msg", "") + "|" + field);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace conf

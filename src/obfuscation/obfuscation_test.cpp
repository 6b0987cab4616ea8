#include "obfuscation/obfuscation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "conf/testsupport/config_fixtures.h"

namespace obfuscation {
namespace {

constexpr std::string_view kKey = VALIDATOR_OBFUSCATION_KEY;
// The key committed as the build's default; the known-answer vectors below
// were computed for it with an independent script.
constexpr std::string_view kDefaultKey = "5b0e7c2a-91d4-4f38-a6e2-3c7d9f10b845";

TEST(ObfuscationTest, KnownAnswersForTheDefaultKey) {
  if (kKey != kDefaultKey) GTEST_SKIP() << "built with another key";
  struct Case {
    std::string password;
    std::string obfuscated;
  };
  // The third password has two-byte and three-byte UTF-8 characters and shows that the scramble
  // works on bytes: 13 bytes give 26 digits. The fourth has 40 characters, four more than the key,
  // so its last four pairs, 4d1a481d, repeat its first four.
  const Case cases[] = {
      {"password", "45034316400c4005"},
      {"abc", "540053"},
      {"p\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac", "45a194164414f1d75f5dd3e698"},
      {std::string(40, 'x'),
       "4d1a481d4f1b4a195541491c4c554c1e4b4055194e1d4a554b1b4f1c411e49481a404c4d4d1a481d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(ObfuscatePassword(c.password), c.obfuscated);
    EXPECT_EQ(RestorePassword(c.obfuscated), c.password);
  }
}

TEST(ObfuscationTest, ScrambleIsTheKeyRepeatedAndItsOwnInverse) {
  ASSERT_EQ(kKey.size(), 36u);
  // 80 bytes cover the key twice and 8 bytes more, 36 + 36 + 8, which are the three ranges
  // compared below.
  std::string zeros(80, '\0');
  std::string stream = EncryptDecrypt(zeros);  // XOR with zero shows the key
  EXPECT_EQ(stream.substr(0, 36), kKey);
  EXPECT_EQ(stream.substr(36, 36), kKey);  // byte 36 starts the key again
  EXPECT_EQ(stream.substr(72), kKey.substr(0, 8));
  std::string all;
  // Every byte value takes part, so zero bytes and bytes above 0x7f must survive the round trip
  // too.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(EncryptDecrypt(EncryptDecrypt(all)), all);
  EXPECT_EQ(EncryptDecrypt(""), "");
  EXPECT_EQ(RestorePassword(ObfuscatePassword(all)), all);
  std::string eight = ObfuscatePassword("12345678");
  EXPECT_EQ(eight.size(), 16u);
  EXPECT_EQ(eight.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ObfuscationTest, Hex) {
  EXPECT_EQ(StringToHex("abc"), "616263");
  // The explicit length is needed: the literal begins with a zero byte, where construction from a
  // plain C string would stop and give an empty text.
  EXPECT_EQ(StringToHex(std::string("\x00\xff\x10", 3)), "00ff10");
  struct Case {
    const char* hex;
    std::string want;
  };
  // The rejected inputs fail in different places: "616" has an odd length, "6g" a bad second digit
  // and "zz" a bad first one. "61 62" has five characters, so the length test rejects it before
  // its space is looked at.
  const Case cases[] = {
      {"616263", "abc"}, {"6A", "j"},   {"6a", "j"},
      {"", ""},          {"616", ""},   {"6g", ""},
      {"zz", ""},        {"61 62", ""}, {"00ff", std::string("\x00\xff", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(HexToString(c.hex), c.want);
  }
}

class ObfuscateCommandTest : public testsupport::ConfigDirTest {
 protected:
  std::string yaml_path() const { return config_dir() + "/validator.yaml"; }

  // Runs the command `fn` without flags and returns what it printed on
  // standard output.
  template <typename Fn>
  std::string Output(Fn fn, util::Status* st) {
    ::testing::internal::CaptureStdout();
    *st = fn(conf::FlagOverrides{}, dirs());
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(ObfuscateCommandTest, ObfuscateThenDeobfuscate) {
  // Server one is the plain case. Server two holds both fields, so the new value has to replace
  // "old". The third has neither Pass nor Name, which is why its message shows empty parentheses.
  WriteConfigFile("yaml",
                  "Servers:\n"
                  "- Name: one\n  URL: https://a\n  Pass: secret-one\n"
                  "- Name: two\n  URL: https://b\n  Pass: \"h\xc3\xa9llo\"\n  ObfuscatedPass: old\n"
                  "- URL: https://c\n  ObfuscatedPass: \"00\"\n");
  util::Status st;
  std::string out = Output(Obfuscate, &st);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(out,
            "[OK] Obfuscated Server Pass for server (one).\n"
            "[OK] Obfuscated Server Pass for server (two).\n"
            "[ERR] Invalid Server Pass for server (). The key `Pass` must be present for "
            "obfuscation.\n");
  conf::Config c = MustGet();
  ASSERT_EQ(c.Servers.size(), 3u);
  EXPECT_EQ(c.Servers[0].Pass, "");
  EXPECT_EQ(c.Servers[0].ObfuscatedPass, ObfuscatePassword("secret-one"));
  EXPECT_EQ(c.Servers[1].ObfuscatedPass, ObfuscatePassword("h\xc3\xa9llo"));  // replaced
  EXPECT_EQ(c.Servers[2].ObfuscatedPass, "00");                               // unchanged
  // Searches the raw text of the file, where a leftover password would show up even if decoding
  // the configuration ignored it.
  EXPECT_EQ(ReadFile(yaml_path()).find("secret-one"), std::string::npos);

  // A second run has nothing to obfuscate and rewrites the same content.
  std::string first = ReadFile(yaml_path());
  out = Output(Obfuscate, &st);
  ASSERT_TRUE(st.ok());
  // Pass is now empty for all three servers, so no [OK] line may appear, yet the status stays ok.
  EXPECT_EQ(out.find("[OK]"), std::string::npos);
  EXPECT_EQ(ReadFile(yaml_path()), first);

  out = Output(Deobfuscate, &st);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(out,
            "[OK] Deobfuscated Server Pass for server (one).\n"
            "[OK] Deobfuscated Server Pass for server (two).\n"
            "[OK] Deobfuscated Server Pass for server ().\n");
  c = MustGet();
  EXPECT_EQ(c.Servers[0].Pass, "secret-one");
  EXPECT_EQ(c.Servers[0].ObfuscatedPass, "");
  EXPECT_EQ(c.Servers[1].Pass, "h\xc3\xa9llo");
  // "00" decodes to a single zero byte, and XOR turns that into the key's first character.
  // Computing the expected value keeps the check valid for other keys.
  EXPECT_EQ(c.Servers[2].Pass, EncryptDecrypt(std::string(1, '\0')));

  out = Output(Deobfuscate, &st);
  ASSERT_TRUE(st.ok());
  // Compares the first line only; the + 1 keeps its newline.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "[ERR] Invalid Obfuscated Server Pass for server (one). The key `ObfuscatedPass` "
            "must be present.\n");
}

// RestorePassword gives the empty text for "nothex", and the command does not treat that as an
// error: the status is ok and both fields end up empty.
TEST_F(ObfuscateCommandTest, InvalidHexRestoresTheEmptyPassword) {
  WriteConfigFile("yaml", "Servers:\n- Name: x\n  ObfuscatedPass: nothex\n");
  util::Status st;
  std::string out = Output(Deobfuscate, &st);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(out, "[OK] Deobfuscated Server Pass for server (x).\n");
  conf::Config c = MustGet();
  EXPECT_EQ(c.Servers[0].Pass, "");
  EXPECT_EQ(c.Servers[0].ObfuscatedPass, "");
}

TEST_F(ObfuscateCommandTest, DecodingErrorPrintsAndWritesNothing) {
  // MaxRoutines is not a number, so GetConfig fails before the server loop. Server x does have a
  // Pass, so a loop that ran anyway would be noticed by its [OK] line.
  const std::string text = "MaxRoutines: many\nServers:\n- Name: x\n  Pass: p\n";
  WriteConfigFile("yaml", text);
  util::Status st;
  std::string out = Output(Obfuscate, &st);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("MaxRoutines"), std::string::npos);
  EXPECT_EQ(out, "");
  EXPECT_EQ(ReadFile(yaml_path()), text);
}

TEST_F(ObfuscateCommandTest, WriteErrorIsReturned) {
  // The file is read from the system directory; the directory beside the
  // executable, where it would be written, does not exist.
  WriteFile(system_dir() + "/validator.yaml", "Servers:\n- Name: x\n  Pass: p\n");
  std::filesystem::remove_all(config_dir());
  util::Status st;
  std::string out = Output(Obfuscate, &st);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("no such file or directory"), std::string::npos) << st.message();
  // The loop had already converted the server in memory when the write failed, so its line is
  // printed although the status is an error.
  EXPECT_EQ(out, "[OK] Obfuscated Server Pass for server (x).\n");
}

TEST_F(ObfuscateCommandTest, RefusedWhenTheNextStartWouldReadAnotherFile) {
  struct Case {
    std::string ext;
    bool want_written;  // validator.yaml written and read at the next start
  };
  // json and toml come before yaml in the search; yml after it.
  const Case cases[] = {{"json", false}, {"toml", false}, {"yml", true}};
  const std::map<std::string, std::string> texts = {
      {"json", R"({"Servers": [{"Name": "x", "Pass": "clear-pass"}]})"},
      {"toml", "[[Servers]]\nName = \"x\"\nPass = \"clear-pass\"\n"},
      {"yml", "Servers:\n- Name: x\n  Pass: clear-pass\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    // Removes what the previous case left behind; otherwise an older file could win the search and
    // decide the result.
    std::filesystem::remove(yaml_path());
    for (const auto& [ext, text] : texts)
      std::filesystem::remove(config_dir() + "/validator." + ext);
    const std::string read = config_dir() + "/validator." + c.ext;
    WriteConfigFile(c.ext, texts.at(c.ext));
    for (auto command : {Obfuscate, Deobfuscate}) {
      util::Status st;
      const std::string out = Output(command, &st);
      EXPECT_EQ(st.ok(), c.want_written) << st.message();
      EXPECT_EQ(std::filesystem::exists(yaml_path()), c.want_written);
      EXPECT_EQ(ReadFile(read), texts.at(c.ext));
      if (c.want_written) continue;
      // The refusal comes before the server loop, so not even a line for server x is printed.
      EXPECT_EQ(out, "");
      EXPECT_EQ(st.message(), "the configuration was read from " + read +
                                  ", which the next start would read again instead of the file "
                                  "this command writes (" +
                                  yaml_path() + "): nothing was written");
    }
  }
}

}  // namespace
}  // namespace obfuscation

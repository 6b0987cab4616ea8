/*
 * Checks the verdicts of answer lines and the parsing of clamd addresses, each from a table of
 * cases that one loop runs through. The address table holds good and bad forms together: the
 * family AF_UNSPEC marks a row that must fail, and its reason is then compared as part of the full
 * message. The path length limit is tested apart, with built strings.
 */
#include "luaclamd/clamd_verdict.h"

#include <gtest/gtest.h>

#include <string>

#include "luaclamd/clamd_address.h"

namespace luaclamd {
namespace {

// Answers as clamd writes them (and a few that it should never write), with
// what they mean for the file.
TEST(ClamdVerdictTest, AnswersAndTheirVerdicts) {
  const struct {
    const char* answer;
    const char* kind;
    const char* detail;
    // This is the word from AnswerResult, which can differ from the kind: a
    // Heuristics.Limits.Exceeded name gives "FOUND" but is unscanned, and "COMMAND READ TIMED OUT"
    // gives "" and is unscanned too.
    const char* result;
  } cases[] = {
      {"stream: OK", "clean", "", "OK"},
      {"stream: Eicar-Test-Signature FOUND", "infected", "Eicar-Test-Signature", "FOUND"},
      {"stream: Win.Test.EICAR_HDB-1(44d88612fea8a8f36de82e1278abb02f:68) FOUND", "infected",
       "Win.Test.EICAR_HDB-1(44d88612fea8a8f36de82e1278abb02f:68)", "FOUND"},
      {"stream: Heuristics.Limits.Exceeded.MaxFileSize FOUND", "unscanned",
       "not scanned: Heuristics.Limits.Exceeded.MaxFileSize", "FOUND"},
      {"stream: Heuristics.Encrypted.Zip FOUND", "unscanned",
       "not scanned: Heuristics.Encrypted.Zip", "FOUND"},
      {"stream: Heuristics.Phishing.Email.SpoofedDomain FOUND", "infected",
       "Heuristics.Phishing.Email.SpoofedDomain", "FOUND"},
      {"INSTREAM size limit exceeded. ERROR", "unscanned", "INSTREAM size limit exceeded. ERROR",
       "ERROR"},
      {"COMMAND READ TIMED OUT", "unscanned", "COMMAND READ TIMED OUT", ""},
      {"stream: Can't allocate memory ERROR", "error", "stream: Can't allocate memory ERROR",
       "ERROR"},
      {"UNKNOWN COMMAND", "error", "UNKNOWN COMMAND", ""},
      {"stream: FOUND", "error", "stream: FOUND", ""},
      {"OK", "error", "OK", ""},
      {"stream: ok", "error", "stream: ok", ""},
      {"", "error", "", ""},
      {"PONG", "error", "PONG", ""},
  };
  for (const auto& c : cases) {
    // Names the answer in a failure's output, as the rows share the same checks.
    SCOPED_TRACE(c.answer);
    Verdict v = VerdictOfAnswer(c.answer);
    // One side is a string_view, so this compares the characters and not the pointers.
    EXPECT_EQ(c.kind, VerdictKindName(v.kind));
    EXPECT_EQ(c.detail, v.detail);
    std::string threat;
    EXPECT_EQ(c.result, AnswerResult(c.answer, &threat));
  }
}

// The localhost row needs a system resolver that knows the name; the other good rows hold a socket
// path or a numeric address.
TEST(ClamdAddressTest, FormsThatParseAndFormsThatDoNot) {
  const struct {
    const char* text;
    int family;       // AF_UNSPEC: an error
    const char* why;  // the error's reason
  } cases[] = {
      {"unix:/run/clamav/clamd.ctl", AF_UNIX, ""},
      {"unix:relative.sock", AF_UNIX, ""},
      {"tcp://127.0.0.1:3310", AF_INET, ""},
      {"tcp://127.0.0.1:3310/", AF_INET, ""},
      {"tcp://[::1]:3310", AF_INET6, ""},
      {"tcp://localhost:3310", AF_INET, ""},
      {"unix:", AF_UNSPEC, "no socket path"},
      {"tcp://127.0.0.1", AF_UNSPEC, "no port"},
      {"tcp://:3310", AF_UNSPEC, "no host"},
      {"tcp://127.0.0.1:0", AF_UNSPEC, "the port must be a number from 1 to 65535"},
      {"tcp://127.0.0.1:65536", AF_UNSPEC, "the port must be a number from 1 to 65535"},
      {"tcp://127.0.0.1:33x", AF_UNSPEC, "the port must be a number from 1 to 65535"},
      {"tcp://::1:3310", AF_UNSPEC, "an IPv6 address goes in square brackets"},
      {"tcp://[::1", AF_UNSPEC, "no ']' after the IPv6 address"},
      {"/run/clamav/clamd.ctl", AF_UNSPEC, "it must start with \"unix:\" or \"tcp://\""},
      {"tcp:127.0.0.1:3310", AF_UNSPEC, "it must start with \"unix:\" or \"tcp://\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    util::Result<Address> a = ParseAddress(c.text);
    if (c.family == AF_UNSPEC) {
      // An ASSERT ends the whole test at the first row that fails it, so the status below is read
      // only from a failed parse, and the address further down only from a good one.
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(std::string("invalid clamd address '") + c.text + "': " + c.why,
                a.status().message());
    } else {
      ASSERT_TRUE(a.ok()) << a.status().message();
      // localhost may resolve to IPv4 or IPv6 depending on the system, so the family in its row is
      // not compared.
      if (std::string(c.text).find("localhost") == std::string::npos) {
        EXPECT_EQ(c.family, a->family);
      }
      EXPECT_EQ(c.text, a->text);
    }
  }
  // The longest path that fits sun_path, and one byte more.
  std::string path(107, 'p');
  // On Linux sun_path has 108 bytes: 107 characters and the null that ends them.
  EXPECT_TRUE(ParseAddress("unix:" + path).ok());
  EXPECT_EQ("invalid clamd address 'unix:" + path + "p': socket path too long",
            ParseAddress("unix:" + path + "p").status().message());
}

}  // namespace
}  // namespace luaclamd

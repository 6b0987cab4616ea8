// Tests of opening protected files and delivering their plaintext.
#include "kqcrypto/kqcrypto_dec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kqcrypto/kqcrypto_testing.h"

namespace {

using kqtest::CorpusPath;
using kqtest::Deliveries;
using kqtest::Plain;
using kqtest::ReadFile;
using Counts = std::vector<long>;

// The manifest drives the whole test, so a new corpus case needs no new code here. An ASSERT that
// fails inside the loop leaves the test at once, and the cases after it are not run.
TEST(DecryptOpenTest, CorpusCases) {
  for (const auto& c : kqtest::Manifest()["cases"]) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    int code = -1;
    kqtest::State s = kqtest::Open(CorpusPath(c["file"]), c["passphrase"], &code);
    ASSERT_EQ(c["code"].get<int>(), code);
    if (code != 0) {
      EXPECT_EQ(c["text"].get<std::string>(), kqcrypto_file_decrypt_error(s.get()));
      continue;
    }
    // A case may open with code 0 and still have no recorded plaintext, which leaves nothing to
    // compare.
    if (c["plain"].is_null()) continue;
    const std::string plain = Plain(name);
    uint64_t true_size = 0;
    ASSERT_EQ(0, kqcrypto_buf_decrypt_true_size(s.get(), &true_size));
    EXPECT_EQ(plain.size(), true_size);
    // Straight into a buffer that holds a whole read chunk.
    EXPECT_TRUE(kqtest::DecryptAll(s.get(), 65536) == plain);
    // Through the engine's own buffer, in pieces.
    kqtest::State again = kqtest::Open(CorpusPath(c["file"]), c["passphrase"], &code);
    ASSERT_EQ(0, code);
    // The first state has been read to its end, hence the fresh one. A buffer of 1000 is smaller
    // than a read chunk and no multiple of 16, so the engine has to keep the rest of each chunk
    // between calls.
    EXPECT_TRUE(kqtest::DecryptAll(again.get(), 1000) == plain);
  }
}

TEST(DecryptOpenTest, KnownAnswerFiles) {
  struct Kat {
    const char* name;
    const char* passphrase;
  };
  // kat_alt appears twice because both of its passphrases must lead to the same plaintext.
  for (const Kat& k : {Kat{"kat_hello", "kat"}, Kat{"kat_two_chunks", "kat-256"},
                       Kat{"kat_alt", "first"}, Kat{"kat_alt", "second"}}) {
    SCOPED_TRACE(k.name);
    int code = -1;
    kqtest::State s =
        kqtest::Open(kqtest::KatPath(std::string(k.name) + ".qln"), k.passphrase, &code);
    ASSERT_EQ(0, code);
    // 128 is the smallest buffer the engine accepts.
    EXPECT_EQ(ReadFile(kqtest::KatPath(std::string(k.name) + ".plain")),
              kqtest::DecryptAll(s.get(), 128));
  }
  // Pins the expected file to a literal, so that the comparison above cannot succeed on two
  // equally wrong results, such as two empty strings.
  EXPECT_EQ("hello, protected world\n", ReadFile(kqtest::KatPath("kat_hello.plain")));
}

TEST(DecryptOpenTest, FileErrors) {
  int code = -1, errnoval = 0;
  kqtest::State s = kqtest::Open(CorpusPath("does-not-exist.qln"), "x", &code, &errnoval);
  EXPECT_EQ(e_kqcrypto_fileread, code);
  EXPECT_EQ(ENOENT, errnoval);
  EXPECT_STREQ("Cannot open file: No such file or directory", kqcrypto_file_decrypt_error(s.get()));

  errnoval = 0;
  // A directory can be opened for reading, and only the read itself fails with EISDIR. That is why
  // the text below says "Cannot read" and not "Cannot open".
  s = kqtest::Open(KQ_CORPUS_DIR, "x", &code, &errnoval);
  EXPECT_EQ(e_kqcrypto_fileread, code);
  EXPECT_EQ(EISDIR, errnoval);
  EXPECT_EQ(std::string("Cannot read file: ") + strerror(EISDIR),
            kqcrypto_file_decrypt_error(s.get()));

  // With a null state there is no record to hold a message, so the code is the only report and the
  // error text is an empty string.
  EXPECT_EQ(e_kqcrypto_arginval, kqcrypto_file_decrypt_open("x", "y", nullptr, nullptr));
  EXPECT_STREQ("", kqcrypto_file_decrypt_error(nullptr));
}

TEST(DecryptOpenTest, SideFileIsClosedBeforeOpenReturns) {
  const int before = kqtest::CountOpenFds();
  for (const char* name : {"side_file", "side_damaged", "side_fallback", "plain_text"}) {
    SCOPED_TRACE(name);
    nlohmann::json c = kqtest::Case(name);
    int code = -1;
    kqtest::State s = kqtest::Open(CorpusPath(c["file"]), c["passphrase"], &code);
    // EXPECT rather than ASSERT: the descriptor checks below must hold whatever code the open
    // gave.
    EXPECT_EQ(c["code"].get<int>(), code);
    EXPECT_EQ(before + 1, kqtest::CountOpenFds());  // the data file only
    EXPECT_TRUE(kq_file_valid(s->file));
  }
  // Each state went out of scope at the end of its loop pass, so the data files must be closed by
  // now as well.
  EXPECT_EQ(before, kqtest::CountOpenFds());
}

TEST(DecryptSomeTest, ReadSizeSequences) {
  struct Seq {
    const char* file;
    size_t buffer;
    Counts want;
  };
  // A delivery never spans two read chunks. Each full chunk gives 65 * 1000 + 536 = 65536 bytes.
  // Three of them make 196608, and the remaining 3392 bytes come as 3 * 1000 + 392, followed by
  // the closing 0.
  Counts thousand(65, 1000);
  thousand.push_back(536);
  thousand.insert(thousand.end(), 65, 1000);
  thousand.push_back(536);
  thousand.insert(thousand.end(), 65, 1000);
  thousand.push_back(536);
  thousand.insert(thousand.end(), 3, 1000);
  thousand.push_back(392);
  thousand.push_back(0);
  // 70000 bytes are one chunk of 16 * 4096 = 65536 and a second one of 4464 = 4096 + 368, so the
  // full-size deliveries number 17.
  Counts sixteen(17, 4096);
  sixteen.push_back(368);
  sixteen.push_back(0);
  // Each row lists the byte counts of successive calls. It ends with 0 at the end of the data, or
  // with the negated error code when a call fails.
  const Seq cases[] = {
      {"md5_200000.qln", 100000, {65536, 65536, 65536, 3392, 0}},
      {"md5_200000.qln", 1000, thousand},
      {"sha256_70000.qln", 4096, sixteen},
      {"md5_1000.qln", 65536, {1000, 0}},
      {"md5_1000.qln", 1000, {1000, 0}},
      {"md5_1000.qln", 1004, {1000, 0}},
      {"md5_1000.qln", 128, {128, 128, 128, 128, 128, 128, 128, 104, 0}},
      {"md5_65536.qln", 65536, {65536, 0}},
      {"sha256_128.qln", 128, {128, 0}},
      {"empty.qln", 128, {0, 0}},
      {"md5_1000.qln", 127, {-e_kqcrypto_arginval}},
  };
  for (const Seq& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + std::to_string(c.buffer));
    int code = -1;
    kqtest::State s = kqtest::Open(CorpusPath(c.file), "correct horse", &code);
    ASSERT_EQ(0, code);
    std::string data;
    Counts got = Deliveries(s.get(), c.buffer, &data);
    // Deliveries stops at the first 0, so the empty file yields a single entry. This adds the
    // result of a second call to match the row {0, 0}; no other row meets the condition.
    if (c.want.size() == 2 && c.want[0] == 0) got.push_back(Deliveries(s.get(), c.buffer)[0]);
    EXPECT_EQ(c.want, got);
    if (c.want.back() == 0) {
      // Dropping the four characters of ".qln" turns the file name into the case name, for example
      // "md5_1000.qln" into "md5_1000".
      EXPECT_TRUE(data == Plain(std::string(c.file).substr(0, std::string(c.file).size() - 4)));
      // Complete: every further call reports 0 bytes.
      EXPECT_EQ(Counts{0}, Deliveries(s.get(), c.buffer));
    }
  }
  int code = -1;
  kqtest::State s = kqtest::Open(CorpusPath("md5_1000.qln"), "correct horse", &code);
  uint8_t buf[127];
  // Starts non-zero so that the 0 expected below proves that the refused call stored a count.
  size_t produced = 9;
  EXPECT_EQ(e_kqcrypto_arginval, kqcrypto_file_decrypt_some(s.get(), buf, sizeof buf, &produced));
  EXPECT_EQ(0u, produced);
  EXPECT_STREQ("Output buffer too small", kqcrypto_file_decrypt_error(s.get()));
  EXPECT_EQ(e_kqcrypto_arginval, kqcrypto_file_decrypt_some(nullptr, buf, sizeof buf, &produced));
}

TEST(DecryptSomeTest, NeverWritesPastTheBuffer) {
  // The run is rounded up to 16 bytes; a buffer between the plaintext length
  // and the rounded length must still not be written past its end.
  for (size_t size : {1000u, 1004u, 1007u, 1008u, 4096u}) {
    SCOPED_TRACE(size);
    int code = -1;
    kqtest::State s = kqtest::Open(CorpusPath("md5_1000.qln"), "correct horse", &code);
    std::vector<uint8_t> buf(size + 64, 0xEE);
    size_t produced = 0;
    ASSERT_EQ(0, kqcrypto_file_decrypt_some(s.get(), buf.data(), size, &produced));
    EXPECT_EQ(1000u, produced);
    for (size_t i = std::max<size_t>(size, 1008); i < buf.size(); ++i) ASSERT_EQ(0xEE, buf[i]) << i;
    EXPECT_TRUE(std::string(buf.begin(), buf.begin() + 1000) == Plain("md5_1000"));
  }
}

// Sets the engine's position and positions the data file there, as the
// reader does.
int SeekTo(kqcrypto_state* s, uint64_t offset) {
  // The engine decides first, and the data file moves only if it accepts, so a refused offset
  // changes neither. A result of -1 means that lseek failed, which keeps it apart from the
  // engine's own 1 and 6.
  int rc = kqcrypto_state_set_offset(s, offset);
  if (rc == 0 && lseek(s->file, static_cast<off_t>(offset), SEEK_SET) < 0) return -1;
  return rc;
}

TEST(SetOffsetTest, AnyChunkDecryptsOnItsOwn) {
  const std::string plain = Plain("md5_200000");
  int code = -1;
  kqtest::State s = kqtest::Open(CorpusPath("md5_200000.qln"), "correct horse", &code);
  ASSERT_EQ(0, code);
  // The offsets jump back and forth on purpose. 65408 is 128 below a chunk boundary and must still
  // yield 65536 bytes, since a read chunk starts at the current position and not on a 65536 grid.
  // 199936 = 1562 * 128 is the last aligned offset and leaves 64 bytes.
  for (uint64_t offset : {384ull, 0ull, 65536ull, 65408ull, 131072ull + 128, 199936ull, 128ull}) {
    SCOPED_TRACE(offset);
    ASSERT_EQ(0, SeekTo(s.get(), offset));
    EXPECT_EQ(offset, s->file_offset);
    EXPECT_EQ(200000 - offset, s->file_size_left);
    std::string data;
    // The last argument limits this to one delivery. With a 65536-byte buffer it takes the whole
    // read chunk, so no pending bytes spill into the next offset's check.
    Counts counts = Deliveries(s.get(), 65536, &data, 1);
    EXPECT_EQ(std::min<uint64_t>(65536, 200000 - offset), data.size());
    EXPECT_TRUE(data == plain.substr(offset, data.size()));
  }
}

TEST(SetOffsetTest, RefusesUnalignedAndOutOfRangeOffsets) {
  int code = -1;
  kqtest::State s = kqtest::Open(CorpusPath("md5_200000.qln"), "correct horse", &code);
  ASSERT_EQ(0, code);
  // A position other than 0 shows whether a refused call resets or moves anything.
  ASSERT_EQ(0, SeekTo(s.get(), 1280));
  // 100 and 1 are unaligned. The others are multiples of 128 beyond the end: 200064 is only 64
  // past the length, and ~0 - 127 is so close to the 64-bit limit that adding 128 would wrap to 0.
  for (uint64_t offset : {100ull, 1ull, 200064ull, 1ull << 63, ~0ull - 127}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(1, kqcrypto_state_set_offset(s.get(), offset));
    EXPECT_EQ(1280u, s->file_offset);
    EXPECT_EQ(200000u - 1280, s->file_size_left);
  }
  // The end itself is a valid position when it is a multiple of 128.
  kqtest::State full = kqtest::Open(CorpusPath("md5_65536.qln"), "correct horse", &code);
  EXPECT_EQ(0, SeekTo(full.get(), 65536));
  EXPECT_EQ(Counts{0}, Deliveries(full.get(), 65536));
  EXPECT_EQ(e_kqcrypto_arginval, kqcrypto_state_set_offset(nullptr, 0));
}

TEST(SetOffsetTest, PendingBytesComeFirst) {
  const std::string plain = Plain("md5_200000");
  int code = -1;
  kqtest::State s = kqtest::Open(CorpusPath("md5_200000.qln"), "correct horse", &code);
  std::string data;
  Deliveries(s.get(), 1000, &data, 1);
  ASSERT_EQ(0, SeekTo(s.get(), 131072));
  // The first delivery took 1000 bytes of a 65536-byte chunk, so 64536 old bytes come out before
  // the first chunk from offset 131072. Since data keeps growing across both calls, the new
  // position's bytes begin at index 65536.
  Counts counts = Deliveries(s.get(), 65536, &data, 2);
  EXPECT_EQ((Counts{64536, 65536}), counts);
  EXPECT_TRUE(data.substr(0, 65536) == plain.substr(0, 65536));
  EXPECT_TRUE(data.substr(65536) == plain.substr(131072, 65536));
}

TEST(FailedReadTest, TruncatedCiphertextFailsForGood) {
  int code = -1;
  kqtest::State s = kqtest::Open(CorpusPath("truncated.qln"), "correct horse", &code);
  ASSERT_EQ(0, code);
  // The first read chunk is complete and arrives as 65 * 1000 + 536 bytes; the failure shows only
  // when the second chunk is needed.
  Counts want(65, 1000);
  want.push_back(536);
  want.push_back(-e_kqcrypto_fileread);
  EXPECT_EQ(want, Deliveries(s.get(), 1000));
  EXPECT_STREQ("Read failed", kqcrypto_file_decrypt_error(s.get()));
  // A failed read does not advance the position, and the remaining size still counts from the full
  // plaintext length of 200000.
  EXPECT_EQ(65536u, s->file_offset);
  EXPECT_EQ(200000u - 65536, s->file_size_left);
  // Every later delivery fails again and hands out nothing.
  for (size_t size : {128u, 1000u, 65536u}) {
    EXPECT_EQ(Counts{-e_kqcrypto_fileread}, Deliveries(s.get(), size));
  }
  EXPECT_STREQ("Read failed", kqcrypto_file_decrypt_error(s.get()));
}

TEST(FailedReadTest, ReadErrorCarriesSystemText) {
  int code = -1;
  kqtest::State s = kqtest::Open(CorpusPath("md5_200000.qln"), "correct horse", &code);
  ASSERT_EQ(0, code);
  std::string data;
  // Leaves 64536 bytes of the first chunk inside the engine, which can still be delivered after
  // the file is swapped.
  Deliveries(s.get(), 1000, &data, 1);
  // Swap the data file for a directory: the next read chunk cannot be read.
  kq_file_close(&s->file);
  // The state owns this descriptor from here on and closes it in place of the data file.
  s->file = open(KQ_CORPUS_DIR, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(s->file, 0);
  Counts counts = Deliveries(s.get(), 65536, &data);
  ASSERT_EQ(2u, counts.size());
  EXPECT_EQ(64536, counts[0]);  // the rest of the first read chunk
  EXPECT_EQ(-e_kqcrypto_fileread, counts[1]);
  EXPECT_EQ(std::string("Cannot read file") + strerror(EISDIR),
            kqcrypto_file_decrypt_error(s.get()));
  EXPECT_EQ(Counts{-e_kqcrypto_fileread}, Deliveries(s.get(), 1000));
}

TEST(EngineLifecycleTest, CloseIsHarmlessTwiceAndOnNull) {
  kqcrypto_state* s = kqcrypto_file_decrypt_init();
  ASSERT_NE(nullptr, s);
  EXPECT_FALSE(kq_file_valid(s->file));
  kqcrypto_file_decrypt_close(&s);
  EXPECT_EQ(nullptr, s);
  // The first close set the pointer to null, so this call sees a null record, while the next one
  // gets a null pointer.
  kqcrypto_file_decrypt_close(&s);
  kqcrypto_file_decrypt_close(nullptr);

  // A failed open leaves a record that closes cleanly, data file included.
  const int before = kqtest::CountOpenFds();
  s = kqcrypto_file_decrypt_init();
  EXPECT_EQ(e_kqcrypto_badpassphrase,
            kqcrypto_file_decrypt_open("nope", CorpusPath("md5_1000.qln").c_str(), s, nullptr));
  size_t produced = 7;
  uint8_t buf[256];
  // Reading after a failed open reports success with 0 bytes, just like the end of a file, so a
  // caller has to check the code of the open itself.
  EXPECT_EQ(0, kqcrypto_file_decrypt_some(s, buf, sizeof buf, &produced));
  EXPECT_EQ(0u, produced);
  kqcrypto_file_decrypt_close(&s);
  EXPECT_EQ(before, kqtest::CountOpenFds());
}

TEST(EngineLifecycleTest, DistinctStatesOnDistinctThreads) {
  const std::string plain = Plain("md5_200000");
  std::vector<std::string> out(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < out.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread uses its
    // own state and writes only its own element of out, which has its full size before the first
    // thread starts.
    threads.emplace_back([&, i] {
      int code = -1;
      kqtest::State s = kqtest::Open(CorpusPath("md5_200000.qln"), "correct horse", &code);
      // Odd threads take whole chunks and even ones 4096-byte pieces. If the open fails, the
      // string stays empty and the comparison after the join reports it.
      if (code == 0) out[i] = kqtest::DecryptAll(s.get(), i % 2 ? 65536 : 4096);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& o : out) EXPECT_TRUE(o == plain);
}

}  // namespace

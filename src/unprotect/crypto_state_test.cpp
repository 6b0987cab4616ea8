// Tests of the decrypting reader and its writers.
#include "unprotect/crypto_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/temp_dir.h"
#include "unprotect/testsupport/unprotect_fixtures.h"
#include "unprotect/unprotect_module.h"

namespace {

using testsupport::CorpusPath;
using testsupport::ReadFile;
using unprotect::CryptoState;
using unprotect::Transfer;

// Records a failed open as a test failure and returns null, so a caller that goes on must check
// the pointer. EXPECT is used because ASSERT needs a function that returns void.
std::unique_ptr<CryptoState> OpenCorpus(const std::string& name,
                                        scriptmod::SpareBlock* spare = nullptr) {
  auto r = CryptoState::Open(CorpusPath(name + ".qln"), "correct horse", spare);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

// Takes at most `limit` bytes in all, then fails.
class LimitedWriter : public unprotect::Writer {
 public:
  explicit LimitedWriter(size_t limit) : left_(limit) {}
  size_t Write(const uint8_t* data, size_t n, util::Status* error) override {
    // With a limit of 100000, a first chunk of 65536 leaves 34464; of a second one 34464 bytes are
    // taken, then the error is set.
    size_t take = n < left_ ? n : left_;
    data_.append(reinterpret_cast<const char*>(data), take);
    left_ -= take;
    if (take < n) *error = util::Status::Error("disk full");
    return take;
  }
  std::string data_;

 private:
  size_t left_;
};

TEST(CryptoStateTest, DecryptAllStopsAtAShortWrite) {
  auto s = OpenCorpus("md5_200000");
  LimitedWriter w(100000);
  Transfer t = s->DecryptAll(w);
  EXPECT_EQ("disk full", t.status.message());
  // The total counts bytes handed over, 2 * 65536, not the 100000 the writer accepted. A third
  // chunk would have raised it.
  EXPECT_EQ(131072u, t.total);  // both read chunks handed to the writer
  EXPECT_TRUE(w.data_ == ReadFile(CorpusPath("md5_200000.plain")).substr(0, 100000));
}

TEST(CryptoStateTest, ReadReportsEofAndKeepsItsBuffer) {
  auto s = OpenCorpus("md5_1000");
  std::vector<uint8_t>& a = s->Buffer(4096);
  const uint8_t* data = a.data();
  // Asking again for the same size must give the same storage, as callers read into the buffer in
  // one call and fetch the data in another.
  EXPECT_EQ(data, s->Buffer(4096).data());
  auto got = s->Read(a);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(1000u, got.value());
  // The end is reported as a failed result with the message EOF, not as a count of 0, and it
  // leaves size and position as they were.
  EXPECT_EQ("EOF", s->Read(s->Buffer(4096)).status().message());
  EXPECT_EQ(1000u, s->Size());
  EXPECT_EQ(1000u, s->Position());
}

// A worker keeps the engine record of its last closed file for the next one
// (its context's spare): whatever the order of opens, failed opens and
// closes, every file reads as its own plaintext.
TEST(CryptoStateTest, RecordsReusedAcrossFilesReadRight) {
  // Reads until the first failure, which has to be EOF. The second Buffer(4096) call gets at the
  // bytes just read, so this relies on the buffer being kept between calls.
  auto whole = [](CryptoState& s) {
    std::string out;
    for (;;) {
      auto got = s.Read(s.Buffer(4096));
      if (!got.ok()) {
        EXPECT_EQ("EOF", got.status().message());
        return out;
      }
      out.append(reinterpret_cast<const char*>(s.Buffer(4096).data()), got.value());
    }
  };
  const std::string small = ReadFile(CorpusPath("md5_1000.plain"));
  const std::string large = ReadFile(CorpusPath("md5_200000.plain"));
  scriptmod::SpareBlock spare;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto a = OpenCorpus("md5_200000", &spare);
    // A failed open between two good ones must neither disturb the record that a is using nor
    // spoil the one that b gets next.
    EXPECT_EQ("Passphrase doesn't match",
              CryptoState::Open(CorpusPath("md5_1000.qln"), "wrong", &spare).status().message());
    auto b = OpenCorpus("md5_1000", &spare);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(small, whole(*b));
    b->Close();
    EXPECT_EQ(sizeof(kqcrypto_state), spare.capacity());
    auto c = OpenCorpus("md5_1000", &spare);  // takes the record b left
    ASSERT_TRUE(c != nullptr);
    EXPECT_EQ(0u, spare.capacity());
    // a was opened first and is read last, after b has come and gone and c has taken over b's
    // record, so a mix-up of records would show in its plaintext.
    EXPECT_EQ(large, whole(*a));
    a.reset();
    EXPECT_EQ(small, whole(*c));
    // b gave its record away on Close, and c has used it since. b must answer from its own closed
    // state.
    EXPECT_EQ("File is closed", b->Read(b->Buffer(4096)).status().message());
    // c is still open here and is destroyed after the spare has been emptied, so the last round
    // follows a close into an empty spare.
    if (round == 1) spare.Free();
  }
}

TEST(CryptoStateTest, SeekRefusals) {
  auto s = OpenCorpus("md5_200000");
  EXPECT_EQ("Offset must be a multiple of 128 bytes", s->Seek(100).message());
  // 200064 is 1563 * 128, so it passes the alignment check and fails on the range alone. 199936,
  // used below, is the last multiple of 128 inside the 200000 bytes.
  EXPECT_EQ("Offset out of range", s->Seek(200064).message());
  EXPECT_EQ(0u, s->Position());
  EXPECT_TRUE(s->Seek(199936).ok());
  EXPECT_EQ(199936u, s->Position());
  s->Close();
  // A second Close must do nothing. After it, even requests that are valid on an open file, such
  // as Seek(0), report the closed state.
  s->Close();
  EXPECT_EQ("File is closed", s->Seek(0).message());
  EXPECT_EQ("File is closed", s->Read(s->Buffer(128)).status().message());
  LimitedWriter w(10);
  EXPECT_EQ("File is closed", s->DecryptAll(w).status.message());
  EXPECT_EQ(0u, s->Size());
}

class UnprotectWriterTest : public ::testing::Test {
 protected:
  // Must stay above dir_, which is initialised from it.
  testsupport::TempDir tmp_{"unprotect-writer"};
  std::string dir_ = tmp_.path().string();
};

TEST_F(UnprotectWriterTest, SmallAndLargePiecesArriveInOrder) {
  auto w = unprotect::FileWriter::Create(dir_ + "/out");
  ASSERT_TRUE(w.ok());
  std::string want;
  util::Status err;
  // The sizes mix tiny pieces with ones around and far above 4096; the first two add up to exactly
  // 4096. Each size gives a different letter by n % 26, so swapped or lost pieces change the
  // content.
  for (size_t n : {1u, 4095u, 3u, 10000u, 4096u, 17u, 70000u, 5u}) {
    std::string piece(n, static_cast<char>('a' + n % 26));
    EXPECT_EQ(n, w.value()->Write(reinterpret_cast<const uint8_t*>(piece.data()), n, &err));
    want += piece;
  }
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(w.value()->Flush().ok());
  EXPECT_TRUE(w.value()->Close().ok());
  EXPECT_TRUE(w.value()->Close().ok());
  EXPECT_TRUE(ReadFile(dir_ + "/out") == want);
}

TEST_F(UnprotectWriterTest, WriteFailureSticks) {
  // The device opens normally and refuses writes for lack of space, so the failure comes from
  // Write and not from Create.
  auto w = unprotect::FileWriter::Create("/dev/full");
  ASSERT_TRUE(w.ok());
  std::string piece(10000, 'x');
  util::Status err;
  EXPECT_LT(w.value()->Write(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), &err),
            piece.size());
  EXPECT_EQ("write /dev/full: No space left on device", err.message());
  util::Status again;
  // Ten bytes are few enough to be buffered without an error, so a result of 0 shows that the
  // writer remembers the earlier failure. Flush must repeat it too.
  EXPECT_EQ(0u, w.value()->Write(reinterpret_cast<const uint8_t*>(piece.data()), 10, &again));
  EXPECT_EQ(err.message(), again.message());
  EXPECT_EQ(err.message(), w.value()->Flush().message());
  EXPECT_EQ("open " + dir_ + "/none/x: No such file or directory",
            unprotect::FileWriter::Create(dir_ + "/none/x").status().message());
}

TEST_F(UnprotectWriterTest, DecryptFileErrorsAndSuccess) {
  Transfer t =
      CryptoState::DecryptFile(CorpusPath("sha256_70000.qln"), dir_ + "/p", "correct horse");
  EXPECT_TRUE(t.status.ok());
  EXPECT_EQ(70000u, t.total);
  EXPECT_TRUE(ReadFile(dir_ + "/p") == ReadFile(CorpusPath("sha256_70000.plain")));
  // Even an output of just 1000 bytes must report the full device in the returned status.
  t = CryptoState::DecryptFile(CorpusPath("md5_1000.qln"), "/dev/full", "correct horse");
  EXPECT_EQ("write /dev/full: No space left on device", t.status.message());
  t = CryptoState::DecryptFile(CorpusPath("nope.qln"), dir_ + "/q", "correct horse");
  EXPECT_EQ("File " + CorpusPath("nope.qln") + " open failure: No such file or directory",
            t.status.message());
}

}  // namespace

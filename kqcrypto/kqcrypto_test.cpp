// Tests of the trailer walk, key unlocking and error texts.
#include "kqcrypto/kqcrypto.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kqcrypto/kqcrypto_testing.h"

namespace {

using kqtest::Case;
using kqtest::CorpusPath;
using kqtest::ReadFile;

TEST(SetErrorTest, ComposesMessageAndSystemText) {
  kqtest::State s = kqtest::NewState();
  int errnoval = 0;
  EXPECT_EQ(e_kqcrypto_fileread, _kqcrypto_set_error(e_kqcrypto_fileread, ENOENT, &errnoval,
                                                     s.get(), "Cannot open file: "));
  EXPECT_STREQ("Cannot open file: No such file or directory", s->errbuf);
  EXPECT_EQ(ENOENT, errnoval);

  // No error number: errnoval is left alone and the text is replaced.
  errnoval = 77;
  EXPECT_EQ(e_kqcrypto_corrupt, _kqcrypto_set_error(e_kqcrypto_corrupt, 0, &errnoval, s.get(),
                                                    "Input file is corrupt"));
  EXPECT_STREQ("Input file is corrupt", s->errbuf);
  EXPECT_EQ(77, errnoval);

  // Only the system text; no state at all.
  _kqcrypto_set_error(e_kqcrypto_fileread, EACCES, nullptr, s.get(), nullptr);
  EXPECT_STREQ(strerror(EACCES), s->errbuf);
  EXPECT_EQ(e_kqcrypto_arginval,
            _kqcrypto_set_error(e_kqcrypto_arginval, EIO, &errnoval, nullptr, "x"));
  EXPECT_EQ(EIO, errnoval);
}

TEST(SetErrorTest, CutsToBufferWithoutSplittingUtf8) {
  struct Cut {
    std::string msg;
    std::string want;
  };
  const std::string a253(253, 'a'), a254(254, 'a'), a300(300, 'a');
  const Cut cases[] = {
      {a300, std::string(255, 'a')},
      {a253 + "\xC3\xA9", a253 + "\xC3\xA9"},  // two-byte sequence fits exactly
      {a254 + "\xC3\xA9", a254},               // would be split: dropped whole
      {a253 + "\xF0\x9F\x98\x80", a253},       // four-byte sequence dropped whole
      {std::string(251, 'a') + "\xF0\x9F\x98\x80" + "z",
       std::string(251, 'a') + "\xF0\x9F\x98\x80"},
  };
  kqtest::State s = kqtest::NewState();
  for (const Cut& c : cases) {
    SCOPED_TRACE(c.msg.size());
    _kqcrypto_set_error(e_kqcrypto_corrupt, 0, nullptr, s.get(), c.msg.c_str());
    EXPECT_EQ(c.want, std::string(s->errbuf));
    EXPECT_LT(std::strlen(s->errbuf), sizeof s->errbuf);
  }
  // The system text is cut the same way behind a long message.
  _kqcrypto_set_error(e_kqcrypto_fileread, ENOENT, nullptr, s.get(), a254.c_str());
  EXPECT_EQ(a254 + "N", std::string(s->errbuf));
}

// The last (at most 8192) bytes of a corpus file, as kqcrypto_extract_blob reads them.
std::string Window(const std::string& file) {
  std::string data = ReadFile(CorpusPath(file));
  return data.size() > 8192 ? data.substr(data.size() - 8192) : data;
}

TEST(ExtractBlobMemTest, FindsBlobAndReportsMatchingCandidate) {
  for (const auto& c : kqtest::Manifest()["cases"]) {
    if (c["found_key"].is_null()) continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    std::string window = Window(c["meta"]);
    kqtest::State s = kqtest::NewState();
    const uint8_t* keys[kqcrypto_max_candidates];
    size_t num_keys = 0, blob_start = 0;
    int found = -2;
    const auto* buf = reinterpret_cast<const uint8_t*>(window.data());
    ASSERT_EQ(e_kqcrypto_ok, kqcrypto_extract_blob_mem(s.get(), buf, window.size(),
                                                       c["passphrase"].get<std::string>().c_str(),
                                                       &blob_start, keys, &num_keys, &found));
    EXPECT_EQ(c["found_key"].get<int>(), found);
    ASSERT_GE(num_keys, 1u);
    EXPECT_EQ(buf + blob_start + 24, keys[num_keys - 1]);  // the crypto blob's own key is last
    EXPECT_EQ(0x81, buf[blob_start + 112]);
    EXPECT_EQ(0x06, buf[blob_start + 113]);
    std::string plain = kqtest::Plain(c["name"]);
    EXPECT_EQ(plain.size(), s->crypto.true_size);
  }
}

TEST(ExtractBlobMemTest, CandidatesAreListedFromTheEndAndTriedFromTheBlob) {
  std::string window = Window(Case("alt_alpha")["file"]);
  const auto* buf = reinterpret_cast<const uint8_t*>(window.data());
  kqtest::State s = kqtest::NewState();
  const uint8_t* keys[kqcrypto_max_candidates];
  size_t num_keys = 0, blob_start = 0;
  int found = -2;
  ASSERT_EQ(e_kqcrypto_ok, kqcrypto_extract_blob_mem(s.get(), buf, window.size(), "bravo",
                                                     &blob_start, keys, &num_keys, &found));
  ASSERT_EQ(4u, num_keys);
  const uint8_t* end = buf + window.size();
  EXPECT_EQ(end - 26, keys[0]);
  EXPECT_EQ(end - 52, keys[1]);
  EXPECT_EQ(end - 78, keys[2]);
  EXPECT_EQ(2, found);
  // The emptied slot (16 zero bytes) is a candidate like any other.
  EXPECT_EQ(std::string(16, '\0'), std::string(reinterpret_cast<const char*>(keys[1]), 16));
}

TEST(ExtractBlobMemTest, FullWindowOfAltBlobsNeverOverflows) {
  for (const char* name : {"many_alts", "many_small_alts"}) {
    SCOPED_TRACE(name);
    nlohmann::json c = Case(name);
    std::string window = Window(c["file"]);
    kqtest::State s = kqtest::NewState();
    const uint8_t* keys[kqcrypto_max_candidates];
    size_t num_keys = 0;
    int found = -2;
    ASSERT_EQ(e_kqcrypto_ok,
              kqcrypto_extract_blob_mem(s.get(), reinterpret_cast<const uint8_t*>(window.data()),
                                        window.size(), c["passphrase"].get<std::string>().c_str(),
                                        nullptr, keys, &num_keys, &found));
    EXPECT_EQ(std::string(name) == "many_alts" ? 311u : 337u, num_keys);
    EXPECT_EQ(0, found);
  }
}

TEST(ExtractBlobMemTest, LooksOnlyAtTheLast8192Bytes) {
  // The whole file handed over at once: the trailer within the last 8192
  // bytes is found; pushed out of them by trailing garbage, it is not.
  std::string data = ReadFile(CorpusPath("md5_200000.qln"));
  kqtest::State s = kqtest::NewState();
  size_t blob_start = 0;
  auto run = [&](const std::string& d) {
    return kqcrypto_extract_blob_mem(s.get(), reinterpret_cast<const uint8_t*>(d.data()), d.size(),
                                     "correct horse", &blob_start, nullptr, nullptr, nullptr);
  };
  EXPECT_EQ(e_kqcrypto_ok, run(data));
  EXPECT_EQ(200000u, blob_start);
  // An unknown record of 8108 bytes puts the crypto blob's start 8228 bytes
  // before the end.
  std::string pushed =
      data + std::string(8100, 'g') + std::string("\x12\x34\x1F\xAC\xB1\x0B\xB1\x0B", 8);
  EXPECT_EQ(e_kqcrypto_corrupt, run(pushed));
  EXPECT_STREQ("Input file is corrupt", s->errbuf);
}

TEST(ExtractBlobMemTest, EverySizeOfATrailingRecordEndsTheWalk) {
  // A valid file with one unknown record appended whose size field takes
  // every value: the walk always ends, and only sizes that frame a real
  // record keep the file readable.
  std::string base = ReadFile(CorpusPath("md5_1000.qln"));
  std::string tail = std::string(40, 'r');
  kqtest::State s = kqtest::NewState();
  for (unsigned type : {0x1234u, 0x8107u})
    for (unsigned size = 0; size <= 0xFFFF; ++size) {
      std::string d = base + tail;
      d += static_cast<char>(type >> 8);
      d += static_cast<char>(type & 0xFF);
      d += static_cast<char>(size >> 8);
      d += static_cast<char>(size & 0xFF);
      d += std::string("\xB2\x0B\xB2\x0B", 4);
      int rc =
          kqcrypto_extract_blob_mem(s.get(), reinterpret_cast<const uint8_t*>(d.data()), d.size(),
                                    "correct horse", nullptr, nullptr, nullptr, nullptr);
      unsigned masked = size & 0x7FFF;
      // 48 frames the record; 168 frames the record together with the crypto
      // blob, whose own trailer then validates it where the walk stops.
      int want = masked == 48 || masked == 168 ? e_kqcrypto_ok : e_kqcrypto_corrupt;
      if (rc != want) {
        ADD_FAILURE() << "type " << type << " size field " << size << " gave " << rc;
        break;
      }
    }
}

TEST(ExtractBlobMemTest, AltBlobTooSmallForItsKeyIsCorrupt) {
  // An alt record right behind the crypto blob whose size leaves no room for
  // its 16-byte key beside its trailer. The window is an exact-size heap
  // block, so a key read past its end would also be caught by ASan.
  const std::string base = ReadFile(CorpusPath("md5_1000.qln"));
  for (unsigned size : {8u, 12u, 16u, 23u}) {
    SCOPED_TRACE(size);
    std::string d = base + std::string(size - 8, 'k');
    d += std::string("\x81\x07\x80", 3) + static_cast<char>(size) + "\xB1\x0B\xB1\x0B";
    std::vector<uint8_t> window(d.begin(), d.end());
    kqtest::State s = kqtest::NewState();
    EXPECT_EQ(e_kqcrypto_corrupt,
              kqcrypto_extract_blob_mem(s.get(), window.data(), window.size(), "correct horse",
                                        nullptr, nullptr, nullptr, nullptr));
  }
}

TEST(ExtractBlobMemTest, RejectsMissingArguments) {
  kqtest::State s = kqtest::NewState();
  uint8_t buf[200] = {};
  size_t blob_start = 99, num_keys = 99;
  int found = 99;
  EXPECT_EQ(e_kqcrypto_arginval,
            kqcrypto_extract_blob_mem(nullptr, buf, sizeof buf, "x", &blob_start, nullptr,
                                      &num_keys, &found));
  EXPECT_EQ(0u, blob_start);
  EXPECT_EQ(0u, num_keys);
  EXPECT_EQ(-1, found);
  EXPECT_EQ(e_kqcrypto_arginval, kqcrypto_extract_blob_mem(s.get(), nullptr, 200, "x", nullptr,
                                                           nullptr, nullptr, nullptr));
  EXPECT_EQ(e_kqcrypto_arginval, kqcrypto_extract_blob_mem(s.get(), buf, 200, nullptr, nullptr,
                                                           nullptr, nullptr, nullptr));
  EXPECT_EQ(e_kqcrypto_corrupt,
            kqcrypto_extract_blob_mem(s.get(), buf, 119, "x", nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(e_kqcrypto_corrupt,
            kqcrypto_extract_blob_mem(s.get(), buf, 200, "x", nullptr, nullptr, nullptr, nullptr));
}

// The crypto blob's fields, read straight from a corpus file.
struct BlobFields {
  uint8_t salt[16], locked[16], hash[16];
};
BlobFields FieldsOf(const std::string& file) {
  std::string d = ReadFile(CorpusPath(file));
  const char* blob = d.data() + d.size() - 120;
  BlobFields f;
  memcpy(f.locked, blob + 24, 16);
  memcpy(f.hash, blob + 40, 16);
  memcpy(f.salt, blob + 56, 16);
  return f;
}

TEST(FileExtractKeyTest, UnlocksMd5AndSha256LocksOnly) {
  struct KeyCase {
    const char* file;
    const char* passphrase;
    int want;
  };
  const KeyCase cases[] = {
      {"md5_1000.qln", "correct horse", 0},     {"sha256_70000.qln", "correct horse", 0},
      {"md5_1000.qln", "correct horse ", -1},   {"md5_1000.qln", "", -1},
      {"lock_sha1.qln", "correct horse", -1},   {"lock_sha384.qln", "correct horse", -1},
      {"lock_sha512.qln", "correct horse", -1}, {"empty_passphrase.qln", "", 0},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + c.passphrase);
    BlobFields f = FieldsOf(c.file);
    uint8_t key[16];
    EXPECT_EQ(c.want, file_extract_key(c.passphrase, f.salt, f.locked, f.hash, key));
  }
}

TEST(FileExtractKeyTest, SameKeyFromEitherPassphraseOfAnAltFile) {
  std::string window = Window("alt_alpha.qln");
  kqtest::State a = kqtest::NewState(), b = kqtest::NewState();
  const auto* buf = reinterpret_cast<const uint8_t*>(window.data());
  ASSERT_EQ(0, kqcrypto_extract_blob_mem(a.get(), buf, window.size(), "alpha", nullptr, nullptr,
                                         nullptr, nullptr));
  ASSERT_EQ(0, kqcrypto_extract_blob_mem(b.get(), buf, window.size(), "charlie", nullptr, nullptr,
                                         nullptr, nullptr));
  EXPECT_EQ(0, memcmp(a->file_key, b->file_key, 16));
  ASSERT_EQ(e_kqcrypto_badpassphrase,
            kqcrypto_extract_blob_mem(b.get(), buf, window.size(), "delta", nullptr, nullptr,
                                      nullptr, nullptr));
  EXPECT_STREQ("Passphrase doesn't match", b->errbuf);
  EXPECT_EQ(std::string(16, '\0'), std::string(reinterpret_cast<char*>(b->file_key), 16));
}

TEST(HashMethodsTest, TableMatchesChecksumTypes) {
  EXPECT_EQ(nullptr, kqcrypto_hash_methods[KQ_CSUM_TYPE_NONE].evp_source);
  EXPECT_EQ(EVP_MD_get_type(EVP_md5()),
            EVP_MD_get_type(kqcrypto_hash_methods[KQ_CSUM_TYPE_MD5].evp_source()));
  EXPECT_EQ(EVP_MD_get_type(EVP_sha256()),
            EVP_MD_get_type(kqcrypto_hash_methods[KQ_CSUM_TYPE_SHA2_256].evp_source()));
  EXPECT_EQ(0, memcmp(kqcrypto_magic_1, kqcrypto_hash_methods[KQ_CSUM_TYPE_MD5].blob_header, 4));
  for (int t = KQ_CSUM_TYPE_SHA1; t <= KQ_CSUM_MAX_TYPE; ++t) {
    EXPECT_EQ(0, memcmp(kqcrypto_magic_2, kqcrypto_hash_methods[t].blob_header, 4)) << t;
  }
}

}  // namespace

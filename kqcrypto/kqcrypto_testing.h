// Helpers shared by the kqcrypto tests: the protected-file corpus written by
// tests/protected/qln_writer.py, file access, and an owning state handle.
#pragma once

#include <dirent.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kqcrypto/kqcrypto_dec.h"

namespace kqtest {

inline std::string CorpusPath(const std::string& file) {
  return std::string(KQ_CORPUS_DIR) + "/" + file;
}
inline std::string KatPath(const std::string& file) { return std::string(KQ_KAT_DIR) + "/" + file; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline const nlohmann::json& Manifest() {
  static const nlohmann::json manifest =
      nlohmann::json::parse(ReadFile(CorpusPath("manifest.json")));
  return manifest;
}

inline nlohmann::json Case(const std::string& name) {
  for (const auto& c : Manifest()["cases"]) {
    if (c["name"] == name) return c;
  }
  return nullptr;
}

inline std::string Plain(const std::string& name) { return ReadFile(CorpusPath(name + ".plain")); }

struct StateCloser {
  void operator()(kqcrypto_state* s) const { kqcrypto_file_decrypt_close(&s); }
};
using State = std::unique_ptr<kqcrypto_state, StateCloser>;

inline State NewState() { return State(kqcrypto_file_decrypt_init()); }

// Opens `path` with `passphrase`; the result code goes to *code.
inline State Open(const std::string& path, const std::string& passphrase, int* code,
                  int* errnoval = nullptr) {
  State s = NewState();
  *code = kqcrypto_file_decrypt_open(passphrase.c_str(), path.c_str(), s.get(), errnoval);
  return s;
}

// The counts of successive deliveries into a buffer of `size` bytes, until a
// delivery of 0 bytes (included) or a failure (its code negated), at most
// `limit` calls. The bytes go to *data when given.
inline std::vector<long> Deliveries(kqcrypto_state* s, size_t size, std::string* data = nullptr,
                                    size_t limit = 100000) {
  std::vector<long> counts;
  std::vector<uint8_t> buf(size);
  for (size_t i = 0; i < limit; ++i) {
    size_t produced = 12345;
    int rc = kqcrypto_file_decrypt_some(s, buf.data(), buf.size(), &produced);
    if (rc != 0) {
      counts.push_back(-rc);
      break;
    }
    counts.push_back(static_cast<long>(produced));
    if (data != nullptr) data->append(reinterpret_cast<char*>(buf.data()), produced);
    if (produced == 0) break;
  }
  return counts;
}

inline std::string DecryptAll(kqcrypto_state* s, size_t size, int* code = nullptr) {
  std::string out;
  std::vector<long> counts = Deliveries(s, size, &out);
  if (code != nullptr)
    *code = counts.empty() || counts.back() >= 0 ? 0 : static_cast<int>(-counts.back());
  return out;
}

inline int CountOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

}  // namespace kqtest

// A temporary directory for a test, removed with everything in it when the
// object goes away.
//
// Thread-safety: the object is used by one test at a time.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
 public:
  // Creates a fresh directory under the system's temporary directory; the
  // name starts with `prefix`. Records a test failure when that fails.
  explicit TempDir(const std::string& prefix = "validator-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The full path of `name` inside the directory.
  std::string File(const std::string& name) const;
  // Writes `content` to `name` inside the directory; returns its full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport

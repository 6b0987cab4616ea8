/*
 * Makes a uniquely named directory, hands out paths inside it and deletes the tree on destruction.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <system_error>

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in tmpl itself, so tmpl holds the final name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << tmpl;
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return (path_ / name).string(); }

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = File(name);
  // The temporary stream closes at the end of this statement, before the caller gets the path.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace testsupport

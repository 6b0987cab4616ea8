// Test support for the unprotect module's tests: the protected-file corpus
// that the build writes, and a snippet runner with the module loaded.
//
// Thread-safety: used by one test thread.
#pragma once

#include <string>

#include "testing/lua_snippets.h"
#include "unprotect/unprotect_module.h"
#include "util/file_io.h"

namespace testsupport {

// The path of `file` in the corpus folder.
inline std::string CorpusPath(const std::string& file) {
  return std::string(KQ_CORPUS_DIR) + "/" + file;
}

// The content of the file at `path`; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  util::Result<std::string> text = util::ReadWholeFile(path);
  return text.ok() ? text.value() : "";
}

// Snippets run with the global `unprotect` (the module) and CORPUS (the
// corpus folder with a final "/") set.
class UnprotectSnippets : public LuaSnippets {
 public:
  UnprotectSnippets() : LuaSnippets({{"unprotect", unprotect::OpenUnprotect}}) {
    Run("unprotect = require('unprotect'); CORPUS = '" + std::string(KQ_CORPUS_DIR) + "/'");
  }
};

}  // namespace testsupport

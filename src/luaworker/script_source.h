// ScriptSource: the validation script that a daemon's script workers run,
// shared by them. It is read at start and read again at every reload (the
// daemon's SIGHUP); each read text is compiled once here, so that a script
// that does not compile is found before any file is (the workers still run
// the text they are given: such a run fails file by file, as it always has).
// Every worker looks at generation() between two files and, when it has
// changed, takes the new text with Current() and goes on with a fresh Lua
// state: the file in progress finishes with the old script, the next one
// starts with the new, and no file is run twice.
//
// Thread-safety: every method may be called from any thread; the text is
// handed out as a shared, immutable string, so a reload never changes the
// text of a run in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/mutex.h"
#include "util/status.h"
#include "util/thread_annotations.h"

namespace luaworker {

// The compiler's message for `text` ("<string>:2: unexpected symbol near
// '='", as a run of it would fail); empty when it compiles.
std::string CompileErrorOf(std::string_view text);

class ScriptSource {
 public:
  explicit ScriptSource(std::string path) : path_(std::move(path)) {}
  ScriptSource(const ScriptSource&) = delete;
  ScriptSource& operator=(const ScriptSource&) = delete;

  const std::string& path() const { return path_; }

  // What a Load found.
  struct Loaded {
    util::Status read;          // the read's error ("open PATH: reason"): nothing changed
    std::string compile_error;  // the text's compile error; empty when it compiles
    bool taken = false;         // the text is now the one in use
  };

  // Reads the file at path() and compiles its text. The first text read is
  // taken whether or not it compiles; a later one only when it compiles, so a
  // broken edit keeps the script in use.
  Loaded Load() EXCLUDES(mu_);

  // The text in use (null before the first taken Load) and its generation
  // (1 for the first text, one more for each text taken after it).
  std::shared_ptr<const std::string> Current(uint64_t* generation) const EXCLUDES(mu_);
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // The compile error of the text in use; empty when it compiles.
  std::string CompileError() const EXCLUDES(mu_);

 private:
  const std::string path_;
  mutable util::Mutex mu_;
  std::shared_ptr<const std::string> text_ GUARDED_BY(mu_);
  std::string compile_error_ GUARDED_BY(mu_);
  std::atomic<uint64_t> generation_{0};  // written under mu_
};

}  // namespace luaworker

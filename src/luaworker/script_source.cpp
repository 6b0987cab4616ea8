/*
 * Loads the validation script, test-compiles it in a throwaway state, and swaps text, error and
 * generation together under one lock.
 */
#include "luaworker/script_source.h"

#include <lua.hpp>

#include "luaworker/script_host.h"
#include "util/file_io.h"

namespace luaworker {

std::string CompileErrorOf(std::string_view text) {
  lua_State* L = luaL_newstate();
  if (L == nullptr) return "not enough memory";
  // The chunk name of the workers' runs, so that the messages agree.
  std::string error;
  // Only compiles: the chunk is never called, so the script has no effect here.
  if (luaL_loadbuffer(L, text.data(), text.size(), "=<string>") != 0) error = RawToString(L, -1);
  lua_close(L);
  return error;
}

ScriptSource::Loaded ScriptSource::Load() {
  Loaded loaded;
  util::Result<std::string> text = util::ReadWholeFile(path_);
  if (!text.ok()) {
    loaded.read = text.status();
    return loaded;
  }
  loaded.compile_error = CompileErrorOf(text.value());
  // Reading and compiling are done by now, so workers calling Current wait only for the swap.
  util::MutexLock lock(&mu_);
  if (text_ != nullptr && !loaded.compile_error.empty()) return loaded;
  text_ = std::make_shared<const std::string>(std::move(text).value());
  compile_error_ = loaded.compile_error;
  generation_.fetch_add(1, std::memory_order_release);
  loaded.taken = true;
  return loaded;
}

std::shared_ptr<const std::string> ScriptSource::Current(uint64_t* generation) const {
  // The lock makes text and generation a matching pair, which is why a relaxed load is enough.
  util::MutexLock lock(&mu_);
  *generation = generation_.load(std::memory_order_relaxed);
  return text_;
}

std::string ScriptSource::CompileError() const {
  util::MutexLock lock(&mu_);
  return compile_error_;
}

}  // namespace luaworker

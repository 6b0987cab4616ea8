/*
 * Lets C++ code pull blocks from a script's argument, either through a descriptor opened here for
 * a path or through the native reader of an object on the Lua stack. OpenLuaInput picks the route,
 * and fd_ >= 0 then tells Read and Seek which one holds. A misuse met by Read is stored and not
 * raised; the caller hands the input to RaiseMisuse afterwards.
 */
#include "luapolicy/lua_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <lua.hpp>

#include "scriptmod/module_support.h"
#include "scriptmod/native_reader.h"
#include "util/system_error.h"

namespace luapolicy {
namespace {

constexpr char kClosedFile[] = "attempt to use a closed file";

}  // namespace

LuaInput::~LuaInput() {
  if (fd_ >= 0) ::close(fd_);
}

util::Result<size_t> LuaInput::Read(uint8_t* data, size_t size) {
  if (fd_ >= 0) {
    for (;;) {
      const ssize_t n = ::read(fd_, data, size);
      if (n >= 0) return static_cast<size_t>(n);
      // A read that a signal interrupted is simply tried again; any other error ends the call.
      if (errno != EINTR) return util::Result<size_t>::Error(util::ErrnoText(errno));
    }
  }
  scriptmod::NativeRead r =
      scriptmod::ReadNative(L_, idx_, reader_, reinterpret_cast<char*>(data), size);
  switch (r.outcome) {
    case scriptmod::NativeRead::Outcome::kOk:
      return r.count;
    case scriptmod::NativeRead::Outcome::kMisuse:
      misuse_ = r.message;
      break;
    case scriptmod::NativeRead::Outcome::kFailed:
      break;
  }
  return util::Result<size_t>::Error(r.message);
}

int64_t LuaInput::Seek(int64_t offset, int whence) {
  if (fd_ >= 0) return ::lseek(fd_, offset, whence);
  if (!lua_file_) return -1;
  FILE** f = scriptmod::TestBox<FILE*>(L_, idx_, LUA_FILEHANDLE);
  // *f is null once the script has closed the file, so the stream is looked up afresh at each
  // Seek.
  if (f == nullptr || *f == nullptr || ::fseeko(*f, offset, whence) != 0) return -1;
  return ::ftello(*f);
}

std::unique_ptr<LuaInput> OpenLuaInput(lua_State* L, int arg, std::string* error) {
  // The input keeps this index while the stack grows, so a relative one is made absolute: with 3
  // values on the stack, -1 becomes 3.
  if (arg < 0) arg = lua_gettop(L) + arg + 1;
  if (lua_type(L, arg) == LUA_TSTRING) {
    const char* path = lua_tostring(L, arg);
    // Not blocking in open (a FIFO without a writer), and regular files
    // only: a read of anything else could wait beyond the stop.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      *error = std::string(path) + ": " + util::ErrnoText(errno);
      return nullptr;
    }
    struct stat st;
    // Checked on the open descriptor, so the file tested is the one that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = std::string(path) + ": " +
               (S_ISDIR(st.st_mode) ? "Is a directory" : "not a regular file");
      ::close(fd);
      return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<LuaInput>(new LuaInput(L, arg, fd, nullptr, false));
  }
  FILE** f = scriptmod::TestBox<FILE*>(L, arg, LUA_FILEHANDLE);
  // Tested before the reader lookup, so that a closed file gets this message and not the argument
  // error below.
  if (f != nullptr && *f == nullptr) luaL_error(L, kClosedFile);
  if (const scriptmod::NativeReader* reader = scriptmod::FindOpenNativeReader(L, arg)) {
    // A Lua file seeks unless it is a pipe (io.popen) or the like.
    const bool seeks = f != nullptr && ::fseeko(*f, 0, SEEK_CUR) == 0;
    return std::unique_ptr<LuaInput>(new LuaInput(L, arg, -1, reader, seeks));
  }
  // Raises and does not return, so the null below never reaches a caller.
  luaL_argerror(L, arg, "file, path or archive entry expected");
  return nullptr;
}

void RaiseMisuse(lua_State* L, const LuaInput& input) {
  if (!input.misuse().empty()) luaL_error(L, "%s", input.misuse().c_str());
}

}  // namespace luapolicy

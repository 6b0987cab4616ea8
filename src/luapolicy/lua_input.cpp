#include "luapolicy/lua_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <lua.hpp>

#include "luapolicy/archive_module.h"
#include "scriptmod/module_support.h"
#include "unprotect/unprotect_module.h"
#include "util/system_error.h"

namespace luapolicy {
namespace {

constexpr char kClosedFile[] = "attempt to use a closed file";

}  // namespace

LuaInput::~LuaInput() {
  if (fd_ >= 0) ::close(fd_);
}

size_t LuaInput::MinRead() const { return kind_ == Kind::kProtected ? 128 : 1; }

util::Result<size_t> LuaInput::Read(uint8_t* data, size_t size) {
  switch (kind_) {
    case Kind::kPath: {
      for (;;) {
        const ssize_t n = ::read(fd_, data, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return util::Result<size_t>::Error(util::ErrnoText(errno));
      }
    }
    case Kind::kLuaFile: {
      FILE** f = scriptmod::TestBox<FILE*>(L_, idx_, LUA_FILEHANDLE);
      if (f == nullptr || *f == nullptr) return util::Result<size_t>::Error(kClosedFile);
      const size_t n = std::fread(data, 1, size, *f);
      if (n < size && std::ferror(*f)) return util::Result<size_t>::Error(util::ErrnoText(errno));
      return n;
    }
    case Kind::kProtected:
      return unprotect::ReadObject(L_, idx_, data, size);
    case Kind::kEntry:
      return ReadEntryReader(L_, idx_, data, size);
  }
  return util::Result<size_t>::Error("unreadable input");
}

int64_t LuaInput::Seek(int64_t offset, int whence) {
  if (kind_ == Kind::kPath) return ::lseek(fd_, offset, whence);
  if (kind_ != Kind::kLuaFile) return -1;
  FILE** f = scriptmod::TestBox<FILE*>(L_, idx_, LUA_FILEHANDLE);
  if (f == nullptr || *f == nullptr || ::fseeko(*f, offset, whence) != 0) return -1;
  return ::ftello(*f);
}

std::unique_ptr<LuaInput> OpenLuaInput(lua_State* L, int arg, std::string* error) {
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
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = std::string(path) + ": " + (S_ISDIR(st.st_mode) ? "Is a directory" : "not a regular file");
      ::close(fd);
      return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<LuaInput>(new LuaInput(LuaInput::Kind::kPath, L, arg, fd));
  }
  FILE** f = scriptmod::TestBox<FILE*>(L, arg, LUA_FILEHANDLE);
  if (f != nullptr) {
    if (*f == nullptr) luaL_argerror(L, arg, kClosedFile);
    return std::unique_ptr<LuaInput>(new LuaInput(LuaInput::Kind::kLuaFile, L, arg, -1));
  }
  if (unprotect::IsOpenObject(L, arg)) {
    return std::unique_ptr<LuaInput>(new LuaInput(LuaInput::Kind::kProtected, L, arg, -1));
  }
  if (IsEntryReader(L, arg)) return std::unique_ptr<LuaInput>(new LuaInput(LuaInput::Kind::kEntry, L, arg, -1));
  luaL_argerror(L, arg, "file, path or archive entry expected");
  return nullptr;
}

}  // namespace luapolicy

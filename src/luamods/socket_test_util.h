// Test helpers for the socket family: a Lua state with the socket modules
// preloaded that runs snippets and returns their results as text, and a
// loopback TCP server whose connections are handled by a test's function.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <lua.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "luamods/http_module.h"
#include "luamods/socket_modules.h"

namespace luamods::testing {

// A Lua state with the standard libraries and the socket family in
// package.preload (package.path and cpath empty).
class LuaSnippets {
 public:
  LuaSnippets() {
    L_ = luaL_newstate();
    luaL_openlibs(L_);
    Preload(L_);
  }
  ~LuaSnippets() { lua_close(L_); }
  LuaSnippets(const LuaSnippets&) = delete;
  LuaSnippets& operator=(const LuaSnippets&) = delete;

  static void Preload(lua_State* L) {
    struct Entry {
      const char* name;
      lua_CFunction fn;
    };
    static constexpr Entry kEntries[] = {
        {"ltn12", OpenLtn12},
        {"mime.core", OpenMimeCore},
        {"mime", OpenMime},
        {"socket", OpenSocket},
        {"socket.core", OpenSocketCore},
        {"socket.except", OpenSocketExcept},
        {"socket.ftp", OpenSocketFtp},
        {"socket.headers", OpenSocketHeaders},
        {"socket.http", OpenSocketHttp},
        {"socket.smtp", OpenSocketSmtp},
        {"socket.tp", OpenSocketTp},
        {"socket.url", OpenSocketUrl},
    };
    lua_getglobal(L, "package");
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "path");
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "cpath");
    lua_getfield(L, -1, "preload");
    for (const Entry& e : kEntries) {
      lua_pushcfunction(L, e.fn);
      lua_setfield(L, -2, e.name);
    }
    lua_pop(L, 2);
  }

  lua_State* state() { return L_; }

  // Runs `code` as a chunk: its results as text joined by "|" (nil as "nil",
  // other values by tostring), or "error: " and the error's text.
  std::string Run(const std::string& code) {
    int top = lua_gettop(L_);
    if (luaL_loadbuffer(L_, code.data(), code.size(), "=snippet") != 0 ||
        lua_pcall(L_, 0, LUA_MULTRET, 0) != 0) {
      std::string err = "error: ";
      err += lua_isstring(L_, -1) ? lua_tostring(L_, -1) : luaL_typename(L_, -1);
      lua_settop(L_, top);
      return err;
    }
    std::string out;
    for (int i = top + 1; i <= lua_gettop(L_); ++i) {
      if (i > top + 1) out += "|";
      lua_getglobal(L_, "tostring");
      lua_pushvalue(L_, i);
      lua_call(L_, 1, 1);
      out += lua_tostring(L_, -1);
      lua_pop(L_, 1);
    }
    lua_settop(L_, top);
    return out;
  }

 private:
  lua_State* L_;
};

// A TCP server on 127.0.0.1 (an ephemeral port) that runs `handler` for each
// connection it accepts, on a thread of its own (or, with `inline_handler`, on
// the accepting thread); the handler owns the descriptor.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit LoopbackServer(Handler handler, bool inline_handler = false)
      : handler_(std::move(handler)), inline_(inline_handler) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, ::listen(listen_fd_, 128));
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~LoopbackServer() {
    stop_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread& t : handlers_) t.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void AcceptLoop() {
    // Connections that completed before the stop are still taken.
    for (;;) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        if (stop_) return;
        continue;
      }
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      if (inline_) {
        handler_(fd);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      handlers_.emplace_back([this, fd] { handler_(fd); });
    }
  }

  Handler handler_;
  bool inline_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> handlers_;
};

// Writes all of `data` to `fd`.
inline void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads from `fd` until `stop` is found in what was read, the peer closes, or
// an error; returns everything read.
inline std::string ReadUntil(int fd, const std::string& stop) {
  std::string got;
  char buf[4096];
  while (stop.empty() || got.find(stop) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace luamods::testing

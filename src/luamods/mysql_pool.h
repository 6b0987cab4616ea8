// The idle connections of one Lua state's `mysql` clients: set_keepalive puts
// a connection here, and the next connect with the same options takes it back.
//
// The pool lives in the state's registry (one per state, never shared between
// threads) and closes what it still holds when the state is closed. It keeps
// at most kPoolSize connections; putting one more closes the oldest.
//
// Thread-safety: used only on the thread that owns the state.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct lua_State;
typedef struct st_mysql MYSQL;

namespace luamods::mysql {

inline constexpr size_t kPoolSize = 8;

class ConnectionPool {
 public:
  // The pool of `L`, made on first use.
  static ConnectionPool& Of(lua_State* L);

  ConnectionPool() = default;
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Removes and returns the connection put most recently under `key`, or
  // null. The caller owns it.
  MYSQL* Take(const std::string& key);

  // Closes every connection kept under `key`.
  void Drop(const std::string& key);

  // Takes ownership of `conn`, kept under `key`.
  void Put(std::string key, MYSQL* conn);

  size_t size() const { return idle_.size(); }

 private:
  std::vector<std::pair<std::string, MYSQL*>> idle_;  // oldest first
};

}  // namespace luamods::mysql

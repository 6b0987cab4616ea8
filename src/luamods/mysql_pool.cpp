#include "luamods/mysql_pool.h"

#include <mysql.h>

#include <lua.hpp>

namespace luamods::mysql {
namespace {

// The registry key of the pool; its value is a userdata holding a pointer.
constexpr char kRegistryKey = 0;
constexpr char kMetatable[] = "mysql.pool";

struct Box {
  ConnectionPool* pool;
};

int PoolGc(lua_State* L) {
  auto* box = static_cast<Box*>(lua_touserdata(L, 1));
  delete box->pool;
  box->pool = nullptr;
  return 0;
}

}  // namespace

ConnectionPool& ConnectionPool::Of(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kRegistryKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* found = static_cast<Box*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (found != nullptr && found->pool != nullptr) return *found->pool;

  lua_pushlightuserdata(L, const_cast<char*>(&kRegistryKey));
  auto* box = static_cast<Box*>(lua_newuserdata(L, sizeof(Box)));
  box->pool = nullptr;
  if (luaL_newmetatable(L, kMetatable) != 0) {
    lua_pushcfunction(L, PoolGc);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  box->pool = new ConnectionPool();
  lua_rawset(L, LUA_REGISTRYINDEX);
  return *box->pool;
}

ConnectionPool::~ConnectionPool() {
  for (auto& entry : idle_) mysql_close(entry.second);
}

MYSQL* ConnectionPool::Take(const std::string& key) {
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->first == key) {
      MYSQL* conn = it->second;
      idle_.erase(std::next(it).base());
      return conn;
    }
  }
  return nullptr;
}

void ConnectionPool::Drop(const std::string& key) {
  std::erase_if(idle_, [&key](const std::pair<std::string, MYSQL*>& entry) {
    if (entry.first != key) return false;
    mysql_close(entry.second);
    return true;
  });
}

void ConnectionPool::Put(std::string key, MYSQL* conn) {
  if (idle_.size() >= kPoolSize) {
    mysql_close(idle_.front().second);
    idle_.erase(idle_.begin());
  }
  idle_.emplace_back(std::move(key), conn);
}

}  // namespace luamods::mysql

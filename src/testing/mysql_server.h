// Test support: the private MariaDB server that the test command starts with
// tests/servers/mariadb, as its `export` lines describe it.
//
// Without the server, tests skip with a message that says how to start it,
// unless VALIDATOR_REQUIRE_SERVERS=1 asks for the server, and then they fail:
//
//   void SetUp() override {
//     if (!server_) {
//       if (testsupport::MysqlServerRequired()) FAIL() << testsupport::kNoMysqlServer;
//       GTEST_SKIP() << testsupport::kNoMysqlServer;
//     }
//     ...
//   }
#pragma once

#include <cstdlib>
#include <lua.hpp>
#include <optional>
#include <string>

namespace testsupport {

inline constexpr char kNoMysqlServer[] =
    "no MariaDB test server: VALIDATOR_TEST_MYSQL_* are not set "
    "(eval \"$(tests/servers/mariadb start DIR)\" starts one)";

struct MysqlServer {
  std::string socket, host, port, user, password, db;
};

inline bool MysqlServerRequired() {
  const char* v = std::getenv("VALIDATOR_REQUIRE_SERVERS");
  return v != nullptr && std::string(v) == "1";
}

// The server from the environment, or nothing when any variable is missing.
inline std::optional<MysqlServer> MysqlServerFromEnv() {
  MysqlServer s;
  const std::pair<const char*, std::string*> vars[] = {
      {"VALIDATOR_TEST_MYSQL_SOCKET", &s.socket},     {"VALIDATOR_TEST_MYSQL_HOST", &s.host},
      {"VALIDATOR_TEST_MYSQL_PORT", &s.port},         {"VALIDATOR_TEST_MYSQL_USER", &s.user},
      {"VALIDATOR_TEST_MYSQL_PASSWORD", &s.password}, {"VALIDATOR_TEST_MYSQL_DB", &s.db},
  };
  for (const auto& [name, field] : vars) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    *field = v;
  }
  return s;
}

// Sets the globals SOCK and TCP in `L`: connect options for the server over
// its unix socket and over loopback TCP.
inline void SetMysqlConnectOptions(lua_State* L, const MysqlServer& s) {
  for (const char* name : {"SOCK", "TCP"}) {
    lua_newtable(L);
    const bool tcp = std::string(name) == "TCP";
    if (tcp) {
      lua_pushstring(L, s.host.c_str());
      lua_setfield(L, -2, "host");
      lua_pushnumber(L, std::atoi(s.port.c_str()));
      lua_setfield(L, -2, "port");
    } else {
      lua_pushstring(L, s.socket.c_str());
      lua_setfield(L, -2, "path");
    }
    lua_pushstring(L, s.user.c_str());
    lua_setfield(L, -2, "user");
    lua_pushstring(L, s.password.c_str());
    lua_setfield(L, -2, "password");
    lua_pushstring(L, s.db.c_str());
    lua_setfield(L, -2, "database");
    lua_setglobal(L, name);
  }
}

}  // namespace testsupport

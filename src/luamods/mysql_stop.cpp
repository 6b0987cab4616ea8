#include "luamods/mysql_stop.h"

namespace luamods {

MysqlStopWatch::MysqlStopWatch(lua_State* L, MYSQL* conn) {
  const int fd = static_cast<int>(mysql_get_socket(conn));
  if (fd >= 0) lent_.emplace(L, fd);
}

}  // namespace luamods

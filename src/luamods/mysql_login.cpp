#include "luamods/mysql_login.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysql/plugin_auth.h>
#include <stdarg.h>

#include <array>
#include <string_view>
#include <utility>

// From mysql/client_plugin.h, which does not compile here: it includes a
// header (ma_compress.h) that Debian's package does not ship. The layout of an
// authentication plugin and the two calls of the plugin registry. (The one
// other private declaration in the tree, Lua's, is scriptmod/lua_private.h.)
struct st_mysql_client_plugin;
extern "C" {
st_mysql_client_plugin* mysql_client_find_plugin(MYSQL* mysql, const char* name, int type);
st_mysql_client_plugin* mysql_client_register_plugin(MYSQL* mysql, st_mysql_client_plugin* plugin);
}

namespace luamods::mysql {
namespace {

constexpr int kAuthenticationPlugin = 2;
constexpr unsigned kAuthenticationInterface = 0x0100;

struct AuthPlugin {
  int type;
  unsigned interface_version;
  const char* name;
  const char* author;
  const char* desc;
  unsigned version[3];
  const char* license;
  void* mysql_api;
  int (*init)(char*, size_t, int, va_list);
  int (*deinit)();
  int (*options)(const char* option, const void*);
  int (*authenticate_user)(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);
};

constexpr char kAllowed[] = "mysql_native_password,client_ed25519";

// The methods the connector would load from its plugin directory.
constexpr std::array<const char*, 4> kStandIns = {"mysql_clear_password", "dialog",
                                                  "sha256_password", "caching_sha2_password"};

thread_local const char* refused = nullptr;

template <size_t I>
int Refuse(MYSQL_PLUGIN_VIO*, MYSQL*) {
  refused = kStandIns[I];
  return CR_ERROR;
}

template <size_t I>
AuthPlugin MakeStandIn() {
  AuthPlugin p{};
  p.type = kAuthenticationPlugin;
  p.interface_version = kAuthenticationInterface;
  p.name = kStandIns[I];
  p.author = "";
  p.desc = "refuses this login method";
  p.license = "";
  p.authenticate_user = Refuse<I>;
  return p;
}

template <size_t... I>
std::array<AuthPlugin, kStandIns.size()> MakeStandIns(std::index_sequence<I...>) {
  return {MakeStandIn<I>()...};
}

// The stand-ins (the connector keeps pointers to them for the life of the
// process) and the list of methods to allow.
struct Registry {
  std::array<AuthPlugin, kStandIns.size()> stand_ins =
      MakeStandIns(std::make_index_sequence<kStandIns.size()>());
  std::string list = kAllowed;

  Registry() {
    MYSQL* conn = mysql_init(nullptr);
    if (conn == nullptr) return;
    for (auto& plugin : stand_ins) {
      auto* general = reinterpret_cast<st_mysql_client_plugin*>(&plugin);
      mysql_client_register_plugin(conn, general);
      // Only a stand-in that is in place may be named in the list: were the
      // real method loaded already, the list would let it run.
      if (mysql_client_find_plugin(conn, plugin.name, kAuthenticationPlugin) == general) {
        list += ',';
        list += plugin.name;
      }
    }
    mysql_close(conn);
  }
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void InstallLoginMethods() { TheRegistry(); }

const char* LoginMethodList() { return TheRegistry().list.c_str(); }

std::string RefusedLoginText(MYSQL* conn) {
  const char* name = refused;
  refused = nullptr;
  constexpr std::string_view kOnly = "; only mysql_native_password and client_ed25519 are allowed";
  if (name != nullptr) {
    return std::string("the server asked for the login method ") + name + ", which is refused" +
           std::string(kOnly);
  }
  if (mysql_errno(conn) == CR_PLUGIN_NOT_ALLOWED) {
    // The connector refused it itself: mysql_old_password (built into the
    // connector, so without a stand-in) or a method it does not know.
    return "the server asked for mysql_old_password or another login method that is refused" +
           std::string(kOnly);
  }
  return "";
}

}  // namespace luamods::mysql

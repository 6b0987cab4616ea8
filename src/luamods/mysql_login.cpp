#include "luamods/mysql_login.h"

#include <errmsg.h>
#include <dirent.h>
#include <mariadb_version.h>
#include <mysql.h>
#include <mysql/plugin_auth.h>
#include <stdarg.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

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

// The methods the connector would load from its plugin directory, named
// here so that they are refused even where the folder lacks them.
constexpr std::array<const char*, 4> kKnownStandIns = {"mysql_clear_password", "dialog",
                                                       "sha256_password", "caching_sha2_password"};

// Stand-ins: the known ones, then one per other plugin file found in the
// connector's plugin folders, up to this many in all.
constexpr size_t kMaxStandIns = 64;

// The stand-ins' names, set once by the Registry before any can run.
std::array<std::string, kMaxStandIns> stand_in_names;

thread_local const char* refused = nullptr;

template <size_t I>
int Refuse(MYSQL_PLUGIN_VIO*, MYSQL*) {
  refused = stand_in_names[I].c_str();
  return CR_ERROR;
}

using AuthFunction = int (*)(MYSQL_PLUGIN_VIO*, MYSQL*);

template <size_t... I>
constexpr std::array<AuthFunction, sizeof...(I)> RefuseFunctions(std::index_sequence<I...>) {
  return {Refuse<I>...};
}

constexpr std::array<AuthFunction, kMaxStandIns> kRefuse =
    RefuseFunctions(std::make_index_sequence<kMaxStandIns>());

// The folders that the connector loads plugins from: MARIADB_PLUGIN_DIR when
// set, and the one it was built with.
std::vector<std::string> PluginFolders() {
  std::vector<std::string> folders;
  const char* env = std::getenv("MARIADB_PLUGIN_DIR");
  if (env != nullptr && *env != '\0') folders.emplace_back(env);
  folders.emplace_back(MARIADB_PLUGINDIR);
  return folders;
}

// The names of the plugin files ("name.so") in `folder`.
std::vector<std::string> PluginFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string_view file(e->d_name);
    if (file.size() > 3 && file.ends_with(".so")) names.emplace_back(file.substr(0, file.size() - 3));
  }
  closedir(d);
  return names;
}

bool IsAllowed(std::string_view name) {
  return name == "mysql_native_password" || name == "client_ed25519";
}

// The stand-ins (the connector keeps pointers to them for the life of the
// process) and the list of methods to allow.
struct Registry {
  std::array<AuthPlugin, kMaxStandIns> stand_ins{};
  std::string list = kAllowed;

  Registry() {
    size_t count = 0;
    auto add = [&](const std::string& name) {
      if (count == kMaxStandIns || IsAllowed(name)) return;
      for (size_t i = 0; i < count; ++i) {
        if (stand_in_names[i] == name) return;
      }
      stand_in_names[count++] = name;
    };
    for (const char* name : kKnownStandIns) add(name);
    for (const std::string& folder : PluginFolders()) {
      for (const std::string& name : PluginFiles(folder)) add(name);
    }
    MYSQL* conn = mysql_init(nullptr);
    if (conn == nullptr) return;
    for (size_t i = 0; i < count; ++i) {
      AuthPlugin& plugin = stand_ins[i];
      plugin.type = kAuthenticationPlugin;
      plugin.interface_version = kAuthenticationInterface;
      plugin.name = stand_in_names[i].c_str();
      plugin.author = "";
      plugin.desc = "refuses this login method";
      plugin.license = "";
      plugin.authenticate_user = kRefuse[i];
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

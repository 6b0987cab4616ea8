// The login methods that the mysql module lets a server choose, and the name
// of the one it refused.
//
// Allowed are only methods that prove the password without handing it, or a
// weak hash of it, to the server: mysql_native_password and client_ed25519.
// Refused are those that send the password itself (mysql_clear_password,
// dialog), the pre-4.1 scramble (mysql_old_password), and those that send it
// encrypted under a key the server supplies, or inside TLS to whoever ends the
// TLS connection (sha256_password, caching_sha2_password's full path).
//
// The connector's own restriction (its restricted_auth option, given the list
// below) refuses every other method, but its message does not name the method
// the server asked for, and it compares names as substrings of the list (a
// method named "password", or one with an empty name, passes it and is looked
// up as a plugin file). So the connector's loadable methods are replaced,
// once per process, by stand-ins that refuse and note their name: the four
// known ones, and one for every other plugin file (name.so) found at that
// time in the connector's plugin folders (MARIADB_PLUGIN_DIR when set, and
// the one it was built with), up to 64 in all, except client_ed25519. No
// plugin file that a later package puts there is loaded for a login.
//
// Thread-safety: InstallLoginMethods once before any connection (under the
// library's start-up); the rest on any thread, the refused name per thread.
#pragma once

#include <string>

typedef struct st_mysql MYSQL;

namespace luamods::mysql {

// Registers the stand-ins. REQUIRES: the client library has been started.
void InstallLoginMethods();

// The value of the connector's restricted_auth option: the allowed methods and
// the stand-ins that are in place.
const char* LoginMethodList();

// The error text for a connect that failed on `conn`, when it failed because
// the server asked for a method that is not allowed; empty otherwise. Forgets
// the name a stand-in noted on this thread.
std::string RefusedLoginText(MYSQL* conn);

}  // namespace luamods::mysql

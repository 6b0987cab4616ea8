// Where the configuration file is searched and written, and the path helpers
// behind it. The directory of the executable comes from the ConfigDirs given,
// or else from /proc/self/exe (the real path, symbolic links resolved).
//
// Thread-safety: every function is safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "conf/config.h"
#include "util/status.h"
#include "util/system_error.h"

namespace conf {

// The name of the configuration file without extension, and its extensions in
// the order they are tried within one directory.
inline constexpr std::string_view kConfigName = "validator";
inline constexpr std::string_view kConfigExtensions[] = {"json",       "toml",  "yaml", "yml",
                                                         "properties", "props", "prop", "hcl"};
inline constexpr std::string_view kSystemConfigDir = "/opt/quillon/etc/";

// Lexical clean-up of a path as Go's filepath.Clean: repeated "/" collapsed,
// "." removed, "dir/.." removed; "" gives ".".
std::string CleanPath(std::string_view path);
// `dir` and `rel` joined by "/" and cleaned.
std::string JoinPath(std::string_view dir, std::string_view rel);

// The directories searched, in order: "../config" beside the executable, then
// the system directory, each cleaned, without duplicates.
util::Result<std::vector<std::string>> SearchPaths(const ConfigDirs& dirs);

// "../config/validator.yaml" beside the executable, cleaned.
util::Result<std::string> WritePath(const ConfigDirs& dirs);

// The configuration's path errors give the system's text in lower case:
// "open /x: no such file or directory" (util::PathError with this case).
inline constexpr util::ErrnoCase kPathErrorCase = util::ErrnoCase::kLowerFirst;

}  // namespace conf

// Inside the settings loader: finding and reading the configuration file.
// Thread-safety: pure functions over the file system.
#pragma once

#include <string>
#include <vector>

#include "conf/config.h"
#include "conf/value.h"

namespace conf {

struct Settings::Impl {
  Value defaults;                                    // DefaultConfig as a key tree
  Value file;                                        // the file's map, or null
  std::vector<std::pair<std::string, Value>> flags;  // overrides at load time
};

// The outcome of looking for the configuration file: its content (a map) and
// path, or the reason it contributes nothing.
struct FileLoad {
  std::string path;    // the file found; empty when none
  Value content;       // its parsed content when `reason` is empty
  std::string reason;  // why there is no content, for "Can't read config: %s"
};

// Tries validator.<ext> in each directory, extensions in their order, and
// reads and parses the first regular file found. The reasons:
//   Config File "validator" Not Found in "[dir1 dir2]"
//   open <path>: <system error>            (also read errors)
//   While parsing config: <parser message>
FileLoad ReadConfigFile(const std::vector<std::string>& dirs);

}  // namespace conf

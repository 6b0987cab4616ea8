// Writing the configuration file: the record's YAML text and the atomic
// replacement of a file.
// Thread-safety: pure functions over the file system.
#pragma once

#include <string>
#include <string_view>

#include "conf/config.h"
#include "conf/value.h"
#include "util/status.h"

namespace conf {

// The record as YAML: every field in field order under its name, LogConfig a
// nested mapping (two-space indentation), Servers a sequence whose items start
// at the key's indentation ("- ID: 0"), Pass and ObfuscatedPass left out when
// empty, an empty list as []. Texts that would read back as another type or
// hold special characters are double-quoted.
std::string ConfigYaml(const Config& config);

// The YAML block text of a map value (as ConfigYaml prints it).
std::string YamlBlock(const Value& map);

// The configuration file that the next start will read once WriteConfig has
// written its file: the first candidate of the search (directories and
// extensions in their order) that exists and is not a directory, counting the
// written file as existing. It differs from the written file when, for
// example, a validator.json lies beside the executable.
util::Result<std::string> ConfigFileReadAfterWrite(const ConfigDirs& dirs = {});

// Replaces the file at `path` (following a symbolic link to its target) with
// `data`: written to a temporary file in the same directory, flushed to disk,
// then renamed over the old one. An existing file keeps its permission bits
// and owner (an owner that cannot be kept is an error); a new file gets 0600.
// On any failure the old file is untouched and the temporary file removed.
// The text is written to an unnamed file (O_TMPFILE) that is named
// ".validator.yaml.XXXXXX" only once complete, just before the rename, so a
// process killed while writing leaves nothing; temporary files of that name
// that a kill left (between naming and rename, or on a file system without
// unnamed files) are removed by the next write. The directory is not created.
util::Status WriteFileAtomically(const std::string& path, std::string_view data);

}  // namespace conf

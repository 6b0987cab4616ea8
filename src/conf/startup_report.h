// Start-up lines that say what the configuration loader read, logged beside
// the fixed lines of loading and of the start-up checks (never instead of
// them): which file was read and in which format, why a file contributed
// nothing, keys that no setting has, and settings that start but cannot work.
//
// No line here shows a configuration value that may hold a secret: keys, file
// paths, certificate paths and counts only; a parser's reason has anything it
// quoted from the file cut off and URL passwords masked.
//
// Thread-safety: the Report* functions read the file system and log; call them
// on the main thread at start-up, like the loader. The other functions are
// pure.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conf/config.h"
#include "conf/value.h"

namespace conf {

// A key of the configuration file that no setting has, with its place as
// written ("LogConfig.Fromat", "Servers[1].Password") and the nearest known
// key ("Format", "Pass"), empty when none is near.
struct UnknownKey {
  std::string path;
  std::string suggestion;
};

// The unknown keys of a parsed configuration file (a map; anything else has
// none), in file order. Keys are compared as the loader compares them: without
// regard to case. Inside `LogConfig` the logging keys are known, inside each
// entry of `Servers` the server keys.
std::vector<UnknownKey> FindUnknownKeys(const Value& file_content);

// The entry of `known` nearest to `key` by edit distance, letters compared
// without regard to case; a known key that starts with `key`, or that `key`
// starts with, counts as near. Empty when the best distance is more than a
// third of the longer name (at least 2): a guess that far off misleads.
std::string NearestKey(std::string_view key, std::span<const std::string> known);

// The format that an extension of the configuration file names: "json",
// "toml", "yaml" (yaml, yml), "properties" (properties, props, prop), "hcl".
std::string_view FormatOfPath(std::string_view path);

// A parser's or reader's reason, fit for the log: what it quoted from the file
// ("; last read: ...") cut off and URL passwords masked.
std::string ReasonForLog(std::string_view reason);

// Looks for the configuration file as the loader does and logs:
// - when none was found: at error level "No configuration file found" with the
//   directories searched (every command then stops at the password check);
// - when it could not be read or parsed: at error level "Configuration file
//   could not be read, it is ignored" with the file and the reason;
// - otherwise one warning "Unknown configuration key ignored" per unknown key,
//   with the file, the key and the nearest known key.
// Called once per process, after logging is configured and before the fixed
// start-up checks, so that their fatal line is never the only visible cause.
void ReportConfigFile(const ConfigDirs& dirs = {});

// Logs at info level "Quillon Validator starting" with the version, the build
// date, and the configuration file read with its format, or that none was
// found and where the loader looked. At the start of the daemon and of the
// script test.
void ReportStartup(std::string_view version, std::string_view build_date,
                   const ConfigDirs& dirs = {});

// Warnings about a decoded configuration that starts but cannot do its work:
// `MaxRoutines` below 1 (files are fetched, none is validated) and each
// `RootCertificatePaths` entry that cannot be read as a file. At daemon start.
void ReportConfigWarnings(const Config& config);

}  // namespace conf

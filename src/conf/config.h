// Configuration records and the operations on them: loading the settings from
// defaults, the configuration file, the environment and given flags
// (InitConfig), decoding them into a Config (GetConfig), writing a Config back as
// YAML (WriteConfig) and masking its passwords for logs (RedactConfig).
//
// The flags given on the command line and the folders searched come in as
// values (FlagOverrides, ConfigDirs) to every load; the loader keeps no state
// between loads.
//
// Where each declaration below is defined:
//   Settings, InitConfig                       settings.cpp
//   DecodeConfig, DecodeLogConfig, GetConfig   config_decode.cpp
//   WriteConfig                                config_write.cpp
//   RedactConfig, ConfigForLog, ServerForLog   config_format.cpp
//   ExecutableDir                              config_paths.cpp
//   ConfigureLogging                           log_configure.cpp
//
// Thread-safety: the records are plain values. Loading, decoding and writing run
// on the main thread at start-up and in the one-shot commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conf/value.h"
#include "log/log.h"
#include "util/status.h"

namespace conf {

// The logging record belongs to the logger; the configuration holds it.
using LogConfig = logging::LogConfig;

struct Server {
  int64_t ID = 0;
  std::string Name;
  std::string URL;
  std::string User;
  std::string Pass;
  std::string ObfuscatedPass;
};

struct Config {
  bool Debug = false;
  ::conf::LogConfig LogConfig;
  int64_t MaxRoutines = 5;
  std::string LuaFilePath;
  std::string ValidatorID;      // default: the host name
  std::vector<Server> Servers;  // default: one server at http://localhost:40001
  std::vector<std::string> RootCertificatePaths;
  bool Insecure = false;
  std::string Proxy;
  int64_t UpdateBatchSize = 25;
  int64_t FileQueueLimit = 25;
  int64_t UpdateMaxInterval = 2;
  int64_t FileWait = 0;
};

// The command-line flags that override their configuration keys: each one
// that is set was given and wins over every other source of its key.
struct FlagOverrides {
  std::optional<bool> Debug = std::nullopt;
  std::optional<std::string> LogFilename = std::nullopt;  // the key LogConfig.Filename
  std::optional<int64_t> MaxRoutines = std::nullopt;
  std::optional<std::string> LuaFilePath = std::nullopt;
};

// Where the configuration file is looked for and written. The defaults are
// the installation's: "../config" beside the running executable (its real
// path), then "/opt/quillon/etc/".
struct ConfigDirs {
  // The executable's directory; empty: that of the running executable.
  std::string exe_dir;
  // The system's configuration directory; empty: "/opt/quillon/etc/".
  std::string system_dir;
};

// The loaded settings: defaults, configuration file, environment and flag
// overrides, looked up by key path ("LogConfig.Filename"), case-insensitively.
class Settings {
 public:
  // The defaults, the environment and `flags`; no file.
  explicit Settings(const FlagOverrides& flags);
  ~Settings();
  Settings(Settings&&) noexcept;
  Settings& operator=(Settings&&) noexcept;

  // The winning value of a key path (flag, environment, file, default), or
  // nullopt when no source has it.
  std::optional<Value> Lookup(std::string_view path) const;
  // Lookup converted to text / boolean; the empty text / false when absent or
  // not convertible.
  std::string GetString(std::string_view path) const;
  bool GetBool(std::string_view path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend Settings InitConfig(const FlagOverrides& flags, const ConfigDirs& dirs);
  friend util::Result<Config> DecodeConfig(const Settings&);
  friend util::Result<::conf::LogConfig> DecodeLogConfig(const Settings&);
};

// Loads the settings, `flags` overriding their keys. Never fails for a missing
// or malformed file: logs "Can't read config: %s" at info level and goes on
// with the other sources. Ends the process when the executable's own path
// cannot be determined.
Settings InitConfig(const FlagOverrides& flags, const ConfigDirs& dirs = {});

// Decodes loaded settings into a new Config; the error names key and value.
util::Result<Config> DecodeConfig(const Settings& settings);
// Decodes only the record at `LogConfig` (a file section is taken whole).
util::Result<::conf::LogConfig> DecodeLogConfig(const Settings& settings);

// InitConfig and DecodeConfig: reads the configuration file anew every call.
util::Result<Config> GetConfig(const FlagOverrides& flags, const ConfigDirs& dirs = {});

// Writes the whole record as YAML to "../config/validator.yaml" beside the
// executable (of `dirs`), atomically (temporary file, then rename). A new file gets 0600;
// an existing one keeps its permission bits and owner.
util::Status WriteConfig(const Config& config, const ConfigDirs& dirs = {});

// A copy whose passwords are replaced by as many "*" as they have bytes.
Config RedactConfig(const Config& config);

// A URL for the log: the password of its user information, if any, replaced
// by "***" ("http://user:***@host/"). A value without "scheme://" is taken as
// starting with its authority ("user:***@proxy:3128"). Anything else is kept.
std::string MaskUrlPassword(std::string_view url);
// A text for the log: the password of every "scheme://user:password@" in it
// replaced by "***".
std::string MaskUrlPasswords(std::string_view text);

// Sets the logger's output, level and layout from the loaded settings. On error
// (log file cannot be opened, logging record cannot be decoded) changes nothing
// of them; a log file that cannot be opened is also told in a warning line.
// VALIDATOR_LOG_LEVEL (error, warning, info or debug, in any case; unset or
// empty: info, or debug with `Debug`) then sets the level whatever `Debug`
// says, also after an error; another value is ignored with a warning.
util::Status ConfigureLogging(const Settings& settings);

// "%+v" of the record (for "Starting with config: %+v"): every field as
// name:value, servers in braces, LogConfig not expanded: it is held by
// reference and shown as the fixed token "&{...}" (never an address). Passwords
// are shown masked as RedactConfig masks them, also for a record that was not
// redacted, and the servers' URLs and the proxy with MaskUrlPassword. Example:
// &{Debug:false LogConfig:&{...} MaxRoutines:5 LuaFilePath: ValidatorID:h
//   Servers:[{ID:0 Name: URL:http://localhost:40001 User: Pass:*** ObfuscatedPass:}]
//   RootCertificatePaths:[] Insecure:false Proxy: UpdateBatchSize:25 ...}
std::string ConfigForLog(const Config& config);
// "%v" of a server record with passwords masked (the URL's too):
// "&{0 name url user *** }".
std::string ServerForLog(const Server& server);

// The directory holding the running executable (real path), or an error.
util::Result<std::string> ExecutableDir();

}  // namespace conf

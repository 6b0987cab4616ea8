// The loaded settings: defaults, the configuration file, the environment and
// the command-line flag overrides, and the lookup that picks the winner.
#include <sys/stat.h>

#include <cstdlib>

#include "conf/config.h"
#include "conf/config_convert.h"
#include "conf/config_paths.h"
#include "conf/config_record.h"
#include "conf/parse_formats.h"
#include "conf/settings_internal.h"
#include "fmt/format.h"
#include "log/log.h"
#include "util/file_io.h"
#include "util/text.h"

namespace conf {
namespace {

constexpr char kEnvPrefix[] = "QUILLON";

// Key paths (upper case) that an environment variable can set. LogConfig and
// Servers are records: a text for them fails to decode, as intended.
constexpr std::string_view kEnvKeys[] = {
    "DEBUG",
    "MAXROUTINES",
    "LUAFILEPATH",
    "VALIDATORID",
    "INSECURE",
    "PROXY",
    "UPDATEBATCHSIZE",
    "FILEQUEUELIMIT",
    "UPDATEMAXINTERVAL",
    "FILEWAIT",
    "ROOTCERTIFICATEPATHS",
    "LOGCONFIG.FILENAME",
    "LOGCONFIG",
    "SERVERS",
};

// The log destination falls back to "-" even when a LogConfig section of the
// configuration file leaves Filename out.
constexpr std::string_view kLogFilenamePath = "LogConfig.Filename";

// The given flags under their key paths, in the order Lookup tries them.
std::vector<std::pair<std::string, Value>> FlagValues(const FlagOverrides& flags) {
  std::vector<std::pair<std::string, Value>> out;
  if (flags.Debug) out.emplace_back("Debug", Value::Bool(*flags.Debug));
  if (flags.LogFilename) out.emplace_back("LogConfig.Filename", Value::String(*flags.LogFilename));
  if (flags.MaxRoutines) out.emplace_back("MaxRoutines", Value::Int(*flags.MaxRoutines));
  if (flags.LuaFilePath) out.emplace_back("LuaFilePath", Value::String(*flags.LuaFilePath));
  return out;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    parts.emplace_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The node at `parts` below `root`: maps by key (ignoring case), lists by
// decimal index. nullptr when absent or null.
const Value* Navigate(const Value& root, const std::vector<std::string>& parts) {
  const Value* node = &root;
  for (const std::string& part : parts) {
    if (node->is_map()) {
      node = node->Find(part);
    } else if (node->is_list() && !part.empty() &&
               part.find_first_not_of("0123456789") == std::string::npos && part.size() < 10) {
      size_t index = static_cast<size_t>(std::stoul(part));
      node = index < node->as_list().size() ? &node->as_list()[index] : nullptr;
    } else {
      node = nullptr;
    }
    if (node == nullptr || node->is_null()) return nullptr;
  }
  return node;
}

}  // namespace

Settings::Settings(const FlagOverrides& flags) : impl_(std::make_unique<Impl>()) {
  impl_->defaults = ConfigToValue(DefaultConfig());
  impl_->flags = FlagValues(flags);
}
Settings::~Settings() = default;
Settings::Settings(Settings&&) noexcept = default;
Settings& Settings::operator=(Settings&&) noexcept = default;

std::optional<Value> Settings::Lookup(std::string_view path) const {
  if (!impl_) return std::nullopt;
  for (const auto& [key, value] : impl_->flags) {
    if (util::EqualsIgnoreCase(key, path)) return value;
  }
  const std::string upper = util::ToUpperAscii(path);
  for (std::string_view env_key : kEnvKeys) {
    if (upper != env_key) continue;
    std::string name = std::string(kEnvPrefix) + "_" + upper;
    const char* env = std::getenv(name.c_str());
    if (env != nullptr && *env != '\0') return Value::String(env);
  }
  // A record-valued key is taken whole from the first source that has it.
  std::vector<std::string> parts = SplitPath(path);
  const Value* top = impl_->file.Find(parts[0]);
  const Value& source = (top != nullptr && !top->is_null()) ? impl_->file : impl_->defaults;
  if (const Value* found = Navigate(source, parts)) return *found;
  if (util::EqualsIgnoreCase(path, kLogFilenamePath)) return Value::String("-");
  return std::nullopt;
}

std::string Settings::GetString(std::string_view path) const {
  std::optional<Value> v = Lookup(path);
  if (!v) return "";
  auto text = ToText(*v);
  return text.ok() ? text.value() : "";
}

bool Settings::GetBool(std::string_view path) const {
  std::optional<Value> v = Lookup(path);
  if (!v) return false;
  auto b = ToBool(*v);
  return b.ok() && b.value();
}

FileLoad ReadConfigFile(const std::vector<std::string>& dirs) {
  FileLoad load;
  for (const std::string& dir : dirs) {
    for (std::string_view ext : kConfigExtensions) {
      std::string path = JoinPath(dir, fmt::format("{}.{}", kConfigName, ext));
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      load.path = path;
      // Only a regular file is read: a FIFO or device under the name must not
      // hang the start-up.
      auto text = util::ReadWholeFile(path, {.regular_only = true, .text_case = kPathErrorCase});
      if (!text.ok()) {
        load.reason = text.status().message();
        return load;
      }
      auto parsed = ParseConfigText(ext, text.value());
      if (!parsed.ok()) {
        load.reason = "While parsing config: " + parsed.status().message();
        return load;
      }
      load.content = std::move(parsed).value();
      return load;
    }
  }
  std::string list;
  for (const std::string& dir : dirs) list += (list.empty() ? "" : " ") + dir;
  load.reason = fmt::format("Config File {} Not Found in {}", util::Quote(kConfigName),
                            util::Quote("[" + list + "]"));
  return load;
}

Settings InitConfig(const FlagOverrides& flags, const ConfigDirs& where) {
  Settings settings(flags);
  auto dirs = SearchPaths(where);
  if (!dirs.ok()) logging::Fatal("Error: " + dirs.status().message());
  FileLoad load = ReadConfigFile(dirs.value());
  if (!load.reason.empty()) {
    logging::Info("Can't read config: " + load.reason);
  } else {
    settings.impl_->file = std::move(load.content);
  }
  return settings;
}

}  // namespace conf

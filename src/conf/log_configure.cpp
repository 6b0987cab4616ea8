// ConfigureLogging: reads the three logging settings and applies them, with
// the level that VALIDATOR_LOG_LEVEL names.
#include <cstdlib>
#include <optional>
#include <string>

#include "conf/config.h"
#include "log/log.h"
#include "util/text.h"

namespace conf {
namespace {

constexpr const char* kLevelVariable = "VALIDATOR_LOG_LEVEL";

// The level a value of VALIDATOR_LOG_LEVEL names, in any case; nullopt for
// anything else.
std::optional<logging::Level> ParseLevel(std::string_view text) {
  const std::string name = util::ToLowerAscii(text);
  if (name == "error") return logging::Level::kError;
  if (name == "warning") return logging::Level::kWarning;
  if (name == "info") return logging::Level::kInfo;
  if (name == "debug") return logging::Level::kDebug;
  return std::nullopt;
}

// Applies VALIDATOR_LOG_LEVEL when it is set and not empty; a value that is
// no level leaves the level as it is, with a warning.
void ApplyLevelVariable() {
  const char* value = std::getenv(kLevelVariable);
  if (value == nullptr || *value == '\0') return;
  if (std::optional<logging::Level> level = ParseLevel(value)) {
    logging::SetLevel(*level);
    return;
  }
  logging::Warning("VALIDATOR_LOG_LEVEL is not a level, it is ignored",
                   {{"value", std::string(value)}, {"levels", "error warning info debug"}});
}

}  // namespace

util::Status ConfigureLogging(const Settings& settings) {
  // The destination has its own key path; when no source names it, "-".
  std::string destination = "-";
  if (settings.Lookup("LogConfig.Filename").has_value()) {
    destination = settings.GetString("LogConfig.Filename");
  }
  util::Result<conf::LogConfig> log_config = conf::DecodeLogConfig(settings);
  if (!log_config.ok()) {
    ApplyLevelVariable();
    return log_config.status();
  }
  const bool debug = settings.GetBool("Debug");
  util::Status st = logging::ConfigureLoggingFrom(destination, log_config.value(), debug);
  ApplyLevelVariable();
  if (!st.ok()) {
    // The logger stays as it was; say so where its lines go now.
    logging::Warning("Log file cannot be opened, the log goes to standard error",
                     {{"file", destination}, {"error", st.message()}});
  }
  return st;
}

}  // namespace conf

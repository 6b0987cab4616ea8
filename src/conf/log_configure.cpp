// ConfigureLogging: reads the three logging settings and applies them.
#include "conf/config.h"
#include "log/log.h"

namespace conf {

util::Status ConfigureLogging(const Settings& settings) {
  // The destination has its own key path; when no source names it, "-".
  std::string destination = "-";
  if (settings.Lookup("LogConfig.Filename").has_value()) {
    destination = settings.GetString("LogConfig.Filename");
  }
  util::Result<conf::LogConfig> log_config = conf::DecodeLogConfig(settings);
  if (!log_config.ok()) return log_config.status();
  const bool debug = settings.GetBool("Debug");
  return logging::ConfigureLoggingFrom(destination, log_config.value(), debug);
}

}  // namespace conf

#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <fstream>

#include "log/log.h"
#include "testing/log_reset.h"

namespace testsupport {

LogCapture::LogCapture() : path_(dir_.File("log.json")) {
  logging::LogConfig config;
  config.Format = "json";
  util::Status s = logging::ConfigureLoggingFrom(path_, config, true);
  EXPECT_TRUE(s.ok()) << s.message();
}

LogCapture::~LogCapture() { testsupport::ResetLogging(); }

std::vector<nlohmann::json> LogCapture::Entries() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<nlohmann::json> LogCapture::WithMessage(const std::string& msg) const {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& e : Entries()) {
    if (e.value("msg", "") == msg) out.push_back(e);
  }
  return out;
}

std::vector<std::string> LogCapture::Messages(const std::string& level) const {
  std::vector<std::string> out;
  for (const nlohmann::json& e : Entries()) {
    if (level.empty() || e.value("level", "") == level) out.push_back(e.value("msg", ""));
  }
  return out;
}

bool LogCapture::Has(const std::string& part, const std::string& level) const {
  for (const std::string& m : Messages(level)) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace testsupport

#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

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
  std::ifstream in(path_, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only whole lines: a thread of the code under test may be writing the
  // last one right now (lines are written without a lock that readers take).
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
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

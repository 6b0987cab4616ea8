// Text forms of records and dates used in log lines and query bodies.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/json_text.h"
#include "api/records.h"

namespace api {

std::string FormatV(const FileTransferStatistic& f) {
  std::string out = "&{";
  auto num = [&](int64_t v) {
    json::AppendInt(&out, v);
    out.push_back(' ');
  };
  auto str = [&](const std::string& v) {
    out.append(v);
    out.push_back(' ');
  };
  num(f.BytesContiguous);
  num(f.ByteLost);
  num(f.BytesWritten);
  num(f.BytesProcessed);
  num(f.Elapsed);
  num(f.ErrorCode);
  str(f.FileId);
  num(f.LocalId);
  str(f.NewFile ? "true" : "false");
  str(f.Path);
  str(f.SessionUuid);
  num(f.Size);
  num(f.StartOffset);
  str(f.Status);
  str(f.ErrorDescription);
  num(f.ServerId);
  out.append(f.ServerName);
  out.push_back('}');
  return out;
}

std::string Rfc3339Local(int64_t unix_seconds) {
  const auto t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) gmtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  const long offset_minutes = tm.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    out.push_back('Z');
    return out;
  }
  const long abs_minutes = std::labs(offset_minutes);
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset_minutes < 0 ? '-' : '+',
                    abs_minutes / 60, abs_minutes % 60);
  out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace api

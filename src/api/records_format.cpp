// Text forms of records and dates used in log lines and query bodies.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/json_text.h"
#include "api/records.h"
#include "util/text.h"

namespace api {

std::string RecordForLog(const FileTransferStatistic& f) {
  std::string out = "&{";
  // Both helpers append a blank after the value, so an empty string still leaves its separator and
  // shows up as two blanks in a row.
  auto num = [&](int64_t v) {
    json::AppendInt(&out, v);
    out.push_back(' ');
  };
  auto str = [&](const std::string& v) {
    out.append(v);
    out.push_back(' ');
  };
  // Values carry no names, so their position is the only key: keep this sequence equal to the
  // declaration order of the struct.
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
  // Appended without str() so that no blank comes before the closing brace.
  out.append(f.ServerName);
  out.push_back('}');
  return out;
}

std::string Rfc3339Local(int64_t unix_seconds) {
  return util::FormatRfc3339Local(static_cast<std::time_t>(unix_seconds));
}

}  // namespace api

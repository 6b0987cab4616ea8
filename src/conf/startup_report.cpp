/*
 * Logs at start-up which configuration file is in use, which of its keys are unknown, and which
 * settings keep work from being done. ReportStartup and ReportConfigFile each search for and read
 * the file anew, so they describe it as it is at that moment, not what a Settings object holds.
 * Keys are compared with those of the default configuration, and NearestKey supplies a hint for a
 * misspelt one. Load errors pass through ReasonForLog first, because they can quote the file.
 * ReportConfigWarnings works on the decoded Config instead. The functions keep no state between
 * calls.
 */
#include "conf/startup_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "conf/config_paths.h"
#include "conf/config_record.h"
#include "conf/settings_internal.h"
#include "fmt/format.h"
#include "log/log.h"
#include "util/system_error.h"
#include "util/text.h"

namespace conf {
namespace {

// Longest key shown in a warning: a key is never a secret, but a line of the
// file that was meant as a value can end up as one.
constexpr size_t kMaxKeyShown = 64;

std::vector<std::string> KeysOf(const Value& map) {
  std::vector<std::string> keys;
  if (!map.is_map()) return keys;
  for (const auto& [k, v] : map.as_map()) keys.push_back(k);
  return keys;
}

// Levenshtein distance with a single row: when pass i starts, row[j] is the distance from the
// first i - 1 characters of a to the first j of b. `diagonal` keeps the old row[j - 1], which the
// pass has already overwritten. For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, so the
// result is 1.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The limit counts bytes: a key of 64 is shown whole, one of 65 as its first 64 and "...".
std::string Shown(std::string_view key) {
  if (key.size() <= kMaxKeyShown) return std::string(key);
  return std::string(key.substr(0, kMaxKeyShown)) + "...";
}

// `map` must be a map; callers check that first. The prefix goes into the reported path only, so
// LogConfig.MaxSize gets the hint MaxSizeMB without its section.
void CheckMap(const Value& map, const std::vector<std::string>& known, const std::string& prefix,
              std::vector<UnknownKey>* out) {
  for (const auto& entry : map.as_map()) {
    const std::string& key = entry.first;
    bool found = std::any_of(known.begin(), known.end(),
                             [&](const std::string& k) { return util::EqualsIgnoreCase(k, key); });
    if (!found) out->push_back({prefix + Shown(key), NearestKey(key, known)});
  }
}

std::string SearchedList(const std::vector<std::string>& dirs) {
  std::string list;
  for (const std::string& d : dirs) list += (list.empty() ? "" : " ") + d;
  return "[" + list + "]";
}

}  // namespace

// Returns the closest known key, ignoring case but in its own spelling, or an empty string when
// none is near enough. On a tie the earlier candidate stays.
std::string NearestKey(std::string_view key, std::span<const std::string> known) {
  const std::string lower_key = util::ToLowerAscii(key);
  std::string best;
  size_t best_distance = SIZE_MAX;
  for (const std::string& candidate : known) {
    const std::string lower = util::ToLowerAscii(candidate);
    const size_t distance = EditDistance(lower_key, lower);
    const size_t longer = std::max(lower.size(), lower_key.size());
    const size_t shorter = std::min(lower.size(), lower_key.size());
    // Without the minimum of 3, an empty key would count as a prefix of every candidate.
    const bool prefix =
        shorter >= 3 && (lower.starts_with(lower_key) || lower_key.starts_with(lower));
    // The allowance is 2 edits or a third of the longer name, so 3 for the 11 letters of
    // MaxRoutines. A prefix passes at any distance: "Log" is 6 edits from "LogConfig", over its
    // limit of 3, yet still a candidate.
    if (!prefix && distance > std::max<size_t>(2, longer / 3)) continue;
    if (distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  return best;
}

std::vector<UnknownKey> FindUnknownKeys(const Value& file_content) {
  std::vector<UnknownKey> unknown;
  if (!file_content.is_map()) return unknown;
  const Value top = ConfigToValue(DefaultConfig());
  Server full;
  // Both fields get a text so that their keys appear in the map built from `full` and are not
  // reported as unknown.
  full.Pass = full.ObfuscatedPass = "x";
  const std::vector<std::string> top_keys = KeysOf(top);
  const std::vector<std::string> log_keys = KeysOf(LogConfigToValue(ZeroLogConfig()));
  const std::vector<std::string> server_keys = KeysOf(ServerToValue(full));
  CheckMap(file_content, top_keys, "", &unknown);
  // A section of the wrong type is passed over here; decoding reports it as an error.
  if (const Value* log = file_content.Find("LogConfig"); log && log->is_map()) {
    CheckMap(*log, log_keys, "LogConfig.", &unknown);
  }
  if (const Value* servers = file_content.Find("Servers"); servers && servers->is_list()) {
    const Value::List& list = servers->as_list();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].is_map()) {
        CheckMap(list[i], server_keys, fmt::format("Servers[{}].", i), &unknown);
      }
    }
  }
  return unknown;
}

// Extensions are matched in lower case only, and anything else gives an empty result. For json,
// toml and hcl the result points into `path`, so it must not outlive it.
std::string_view FormatOfPath(std::string_view path) {
  const size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "yml" || ext == "yaml") return "yaml";
  if (ext == "props" || ext == "prop" || ext == "properties") return "properties";
  if (ext == "json" || ext == "toml" || ext == "hcl") return ext;
  return "";
}

std::string ReasonForLog(std::string_view reason) {
  // nlohmann's parse errors end in "; last read: '<text from the file>'".
  const size_t quoted = reason.find("; last read:");
  // The tail may show a secret from the file, so it is cut before the passwords in URLs are masked
  // in the rest.
  if (quoted != std::string_view::npos) reason = reason.substr(0, quoted);
  return MaskUrlPasswords(reason);
}

void ReportConfigFile(const ConfigDirs& where) {
  auto dirs = SearchPaths(where);
  if (!dirs.ok()) return;  // the loader has already stopped the process
  FileLoad load = ReadConfigFile(dirs.value());
  // The path is tested before the reason because a missing file sets a reason too; only the empty
  // path tells it from a file that was found but could not be used.
  if (load.path.empty()) {
    logging::Error("No configuration file found",
                   {{"searched", SearchedList(dirs.value())},
                    {"names", fmt::format("{}.{{json,toml,yaml,yml,properties,props,prop,hcl}}",
                                          kConfigName)}});
    return;
  }
  if (!load.reason.empty()) {
    logging::Error("Configuration file could not be read, it is ignored",
                   {{"file", load.path}, {"error", ReasonForLog(load.reason)}});
    return;
  }
  for (const UnknownKey& k : FindUnknownKeys(load.content)) {
    logging::Fields fields{{"file", load.path}, {"key", k.path}};
    if (!k.suggestion.empty()) {
      fields.emplace_back("hint", fmt::format("did you mean `{}`?", k.suggestion));
    }
    logging::Warning("Unknown configuration key ignored", fields);
  }
}

void ReportStartup(std::string_view version, std::string_view build_date,
                   const ConfigDirs& where) {
  logging::Fields fields{{"Version", std::string(version)}, {"BuildDate", std::string(build_date)}};
  auto dirs = SearchPaths(where);
  // When the search paths cannot be worked out, the line is still logged, just without the file
  // fields.
  if (dirs.ok()) {
    FileLoad load = ReadConfigFile(dirs.value());
    if (load.path.empty()) {
      fields.emplace_back("ConfigFile", "none");
      fields.emplace_back("searched", SearchedList(dirs.value()));
    } else {
      fields.emplace_back("ConfigFile", load.path);
      fields.emplace_back("ConfigFormat", std::string(FormatOfPath(load.path)));
      if (!load.reason.empty()) fields.emplace_back("error", ReasonForLog(load.reason));
    }
  }
  logging::Info("Quillon Validator starting", fields);
}

void ReportConfigWarnings(const Config& config) {
  if (config.MaxRoutines < 1) {
    logging::Warning("MaxRoutines is less than 1: no script worker runs and no file is validated",
                     {{"MaxRoutines", config.MaxRoutines}});
  }
  for (const std::string& path : config.RootCertificatePaths) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below
    // then turns it down.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    std::string problem;
    if (fd < 0) {
      problem = util::ErrnoText(errno);
    } else {
      struct stat st;
      char byte;
      // Checks the open descriptor, not the path, so the file examined is the one that is read.
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "not a regular file";
      } else if (::read(fd, &byte, 1) < 0) {
        // errno is taken before close can change it. A read of 0 bytes is no error, so an empty
        // file gives no warning.
        problem = util::ErrnoText(errno);
      }
      ::close(fd);
    }
    if (!problem.empty()) {
      logging::Warning("Root certificate file cannot be read, its certificates are not trusted",
                       {{"Path", path}, {"error", problem}});
    }
  }
}

}  // namespace conf

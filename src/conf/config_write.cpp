#include "conf/config_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <random>

#include "conf/config_convert.h"
#include "conf/config_paths.h"
#include "conf/config_record.h"
#include "conf/parse_formats.h"
#include "util/file_io.h"
#include "util/system_error.h"

namespace conf {
namespace {

// Plain scalars that YAML 1.1 readers take as booleans.
constexpr std::string_view kYaml11Bools[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                             "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};

bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  if (!ResolveYamlPlain(s).is_string()) return true;
  for (std::string_view b : kYaml11Bools) {
    if (s == b) return true;
  }
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` \t").find(s[0]) != std::string_view::npos) {
    return true;
  }
  if (s.back() == ' ' || s.back() == ':') return true;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return true;
    if (c == '#' && i > 0 && s[i - 1] == ' ') return true;
  }
  return false;
}

std::string DoubleQuoted(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string Scalar(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_double()) {
    double d = v.as_double();
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string text = FormatNumber(d);
    return text.find('.') == std::string::npos ? text + ".0" : text;
  }
  const std::string& s = v.as_string();
  return NeedsQuotes(s) ? DoubleQuoted(s) : s;
}

void EmitList(const Value::List& list, size_t indent, std::string* out);

void EmitMap(const Value::Map& map, size_t indent, std::string* out) {
  const std::string pad(indent, ' ');
  for (const auto& [key, v] : map) {
    *out += pad + (NeedsQuotes(key) ? DoubleQuoted(key) : key) + ":";
    if (v.is_map()) {
      if (v.as_map().empty()) {
        *out += " {}\n";
      } else {
        *out += "\n";
        EmitMap(v.as_map(), indent + 2, out);
      }
    } else if (v.is_list()) {
      if (v.as_list().empty()) {
        *out += " []\n";
      } else {
        *out += "\n";
        EmitList(v.as_list(), indent, out);
      }
    } else {
      *out += " " + Scalar(v) + "\n";
    }
  }
}

// Items start at `indent` with "- "; a map item's first key follows the dash
// and its other keys line up under it.
void EmitList(const Value::List& list, size_t indent, std::string* out) {
  const std::string pad(indent, ' ');
  for (const Value& item : list) {
    if (item.is_map() && !item.as_map().empty()) {
      std::string body;
      EmitMap(item.as_map(), indent + 2, &body);
      *out += pad + "- " + body.substr(indent + 2);
    } else if (item.is_list() && !item.as_list().empty()) {
      *out += pad + "-\n";
      EmitList(item.as_list(), indent + 2, out);
    } else if (item.is_map()) {
      *out += pad + "- {}\n";
    } else if (item.is_list()) {
      *out += pad + "- []\n";
    } else {
      *out += pad + "- " + Scalar(item) + "\n";
    }
  }
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The temporary names: kTempPrefix and six letters or digits (mkostemp's).
constexpr std::string_view kTempPrefix = ".validator.yaml.";
constexpr std::string_view kTempLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool IsTempName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + 6 || !name.starts_with(kTempPrefix)) return false;
  return name.substr(kTempPrefix.size()).find_first_not_of(kTempLetters) == std::string::npos;
}

// Removes the temporary files that a write ended by a kill left in `dir`
// (they may hold a password that the administrator believes gone).
void RemoveLeftovers(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (!IsTempName(e->d_name)) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      unlinkat(dirfd(d), e->d_name, 0);
    }
  }
  closedir(d);
}

// Gives the unnamed file `fd` (O_TMPFILE) a fresh temporary name in `dir`:
// true with the path in *tmp; false with errno set.
bool NameUnnamed(int fd, const std::string& dir, std::string* tmp) {
  std::random_device seed;
  std::mt19937 rng(seed());
  std::uniform_int_distribution<size_t> pick(0, kTempLetters.size() - 1);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = dir + "/" + std::string(kTempPrefix);
    for (int i = 0; i < 6; ++i) name += kTempLetters[pick(rng)];
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      *tmp = std::move(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

std::string YamlBlock(const Value& map) {
  std::string out;
  if (map.is_map()) EmitMap(map.as_map(), 0, &out);
  return out;
}

std::string ConfigYaml(const Config& config) { return YamlBlock(ConfigToValue(config)); }

util::Status WriteFileAtomically(const std::string& path, std::string_view data) {
  std::string target = path;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) != nullptr) target = buf;
  }
  bool existed = stat(target.c_str(), &st) == 0;
  const std::string dir = DirName(target);
  RemoveLeftovers(dir);
  // The new text is written to an unnamed file, which a kill takes with it;
  // it gets a name only when it is complete, just before the rename. A file
  // system without unnamed files gets a named temporary file from the start.
  std::string tmp;
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    tmp = dir + "/" + std::string(kTempPrefix) + "XXXXXX";
    fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) tmp.clear();
  }
  if (fd < 0) return util::Status::Error(util::PathError("open", target, errno, kPathErrorCase));

  auto fail = [&](std::string message) {
    if (fd >= 0) close(fd);
    if (!tmp.empty()) unlink(tmp.c_str());
    return util::Status::Error(std::move(message));
  };
  if (int err = util::WriteAll(fd, data); err != 0) {
    return fail(util::PathError("write", target, err, kPathErrorCase));
  }
  if (existed) {
    struct stat mine;
    if (fstat(fd, &mine) != 0) return fail(util::PathError("stat", tmp, errno, kPathErrorCase));
    if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
        fchown(fd, st.st_uid, st.st_gid) != 0) {
      return fail(util::PathError("chown", target, errno, kPathErrorCase));
    }
    if (fchmod(fd, st.st_mode & 07777) != 0)
      return fail(util::PathError("chmod", target, errno, kPathErrorCase));
  } else if (fchmod(fd, 0600) != 0) {
    return fail(util::PathError("chmod", target, errno, kPathErrorCase));
  }
  if (fsync(fd) != 0) return fail(util::PathError("sync", target, errno, kPathErrorCase));
  if (tmp.empty() && !NameUnnamed(fd, dir, &tmp)) {
    return fail(util::PathError("link", target, errno, kPathErrorCase));
  }
  int rc = close(fd);
  fd = -1;
  if (rc != 0) return fail(util::PathError("close", target, errno, kPathErrorCase));
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(util::PathError("rename", target, errno, kPathErrorCase));
  }
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);  // best effort: the rename is already visible
    close(dir_fd);
  }
  return util::Status::Ok();
}

util::Result<std::string> ConfigFileReadAfterWrite(const ConfigDirs& where) {
  auto written = WritePath(where);
  if (!written.ok()) return written.status();
  auto dirs = SearchPaths(where);
  if (!dirs.ok()) return dirs.status();
  // The loader's order and rule: the first name that exists and is not a
  // directory; the written file will exist.
  for (const std::string& dir : dirs.value()) {
    for (std::string_view ext : kConfigExtensions) {
      std::string path = JoinPath(dir, std::string(kConfigName) + "." + std::string(ext));
      if (path == written.value()) return path;
      struct stat st;
      if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
    }
  }
  return written;
}

util::Status WriteConfig(const Config& config, const ConfigDirs& dirs) {
  auto path = WritePath(dirs);
  if (!path.ok()) return path.status();
  return WriteFileAtomically(path.value(), ConfigYaml(config));
}

}  // namespace conf

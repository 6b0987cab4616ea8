#include "conf/config_paths.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include "conf/config.h"
#include "fmt/format.h"

namespace conf {
namespace {

// The executable's directory of `dirs`, or else the running one's.
util::Result<std::string> ExeDirOf(const ConfigDirs& dirs) {
  if (!dirs.exe_dir.empty()) return CleanPath(dirs.exe_dir);
  return ExecutableDir();
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view rel) {
  if (dir.empty()) return CleanPath(rel);
  return CleanPath(std::string(dir) + "/" + std::string(rel));
}

util::Result<std::string> ExecutableDir() {
  char buf[PATH_MAX];
  if (realpath("/proc/self/exe", buf) == nullptr) {
    return util::Result<std::string>::Error(
        util::PathError("readlink", "/proc/self/exe", errno, kPathErrorCase));
  }
  std::string exe = CleanPath(buf);
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) {
    return util::Result<std::string>::Error("cannot tell the directory of " + exe);
  }
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

util::Result<std::vector<std::string>> SearchPaths(const ConfigDirs& dirs) {
  auto dir = ExeDirOf(dirs);
  if (!dir.ok()) return dir.status();
  std::vector<std::string> paths{JoinPath(dir.value(), "../config")};
  std::string system =
      CleanPath(dirs.system_dir.empty() ? std::string(kSystemConfigDir) : dirs.system_dir);
  if (system != paths[0]) paths.push_back(system);
  return paths;
}

util::Result<std::string> WritePath(const ConfigDirs& dirs) {
  auto dir = ExeDirOf(dirs);
  if (!dir.ok()) return dir.status();
  return JoinPath(dir.value(), "../config/validator.yaml");
}

}  // namespace conf

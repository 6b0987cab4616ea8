/*
 * Builds the text of a service file for one of three service managers, and the path it is
 * installed to. ServiceFileText is the gate: it refuses a definition that the format cannot carry,
 * and only then hands it to SystemdUnit, InitScript or UpstartJob. These builders report no errors
 * and rely on the checks, because the quoting helpers pass control characters through unchanged.
 * The unit and the job are formatted in place, while the init script is filled into an embedded
 * template.
 */
#include "servicemgr/service_files.h"

#include <fmt/format.h>

#include <utility>

#include "servicemgr/init_script_text.h"

namespace servicemgr {
namespace {

// Replaces every @KEY@ of `text` by its value.
std::string Fill(std::string_view text,
                 const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  out.reserve(text.size() + 256);
  size_t pos = 0;
  while (pos < text.size()) {
    // In "a@b@NAME@" the "@" at 1 starts no key, so "a@" is copied and the search resumes at 2;
    // the one at 3 does, and pos moves to 3 + 4 + 2 = 9.
    size_t at = text.find('@', pos);
    if (at == std::string_view::npos) break;
    bool replaced = false;
    for (const auto& [key, value] : values) {
      // The closing "@" is part of the match, so NAME does not match inside @NAME_WORD@ and the
      // order of the keys does not matter. An inserted value is not searched again, so an "@NAME@"
      // in a description stays as it is.
      if (text.compare(at + 1, key.size(), key) == 0 && at + 1 + key.size() < text.size() &&
          text[at + 1 + key.size()] == '@') {
        out.append(text.substr(pos, at - pos));
        out += value;
        pos = at + key.size() + 2;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.append(text.substr(pos, at + 1 - pos));
      pos = at + 1;
    }
  }
  out.append(text.substr(pos));
  return out;
}

bool HasControlCharacter(std::string_view s) {
  // The unsigned type keeps the bytes of UTF-8 text, from 0x80 up, from turning negative and
  // passing for control characters. A tab counts as one too.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& words, std::string (*quote)(std::string_view)) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    // A null `quote` copies the words as they are, which Requires= and After= need: they list unit
    // names separated by blanks.
    out += quote ? quote(w) : w;
  }
  return out;
}

// The program of a systemd command line: quoted, "%" doubled. systemd expands
// no variables in it, and refuses quotes and backslashes there.
std::string SystemdExecutable(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '%') out += c;
    out += c;
  }
  return out + "\"";
}

std::string SystemdUnit(const ServiceDefinition& d) {
  const std::string deps = Joined(d.dependencies, nullptr);
  const std::string pid_file = "/var/run/" + d.name + ".pid";
  // Without arguments the ExecStart line ends in a blank.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "Requires={}\n"
      "After={}\n"
      "\n"
      "[Service]\n"
      "PIDFile={}\n"
      "ExecStartPre=/bin/rm -f {}\n"
      "ExecStart={} {}\n"
      "Restart=on-failure\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      d.description, deps, deps, pid_file, pid_file, SystemdExecutable(d.executable),
      Joined(d.args, SystemdWord));
}

std::string InitScript(const ServiceDefinition& d) {
  std::string command = ShellWord(d.executable);
  if (!d.args.empty()) command += ' ' + Joined(d.args, ShellWord);
  return Fill(InitScriptTemplate(), {{"NAME_WORD", ShellWord(d.name)},
                                     {"NAME", d.name},
                                     {"DESCRIPTION", d.description},
                                     {"SYSCONFIG", ShellWord("/etc/sysconfig/" + d.name)},
                                     {"COMMAND", command}});
}

// An upstart stanza argument in double quotes.
std::string UpstartString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string UpstartJob(const ServiceDefinition& d) {
  // upstart hands an exec line with redirections to /bin/sh.
  std::string command = ShellWord(d.executable);
  if (!d.args.empty()) command += ' ' + Joined(d.args, ShellWord);
  // Name and description stand unquoted in the comment line; a line break in them would end the
  // comment, which the control character check rules out.
  return fmt::format(
      "# {0} - {1}\n"
      "description {2}\n"
      "\n"
      "start on runlevel [2345]\n"
      "stop on runlevel [016]\n"
      "\n"
      "respawn\n"
      "\n"
      "exec {3} >> {4} 2>> {5}\n",
      d.name, d.description, UpstartString(d.description), command,
      ShellWord("/var/log/" + d.name + ".log"), ShellWord("/var/log/" + d.name + ".err"));
}

}  // namespace

std::string ServiceFilePath(Kind kind, const std::string& name) {
  switch (kind) {
    case Kind::kSystemd:
      return "/etc/systemd/system/" + name + ".service";
    case Kind::kSystemV:
      return "/etc/init.d/" + name;
    case Kind::kUpstart:
      return "/etc/init/" + name + ".conf";
  }
  return "";
}

util::Result<std::string> ServiceFileText(Kind kind, const ServiceDefinition& def) {
  if (def.executable.empty() || def.executable[0] != '/') {
    return util::Result<std::string>::Error(
        fmt::format("the service's executable path is not absolute: {}", def.executable));
  }
  bool control = HasControlCharacter(def.executable) || HasControlCharacter(def.name) ||
                 HasControlCharacter(def.description);
  for (const std::string& a : def.args) control = control || HasControlCharacter(a);
  for (const std::string& a : def.dependencies) control = control || HasControlCharacter(a);
  if (control) {
    return util::Result<std::string>::Error(
        "the service's executable path, name, description, dependencies or arguments hold a "
        "control character");
  }
  // "%" and "$" are not refused here, since SystemdExecutable can write a path that holds them.
  if (kind == Kind::kSystemd && def.executable.find_first_of("'\"\\") != std::string::npos) {
    return util::Result<std::string>::Error(fmt::format(
        "systemd does not run an executable whose path holds a quote or a backslash: {}",
        def.executable));
  }
  switch (kind) {
    case Kind::kSystemd:
      return SystemdUnit(def);
    case Kind::kSystemV:
      return InitScript(def);
    case Kind::kUpstart:
      return UpstartJob(def);
  }
  // Reached only for a value outside the three enumerators.
  return util::Result<std::string>::Error("unknown kind of service manager");
}

std::string SystemdWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\':
      case '"':
        out += '\\';
        out += c;
        break;
      case '%':
      case '$':
        out += c;
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string ShellWord(std::string_view word) {
  // An empty word gives '' and so remains an argument of its own.
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // For example, it's becomes 'it'\''s': the quoting closes, an escaped quote follows and the
      // quoting opens again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace servicemgr

// Decoding the loaded settings into the records. Every key is looked up
// through Settings::Lookup (flag, environment, file, default) and converted to
// its field's type by the weak rules of config_convert.h. A record section
// (LogConfig, each entry of Servers) starts from false/0/empty, not from the
// defaults. Every conversion failure is reported, each naming key and value,
// except that the value of a secret key (Pass, ObfuscatedPass, Proxy) is never
// shown and URL passwords in shown values are masked.

#include <functional>

#include "conf/config.h"
#include "conf/config_convert.h"
#include "conf/config_ranges.h"
#include "conf/config_record.h"
#include "fmt/format.h"
#include "util/text.h"

namespace conf {
namespace {

// Keys whose values are never shown in an error.
bool IsSecretKey(std::string_view key) {
  const size_t dot = key.rfind('.');
  const std::string_view last = key.substr(dot == std::string_view::npos ? 0 : dot + 1);
  for (std::string_view secret : {"Pass", "ObfuscatedPass", "Proxy"}) {
    if (util::EqualsIgnoreCase(last, secret)) return true;
  }
  return false;
}

// True when `v` is or holds a map with a secret key.
bool HoldsSecret(const Value& v) {
  if (v.is_list()) {
    for (const Value& e : v.as_list()) {
      if (HoldsSecret(e)) return true;
    }
  }
  if (v.is_map()) {
    for (const auto& [k, e] : v.as_map()) {
      if (IsSecretKey(k) || HoldsSecret(e)) return true;
    }
  }
  return false;
}

class Decoder {
 public:
  // Collected failures, "; "-separated; empty when none.
  std::string Errors() const { return errors_; }

  void Fail(const std::string& key, const std::string& message) {
    if (!errors_.empty()) errors_ += "; ";
    errors_ +=
        fmt::format("decoding failed for key {}: {}", util::Quote(key), MaskUrlPasswords(message));
  }

  void Bool(const std::string& key, const Value& v, bool* out) {
    auto r = ToBool(v);
    r.ok() ? void(*out = r.value()) : Fail(key, r.status().message());
  }
  void Int(const std::string& key, const Value& v, int64_t* out) {
    auto r = ToInt(v);
    r.ok() ? void(*out = r.value()) : Fail(key, r.status().message());
  }
  void Text(const std::string& key, const Value& v, std::string* out) {
    auto r = ToText(v);
    if (r.ok()) {
      *out = r.value();
    } else if (IsSecretKey(key)) {
      Fail(key, fmt::format("cannot convert {} to text (the value of a secret is not shown)",
                            v.is_map()    ? "a map"
                            : v.is_list() ? "a list"
                                          : "the value"));
    } else {
      Fail(key, r.status().message());
    }
  }
  void TextList(const std::string& key, const Value& v, std::vector<std::string>* out) {
    auto r = ToTextList(v);
    r.ok() ? void(*out = r.value()) : Fail(key, r.status().message());
  }

  // A record from a map, or from a list of maps merged in order (the shape of
  // repeated HCL blocks). Null gives an empty record. Returns false (after
  // reporting) for anything else.
  bool RecordMap(const std::string& key, const Value& v, Value* merged) {
    if (v.is_null()) {
      *merged = Value::MakeMap({});
      return true;
    }
    if (v.is_map()) {
      *merged = v;
      return true;
    }
    if (v.is_list()) {
      Value::Map all;
      for (const Value& e : v.as_list()) {
        if (e.is_null()) continue;
        if (!e.is_map()) {
          Fail(key, fmt::format("cannot decode {} as a record", Shown(key, v)));
          return false;
        }
        for (const auto& entry : e.as_map()) all.push_back(entry);
      }
      // Later entries win: keep the last of each key first in line for Find.
      Value::Map ordered(all.rbegin(), all.rend());
      *merged = Value::MakeMap(std::move(ordered));
      return true;
    }
    Fail(key, fmt::format("cannot decode {} as a record", Shown(key, v)));
    return false;
  }

  // The value for an error about `key`. What stands for a server record may
  // hold its password in any shape: only its kind is shown.
  static std::string Shown(const std::string& key, const Value& v) {
    if (key.starts_with("Servers") || HoldsSecret(v)) {
      const char* kind = v.is_list()     ? "a list"
                         : v.is_map()    ? "a map"
                         : v.is_string() ? "text"
                                         : "a value";
      return std::string(kind) + " (not shown: it may hold a password)";
    }
    if (v.is_string()) return "text " + util::Quote(v.as_string());
    if (v.is_list()) return "list " + Describe(v);
    if (v.is_map()) return Describe(v);
    return Describe(v);
  }

 private:
  std::string errors_;
};

// Calls `fn` with the field's value when the record map has the key.
void Field(const Value& record, std::string_view name,
           const std::function<void(const Value&)>& fn) {
  const Value* v = record.Find(name);
  if (v != nullptr) fn(*v);
}

::conf::LogConfig DecodeLogRecord(Decoder* d, const Value& record) {
  ::conf::LogConfig log = ZeroLogConfig();
  const std::string p = "LogConfig.";
  Field(record, "Filename", [&](const Value& v) { d->Text(p + "Filename", v, &log.Filename); });
  Field(record, "EnableLogRotation",
        [&](const Value& v) { d->Bool(p + "EnableLogRotation", v, &log.EnableLogRotation); });
  Field(record, "MaxSizeMB", [&](const Value& v) { d->Int(p + "MaxSizeMB", v, &log.MaxSizeMB); });
  Field(record, "MaxFilesRetained",
        [&](const Value& v) { d->Int(p + "MaxFilesRetained", v, &log.MaxFilesRetained); });
  Field(record, "MaxAgeDays",
        [&](const Value& v) { d->Int(p + "MaxAgeDays", v, &log.MaxAgeDays); });
  Field(record, "Compress", [&](const Value& v) { d->Bool(p + "Compress", v, &log.Compress); });
  Field(record, "UseLocalTime",
        [&](const Value& v) { d->Bool(p + "UseLocalTime", v, &log.UseLocalTime); });
  Field(record, "Format", [&](const Value& v) { d->Text(p + "Format", v, &log.Format); });
  return log;
}

Server DecodeServer(Decoder* d, const std::string& key, const Value& record) {
  Server s;
  Field(record, "ID", [&](const Value& v) { d->Int(key + ".ID", v, &s.ID); });
  Field(record, "Name", [&](const Value& v) { d->Text(key + ".Name", v, &s.Name); });
  Field(record, "URL", [&](const Value& v) { d->Text(key + ".URL", v, &s.URL); });
  Field(record, "User", [&](const Value& v) { d->Text(key + ".User", v, &s.User); });
  Field(record, "Pass", [&](const Value& v) { d->Text(key + ".Pass", v, &s.Pass); });
  Field(record, "ObfuscatedPass",
        [&](const Value& v) { d->Text(key + ".ObfuscatedPass", v, &s.ObfuscatedPass); });
  return s;
}

std::vector<Server> DecodeServers(Decoder* d, const Value& v) {
  std::vector<Server> servers;
  if (v.is_null()) return servers;
  if (v.is_map()) {  // a single record where a list is expected: a list of one
    servers.push_back(DecodeServer(d, "Servers[0]", v));
    return servers;
  }
  if (!v.is_list()) {
    d->Fail("Servers",
            fmt::format("cannot decode {} as a list of records", Decoder::Shown("Servers", v)));
    return servers;
  }
  for (size_t i = 0; i < v.as_list().size(); ++i) {
    std::string key = fmt::format("Servers[{}]", i);
    Value record;
    if (d->RecordMap(key, v.as_list()[i], &record)) {
      servers.push_back(DecodeServer(d, key, record));
    }
  }
  return servers;
}

::conf::LogConfig DecodeLogSection(Decoder* d, const Settings& settings) {
  ::conf::LogConfig log = ZeroLogConfig();
  std::optional<Value> section = settings.Lookup("LogConfig");
  Value record;
  if (section && d->RecordMap("LogConfig", *section, &record)) {
    log = DecodeLogRecord(d, record);
  }
  // The destination is looked up by its own path (flag, environment, file,
  // then "-"), so it may differ from the section's own Filename.
  if (std::optional<Value> name = settings.Lookup("LogConfig.Filename")) {
    d->Text("LogConfig.Filename", *name, &log.Filename);
  }
  return log;
}

}  // namespace

util::Result<::conf::LogConfig> DecodeLogConfig(const Settings& settings) {
  Decoder d;
  ::conf::LogConfig log = DecodeLogSection(&d, settings);
  if (!d.Errors().empty()) return util::Result<::conf::LogConfig>::Error(d.Errors());
  return log;
}

util::Result<Config> DecodeConfig(const Settings& settings) {
  Decoder d;
  Config c;
  auto with = [&](std::string_view key, const std::function<void(const Value&)>& fn) {
    if (std::optional<Value> v = settings.Lookup(key)) fn(*v);
  };
  with("Debug", [&](const Value& v) { d.Bool("Debug", v, &c.Debug); });
  c.LogConfig = DecodeLogSection(&d, settings);
  with("MaxRoutines", [&](const Value& v) { d.Int("MaxRoutines", v, &c.MaxRoutines); });
  with("LuaFilePath", [&](const Value& v) { d.Text("LuaFilePath", v, &c.LuaFilePath); });
  with("ValidatorID", [&](const Value& v) { d.Text("ValidatorID", v, &c.ValidatorID); });
  c.Servers.clear();
  with("Servers", [&](const Value& v) { c.Servers = DecodeServers(&d, v); });
  with("RootCertificatePaths",
       [&](const Value& v) { d.TextList("RootCertificatePaths", v, &c.RootCertificatePaths); });
  with("Insecure", [&](const Value& v) { d.Bool("Insecure", v, &c.Insecure); });
  with("Proxy", [&](const Value& v) { d.Text("Proxy", v, &c.Proxy); });
  with("UpdateBatchSize", [&](const Value& v) { d.Int("UpdateBatchSize", v, &c.UpdateBatchSize); });
  with("FileQueueLimit", [&](const Value& v) { d.Int("FileQueueLimit", v, &c.FileQueueLimit); });
  with("UpdateMaxInterval",
       [&](const Value& v) { d.Int("UpdateMaxInterval", v, &c.UpdateMaxInterval); });
  with("FileWait", [&](const Value& v) { d.Int("FileWait", v, &c.FileWait); });
  for (const RangeError& e : OutOfRange(c)) d.Fail(e.key, e.message);
  if (!d.Errors().empty()) return util::Result<Config>::Error(d.Errors());
  return c;
}

util::Result<Config> GetConfig(const FlagOverrides& flags, const ConfigDirs& dirs) {
  return DecodeConfig(InitConfig(flags, dirs));
}

}  // namespace conf

#include "obfuscation/obfuscation.h"

#include <cstdio>

#include "conf/config.h"
#include "conf/config_paths.h"
#include "conf/config_write.h"
#include "util/text.h"

#ifndef VALIDATOR_OBFUSCATION_KEY
#error "VALIDATOR_OBFUSCATION_KEY must be defined by the build"
#endif

namespace obfuscation {
namespace {

constexpr std::string_view kKey = VALIDATOR_OBFUSCATION_KEY;
static_assert(kKey.size() == 36, "the obfuscation key is a UUID of 36 characters");

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Fails when the file that WriteConfig writes is not the one that the next
// start reads (a validator.json beside the executable wins over the written
// validator.yaml): the command would report success while the file in use
// stays as it was.
util::Status CheckWrittenFileIsRead(const conf::ConfigDirs& dirs) {
  auto written = conf::WritePath(dirs);
  if (!written.ok()) return written.status();
  auto read = conf::ConfigFileReadAfterWrite(dirs);
  if (!read.ok()) return read.status();
  if (read.value() == written.value()) return util::Status::Ok();
  return util::Status::Error("the configuration was read from " + read.value() +
                             ", which the next start would read again instead of the file this "
                             "command writes (" +
                             written.value() + "): nothing was written");
}

}  // namespace

std::string EncryptDecrypt(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    // The key index wraps, so byte 36 meets the key's first character again.
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^
                               static_cast<unsigned char>(kKey[i % kKey.size()]));
  }
  return out;
}

std::string StringToHex(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    // Without the cast, a byte from 0x80 up could be negative and index outside kDigits. 0xc3
    // gives c >> 4 = 12, 'c', and c & 15 = 3, '3'.
    unsigned char c = static_cast<unsigned char>(ch);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string HexToString(std::string_view text) {
  if (text.size() % 2 != 0) return "";
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = util::HexValue(text[i]);
    int lo = util::HexValue(text[i + 1]);
    // One bad digit discards the bytes decoded so far: "6162zz" gives the empty text, not "ab".
    if (hi < 0 || lo < 0) return "";
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string ObfuscatePassword(std::string_view password) {
  return StringToHex(EncryptDecrypt(password));
}

std::string RestorePassword(std::string_view obfuscated) {
  return EncryptDecrypt(HexToString(obfuscated));
}

util::Status Obfuscate(const conf::FlagOverrides& flags, const conf::ConfigDirs& dirs) {
  util::Result<conf::Config> config = conf::GetConfig(flags, dirs);
  if (!config.ok()) return config.status();
  if (util::Status s = CheckWrittenFileIsRead(dirs); !s.ok()) return s;
  for (conf::Server& s : config->Servers) {
    if (!s.Pass.empty()) {
      s.ObfuscatedPass = ObfuscatePassword(s.Pass);
      s.Pass.clear();
      PrintLine("[OK] Obfuscated Server Pass for server (" + s.Name + ").\n");
    } else {
      PrintLine("[ERR] Invalid Server Pass for server (" + s.Name +
                "). The key `Pass` must be present for obfuscation.\n");
    }
  }
  return conf::WriteConfig(config.value(), dirs);
}

util::Status Deobfuscate(const conf::FlagOverrides& flags, const conf::ConfigDirs& dirs) {
  util::Result<conf::Config> config = conf::GetConfig(flags, dirs);
  if (!config.ok()) return config.status();
  if (util::Status s = CheckWrittenFileIsRead(dirs); !s.ok()) return s;
  for (conf::Server& s : config->Servers) {
    if (!s.ObfuscatedPass.empty()) {
      s.Pass = RestorePassword(s.ObfuscatedPass);
      s.ObfuscatedPass.clear();
      PrintLine("[OK] Deobfuscated Server Pass for server (" + s.Name + ").\n");
    } else {
      PrintLine("[ERR] Invalid Obfuscated Server Pass for server (" + s.Name +
                "). The key `ObfuscatedPass` must be present.\n");
    }
  }
  return conf::WriteConfig(config.value(), dirs);
}

}  // namespace obfuscation

// Password obfuscation: a reversible scramble of the servers' passwords with
// the build-time key VALIDATOR_OBFUSCATION_KEY (a lower-case UUID). It keeps a
// password from being read at a glance in the configuration file; it is not
// encryption.
//
//   obfuscated form of p:  StringToHex(EncryptDecrypt(p))
//   restored from o:       EncryptDecrypt(HexToString(o))
//
// Thread-safety: the text functions are pure. Obfuscate and Deobfuscate load
// and rewrite the configuration file and print to standard output; run them
// from one thread with no daemon running.
#pragma once

#include <string>
#include <string_view>

#include "conf/config.h"
#include "util/status.h"

namespace obfuscation {

// Each byte XOR the key's byte at the same position modulo the key's length
// (36). Same length as `text`; applying it twice gives `text` back.
std::string EncryptDecrypt(std::string_view text);

// Two lower-case hexadecimal digits per byte, high half first.
std::string StringToHex(std::string_view text);

// The bytes spelled by pairs of hexadecimal digits (either case); the empty
// text for an odd number of digits or any other character.
std::string HexToString(std::string_view text);

// StringToHex(EncryptDecrypt(password)).
std::string ObfuscatePassword(std::string_view password);
// EncryptDecrypt(HexToString(obfuscated)): the empty text when `obfuscated`
// is not valid hexadecimal.
std::string RestorePassword(std::string_view obfuscated);

// The obfuscate command: decodes the configuration (GetConfig with the given
// command-line flags, which the written file then holds too); for each
// server with a Pass, moves it into ObfuscatedPass and prints
// "[OK] Obfuscated Server Pass for server (NAME)."; for each server without,
// prints the "[ERR] Invalid Server Pass ..." line. Then writes the whole
// configuration (WriteConfig), even when nothing changed. Returns the decoding
// error (nothing printed or written) or the write error. When the next start
// would read another file than the one written (a validator.json beside the
// executable, say), nothing is printed or written and the error names the
// file that was read.
util::Status Obfuscate(const conf::FlagOverrides& flags, const conf::ConfigDirs& dirs = {});

// The deobfuscate command: the reverse, restoring Pass from ObfuscatedPass
// ("[OK] Deobfuscated Server Pass ..." / "[ERR] Invalid Obfuscated Server
// Pass ..."), then WriteConfig; refused in the same way as Obfuscate.
util::Status Deobfuscate(const conf::FlagOverrides& flags, const conf::ConfigDirs& dirs = {});

}  // namespace obfuscation

// The configuration records as values: the built-in defaults and the record
// turned into the key tree that the YAML writer prints.
//
// Thread-safety: pure functions (DefaultConfig reads the host name).
#pragma once

#include "conf/config.h"
#include "conf/value.h"

namespace conf {

inline constexpr char kDefaultServerURL[] = "http://localhost:40001";

// The built-in defaults: Config's member defaults, ValidatorID the host name
// (empty when it cannot be had), and one server at kDefaultServerURL.
Config DefaultConfig();

// A LogConfig / Server with every field false, 0 or empty: what a record
// section of a configuration source starts from.
::conf::LogConfig ZeroLogConfig();

// The record as a map in field order, under the field names. Pass and
// ObfuscatedPass are left out when empty; every other field is present.
Value ConfigToValue(const Config& config);
Value LogConfigToValue(const ::conf::LogConfig& log);
Value ServerToValue(const Server& server);

}  // namespace conf

// The System V init script template, init_script.sh.in, embedded at build time
// by cmake/embed_text.cmake (the generated InitScriptTemplate.cpp defines it).
// Its placeholders, which ServiceFileText fills:
//   @NAME@, @DESCRIPTION@      plain text (the service's name and description)
//   @NAME_WORD@, @SYSCONFIG@   the name and the settings file, as shell words
//   @COMMAND@                  the executable and its arguments, as shell words
//
// The script's status follows the LSB convention: 0 running (its line carries
// "pid  N"), 1 dead with a pid file left, 2 dead with the lock file left,
// 3 stopped.
//
// Thread-safety: the text is constant; call from any thread.
#pragma once

#include <string_view>

namespace servicemgr {

// The template's bytes, exactly as in the file.
std::string_view InitScriptTemplate();

}  // namespace servicemgr

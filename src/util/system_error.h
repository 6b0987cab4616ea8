// Texts for failed system calls: the C library's text for an errno value and
// the one shape every area gives a failed operation on a path,
// "op path: text" ("open /etc/x.yaml: No such file or directory").
//
// Two forms of the text exist, and each caller keeps the one its readers have
// always seen: the C library's own ("No such file or directory", as Lua's io
// library and the log writer print it) and the lower-case one of the
// configuration and the HTTP client ("no such file or directory").
//
// Thread-safety: pure functions; the text comes from strerror_r, so any thread
// may call them (strerror may share one buffer between threads).
#pragma once

#include <string>
#include <string_view>

namespace util {

// How the system's text is written in a path error.
enum class ErrnoCase {
  kAsSystem,   // "No such file or directory"
  kLowerFirst  // first letter lowered unless the first word is an acronym:
               // "no such file or directory", but "RFS specific error"
};

// The C library's text for errno value `err`: "No such file or directory";
// "Unknown error 999" for a value it does not know.
std::string ErrnoText(int err, ErrnoCase text_case = ErrnoCase::kAsSystem);

// "op: text" with the text of `err`: CallError("socket", EMFILE) is
// "socket: Too many open files".
std::string CallError(std::string_view op, int err, ErrnoCase text_case = ErrnoCase::kAsSystem);

// "op path: text" with the text of `err`: PathError("open", "/x", ENOENT) is
// "open /x: No such file or directory".
std::string PathError(std::string_view op, std::string_view path, int err,
                      ErrnoCase text_case = ErrnoCase::kAsSystem);

}  // namespace util

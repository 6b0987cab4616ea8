#include "util/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace util {
namespace {

// Every path error text the program gives, in both forms of the system text.
TEST(SystemErrorTest, PathErrorTexts) {
  struct Case {
    const char* op;
    const char* path;
    int err;
    ErrnoCase text_case;
    const char* want;
  } cases[] = {
      // Script worker, log writer, service files, unprotect writers.
      {"open", "/x/validate.lua", ENOENT, ErrnoCase::kAsSystem,
       "open /x/validate.lua: No such file or directory"},
      {"read", "/", EISDIR, ErrnoCase::kAsSystem, "read /: Is a directory"},
      {"write", "/var/log/v.log", ENOSPC, ErrnoCase::kAsSystem,
       "write /var/log/v.log: No space left on device"},
      {"remove", "/etc/init.d/v", EACCES, ErrnoCase::kAsSystem,
       "remove /etc/init.d/v: Permission denied"},
      {"stat", "", ENOENT, ErrnoCase::kAsSystem, "stat : No such file or directory"},
      // Configuration and HTTP client: the text starts in lower case...
      {"open", "/c/validator.yaml", ENOENT, ErrnoCase::kLowerFirst,
       "open /c/validator.yaml: no such file or directory"},
      {"readlink", "/proc/self/exe", EACCES, ErrnoCase::kLowerFirst,
       "readlink /proc/self/exe: permission denied"},
      {"write", "/c/validator.yaml", EIO, ErrnoCase::kLowerFirst,
       "write /c/validator.yaml: input/output error"},
      // ...unless its first word is an acronym.
      {"read", "/p", 73, ErrnoCase::kLowerFirst, "read /p: RFS specific error"},
      {"read", "/p", 73, ErrnoCase::kAsSystem, "read /p: RFS specific error"},
      // A value the C library does not know.
      {"open", "/p", 9999, ErrnoCase::kAsSystem, "open /p: Unknown error 9999"},
      {"open", "/p", 9999, ErrnoCase::kLowerFirst, "open /p: unknown error 9999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, PathError(c.op, c.path, c.err, c.text_case));
  }
}

TEST(SystemErrorTest, ErrnoTextAlone) {
  EXPECT_EQ("No such file or directory", ErrnoText(ENOENT));
  EXPECT_EQ("no such file or directory", ErrnoText(ENOENT, ErrnoCase::kLowerFirst));
  EXPECT_EQ("Success", ErrnoText(0));
}

}  // namespace
}  // namespace util

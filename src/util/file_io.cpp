/*
 * Both functions loop over the system call until the data ends or an error stops them, and a call
 * interrupted by a signal is simply repeated. The reader closes the descriptor it opened before it
 * returns; the writer leaves the caller's open.
 */
#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace util {

Result<std::string> ReadWholeFile(const std::string& path, ReadFileOptions options) {
  int flags = O_RDONLY | O_CLOEXEC;
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before the type check
  // below.
  if (options.regular_only) flags |= O_NONBLOCK | O_NOCTTY;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Result<std::string>::Error(PathError("open", path, errno, options.text_case));
  if (options.regular_only) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Result<std::string>::Error("read " + path + ": not a regular file");
    }
  }
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Result<std::string>::Error(PathError("read", path, err, options.text_case));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

int WriteAll(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so EIO stands in.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return err;
}

}  // namespace util

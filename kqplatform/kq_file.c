/* kq_file: POSIX implementation of the kq_ file helpers. */
#define _POSIX_C_SOURCE 200809L

#include "kqplatform/kq_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

static int kq_fail(int* errnoval) {
  if (errnoval != NULL) *errnoval = errno;
  return -1;
}

void kq_file_init(kq_file_t* file) { *file = KQ_FILE_NONE; }

int kq_file_valid(kq_file_t file) { return file >= 0; }

int kq_file_openread(const char* path, kq_file_t* file, int* errnoval) {
  int fd;
  struct stat st;
  *file = KQ_FILE_NONE;
  /* Non-blocking, so that a FIFO or a device under the name cannot hang the
   * caller. A regular file is kept, and then in blocking mode again; so is a
   * directory, whose reads fail with EISDIR as they always did. */
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kq_fail(errnoval);
  if (fstat(fd, &st) != 0) {
    int e = errno;
    (void)close(fd);
    errno = e;
    return kq_fail(errnoval);
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    (void)close(fd);
    errno = EINVAL;
    return kq_fail(errnoval);
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int e = errno;
    (void)close(fd);
    errno = e;
    return kq_fail(errnoval);
  }
  *file = fd;
  return 0;
}

int kq_file_read(kq_file_t file, void* buf, size_t len, size_t* got, int* errnoval) {
  unsigned char* out = (unsigned char*)buf;
  size_t total = 0;
  while (total < len) {
    ssize_t n = read(file, out + total, len - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      *got = total;
      return kq_fail(errnoval);
    }
    if (n == 0) break;
    total += (size_t)n;
  }
  *got = total;
  return 0;
}

int kq_file_seek(kq_file_t file, uint64_t offset, int* errnoval) {
  if (offset > (uint64_t)INT64_MAX) {
    if (errnoval != NULL) *errnoval = EINVAL;
    return -1;
  }
  if (lseek(file, (off_t)offset, SEEK_SET) < 0) return kq_fail(errnoval);
  return 0;
}

int kq_file_fstat(kq_file_t file, struct stat* st, int* errnoval) {
  if (fstat(file, st) != 0) return kq_fail(errnoval);
  return 0;
}

void kq_file_close(kq_file_t* file) {
  if (kq_file_valid(*file)) {
    /* The descriptor is released even when close reports an error. */
    (void)close(*file);
  }
  *file = KQ_FILE_NONE;
}

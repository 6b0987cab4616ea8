/* kq_file: plain file access for the protected-file engine.
 *
 * A kq_file_t is a POSIX file descriptor; KQ_FILE_NONE marks "no file".
 * Every function that can fail returns 0 on success and -1 on failure and, on
 * failure, stores the system error number through `errnoval` when it is not
 * null. Nothing is logged.
 *
 * Thread-safety: the functions keep no state of their own; a handle must not
 * be used by two threads at once. */
#ifndef KQPLATFORM_KQ_FILE_H_
#define KQPLATFORM_KQ_FILE_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int kq_file_t;
#define KQ_FILE_NONE (-1)

/* Marks `*file` as holding no file. */
void kq_file_init(kq_file_t* file);

/* Nonzero when `file` holds an open file. */
int kq_file_valid(kq_file_t file);

/* Opens `path` read-only (close-on-exec) into `*file` when it is a regular
 * file or a directory (whose reads then fail with EISDIR); any other kind
 * (FIFO, device, socket) fails at once with EINVAL, without blocking. On
 * failure `*file` is KQ_FILE_NONE. */
int kq_file_openread(const char* path, kq_file_t* file, int* errnoval);

/* Reads up to `len` bytes into `buf`, stopping early only at the end of the
 * file; `*got` receives the count (0 at the end of the file). Interrupted and
 * partial system reads are continued. On failure `*got` holds the bytes read
 * before the error. */
int kq_file_read(kq_file_t file, void* buf, size_t len, size_t* got, int* errnoval);

/* Positions `file` at the absolute byte `offset`. */
int kq_file_seek(kq_file_t file, uint64_t offset, int* errnoval);

/* Fills `*st` with the status of the open file. */
int kq_file_fstat(kq_file_t file, struct stat* st, int* errnoval);

/* Closes `*file` when it is valid and marks it as none; harmless twice. */
void kq_file_close(kq_file_t* file);

/* 64-bit conversion between host order and big-endian (network) order. */
static inline uint64_t kq_htonll(uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap64(v);
#else
  return v;
#endif
}
static inline uint64_t kq_ntohll(uint64_t v) { return kq_htonll(v); }

/* Big-endian loads from unaligned bytes. */
static inline uint16_t kq_load_be16(const uint8_t* p) {
  return (uint16_t)(((unsigned)p[0] << 8) | p[1]);
}
static inline uint64_t kq_load_be64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return kq_ntohll(v);
}

#ifdef __cplusplus
}
#endif

#endif /* KQPLATFORM_KQ_FILE_H_ */

/* kq_string: bounded string helpers for the protected-file engine.
 *
 * Every function writes within the stated capacity, always leaves a
 * terminating zero when the capacity is at least 1, and never cuts a UTF-8
 * sequence in two: a text that does not fit is shortened to the last whole
 * character that fits.
 *
 * Thread-safety: no shared state. */
#ifndef KQPLATFORM_KQ_STRING_H_
#define KQPLATFORM_KQ_STRING_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest length <= max of a prefix of the `len` bytes at `s` that does
 * not end inside a UTF-8 sequence. */
size_t kq_utf8_prefix(const char* s, size_t len, size_t max);

/* Appends the zero-terminated `src` to the zero-terminated text in `dst`
 * (capacity `cap` bytes, terminator included), cut as described above.
 * Returns the resulting length of `dst`. */
size_t kq_strlcat_utf8(char* dst, size_t cap, const char* src);

/* Writes the system's text for error number `e` into `buf` (capacity `cap`). */
void kq_strerror(int e, char* buf, size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* KQPLATFORM_KQ_STRING_H_ */

/* kq_string: bounded, UTF-8-safe string helpers. */
#define _POSIX_C_SOURCE 200809L

#include "kqplatform/kq_string.h"

#include <stdio.h>
#include <string.h>

static int kq_is_continuation(unsigned char c) { return (c & 0xC0u) == 0x80u; }

size_t kq_utf8_prefix(const char* s, size_t len, size_t max) {
  if (len <= max) return len;
  size_t n = max;
  /* s[n] is the first byte left out: when it continues a sequence, the
   * sequence it belongs to is left out whole. */
  while (n > 0 && kq_is_continuation((unsigned char)s[n])) --n;
  return n;
}

size_t kq_strlcat_utf8(char* dst, size_t cap, const char* src) {
  if (cap == 0) return 0;
  size_t used = strnlen(dst, cap - 1);
  size_t room = cap - 1 - used;
  size_t len = strlen(src);
  size_t take = kq_utf8_prefix(src, len, room);
  memcpy(dst + used, src, take);
  dst[used + take] = '\0';
  return used + take;
}

void kq_strerror(int e, char* buf, size_t cap) {
  if (cap == 0) return;
  buf[0] = '\0';
  /* The XSI form of strerror_r: fills buf and returns 0 on success. */
  if (strerror_r(e, buf, cap) != 0 || buf[0] == '\0') {
    (void)snprintf(buf, cap, "Unknown error %d", e);
  }
}

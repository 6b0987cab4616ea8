/* kq_log: diagnostic lines, compiled in only with KQ_DIAG_LOG. */
#include "kqplatform/kq_log.h"

#include <stdarg.h>
#include <stdio.h>

void kq_diag(const char* fmt, ...) {
#ifdef KQ_DIAG_LOG
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  (void)vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  (void)fprintf(stderr, "kqcrypto: %s\n", line);
#else
  (void)fmt;
#endif
}

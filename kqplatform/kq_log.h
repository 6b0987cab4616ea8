/* kq_log: the diagnostic log of the protected-file engine.
 *
 * Diagnostics are compiled in only when KQ_DIAG_LOG is defined at build time
 * (it never is in the product); otherwise kq_diag does nothing.
 *
 * Thread-safety: each message is written with one call to the C library. */
#ifndef KQPLATFORM_KQ_LOG_H_
#define KQPLATFORM_KQ_LOG_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Writes one printf-style diagnostic line to standard error when enabled. */
void kq_diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif /* KQPLATFORM_KQ_LOG_H_ */

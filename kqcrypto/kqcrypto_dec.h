/* kqcrypto_dec: the block decryption engine for protected files.
 *
 * Lifecycle: kqcrypto_file_decrypt_init allocates a state record,
 * kqcrypto_file_decrypt_open finds and unlocks the metadata (falling back to
 * the side file "<path>.qln-meta"), kqcrypto_file_decrypt_some hands the
 * plaintext out front to back, one read chunk of up to 65,536 bytes at a
 * time, and kqcrypto_file_decrypt_close releases everything. A failed open
 * leaves a record that can only be closed.
 *
 * Thread-safety: see kqcrypto.h. */
#ifndef KQCRYPTO_KQCRYPTO_DEC_H_
#define KQCRYPTO_KQCRYPTO_DEC_H_

#include "kqcrypto/kqcrypto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new zero-filled state record with no file, or null when memory is short. */
kqcrypto_state* kqcrypto_file_decrypt_init(void);

/* Makes the caller's `state` (sizeof(kqcrypto_state) bytes, for example one
 * released by kqcrypto_file_decrypt_release) what kqcrypto_file_decrypt_init
 * returns. */
void kqcrypto_file_decrypt_init_in(kqcrypto_state* state);

/* Opens `file_name` and unlocks its metadata with the zero-terminated
 * `passphrase` (note the order). When the data file's own trailer cannot be
 * used, for whatever reason, the side file "<file_name>.qln-meta" is tried,
 * and its outcome is the one reported. `errnoval` (may be null) receives the
 * system error number of a failed file operation.
 * Codes: 0 ready at offset 0; 1 wrong passphrase; 2 no usable trailer;
 * 3 file error; 6 null state; 7 no memory for the cipher context. */
KQCRYPTO_WUR kqcrypto_error_t kqcrypto_file_decrypt_open(const char* passphrase,
                                                         const char* file_name,
                                                         kqcrypto_state* state, int* errnoval);

/* Hands out the next plaintext bytes into `outbuf`, never more than what is
 * left of the current read chunk, never more than `outbuf_size`, and never
 * past the plaintext length; `*outbuf_produced` receives the count, 0 once
 * everything has been delivered. The engine may write up to the read chunk's
 * length raised to a multiple of 16, but never more than `outbuf_size`
 * bytes. Codes: 0; 3 read error ("Cannot read file...") or data file shorter
 * than the plaintext ("Read failed"), after which every later call fails the
 * same way; 6 null state or `outbuf_size` below 128. */
KQCRYPTO_WUR kqcrypto_error_t kqcrypto_file_decrypt_some(kqcrypto_state* state, uint8_t* outbuf,
                                                         size_t outbuf_size,
                                                         size_t* outbuf_produced);

/* Moves the decryption position to `offset`: returns 0, or 1 (changing
 * nothing) when `offset` is not a multiple of 128 or lies beyond the
 * plaintext length. Only the position and the remaining size change: the
 * caller positions the data file at `offset` itself, and what is left of the
 * current read chunk is still handed out first. A null state gives 6. */
KQCRYPTO_WUR int kqcrypto_state_set_offset(kqcrypto_state* state, uint64_t offset);

/* Stores the plaintext length in `*true_size`; returns 0 (6 for null). */
KQCRYPTO_WUR kqcrypto_error_t kqcrypto_buf_decrypt_true_size(const kqcrypto_state* state,
                                                             uint64_t* true_size);

/* The last error text; valid until the next failure or the close. */
const char* kqcrypto_file_decrypt_error(const kqcrypto_state* state);

/* Releases `*state_p` (cipher context, data file, record, secrets wiped) and
 * sets it to null. Harmless with a null pointer or a null record. */
void kqcrypto_file_decrypt_close(kqcrypto_state** state_p);

/* Releases what `state` holds as kqcrypto_file_decrypt_close does (cipher
 * context, data file, the whole record wiped) but keeps the record's memory,
 * for kqcrypto_file_decrypt_init_in or free. Harmless with null. */
void kqcrypto_file_decrypt_release(kqcrypto_state* state);

#ifdef __cplusplus
}
#endif

#endif /* KQCRYPTO_KQCRYPTO_DEC_H_ */

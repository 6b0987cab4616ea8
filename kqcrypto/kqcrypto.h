/* kqcrypto: reading protected files.
 *
 * A protected file holds the ciphertext of its plaintext at its start and, at
 * its end (or in a side file named with ".qln-meta" appended), a trailer of
 * metadata records whose crypto blob carries the plaintext length, the nonce
 * basis and the file key locked under a passphrase. This header declares the
 * shared part: the on-disk constants, the metadata record, the engine's state
 * record, the result codes, and the functions that find the trailer and
 * unlock the file key. The decryption calls are in kqcrypto_dec.h.
 *
 * Conventions: every operation returns a kqcrypto_error_t (0 for success);
 * when a state record is given, a failure also leaves its text in the state's
 * `errbuf`. Nothing is logged.
 *
 * Thread-safety: no shared mutable data. A state record must not be used by
 * two threads at a time; distinct records may be used concurrently. */
#ifndef KQCRYPTO_KQCRYPTO_H_
#define KQCRYPTO_KQCRYPTO_H_

#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "kqplatform/kq_file.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KQCRYPTO_WUR __attribute__((warn_unused_result))

/* Result codes. */
typedef enum _kqcrypto_error_t {
  e_kqcrypto_ok = 0,
  e_kqcrypto_badpassphrase = 1,
  e_kqcrypto_corrupt = 2,
  e_kqcrypto_fileread = 3,
  e_kqcrypto_filewrite = 4,
  e_kqcrypto_notprotected = 5,
  e_kqcrypto_arginval = 6,
  e_kqcrypto_nomem = 7,
  e_kqcrypto_eof = 8,
  e_kqcrypto_maxerr = 9
} kqcrypto_error_t;

/* Sizes of the on-disk format. */
enum {
  file_crypto_blob_type_size = 2,
  file_crypto_blob_size_size = 2,
  file_crypto_hash_type_size = 2,
  file_crypto_blob_version_size = 2,
  file_crypto_blob_magic_size = 4,
  file_crypto_blobsize = 112,
  file_crypto_full_blobsize = 120,
  file_crypto_blobsize_alt = 18,
  file_crypto_full_blobsize_alt = 26,
  file_crypto_lgchunksize = 7,
  file_crypto_chunksize = 128,
  file_crypto_max_blob_size = 8192
};

/* Record framing: every record ends with type (2), size (2) and magic (4). */
enum {
  kqcrypto_tlv_size = 8,
  kqcrypto_tlv_type_crypto = 0x8106,
  kqcrypto_tlv_type_alt = 0x8107,
  kqcrypto_tlv_size_mask = 0x7FFF,
  /* The smallest alt blob that holds its 16-byte locked key in front of its
   * trailer. */
  kqcrypto_min_alt_record = 16 + 8,
  /* How many candidate keys the metadata window can carry: one per alt blob
   * of the smallest usable size, plus the crypto blob's own key. */
  kqcrypto_max_candidates = file_crypto_max_blob_size / kqcrypto_min_alt_record + 1
};

/* The record magics. */
extern const uint8_t kqcrypto_magic_1[4]; /* B1 0B B1 0B */
extern const uint8_t kqcrypto_magic_2[4]; /* B2 0B B2 0B */

/* Checksum types (16-bit on disk). */
typedef enum KQ_CSUM_TYPES_e {
  KQ_CSUM_TYPE_NONE = 0,
  KQ_CSUM_TYPE_MD5 = 1,
  KQ_CSUM_TYPE_SHA1 = 2,
  KQ_CSUM_TYPE_VERBOTEN = 3,
  KQ_CSUM_TYPE_SHA2_256 = 4,
  KQ_CSUM_TYPE_SHA2_384 = 5,
  KQ_CSUM_TYPE_SHA2_512 = 6,
  KQ_CSUM_TYPE_COUNT = 7,
  KQ_CSUM_TYPE_UNSET = 255
} KQ_CSUM_TYPES_e;
#define KQ_CSUM_MAX_TYPE 6

/* One entry per checksum type: the digest constructor (null for none) and
 * the magic that tags records written for that type (zero for none). */
typedef struct kqcrypto_hash_method {
  const EVP_MD* (*evp_source)(void);
  uint8_t blob_header[4];
} kqcrypto_hash_method;
extern const kqcrypto_hash_method kqcrypto_hash_methods[KQ_CSUM_TYPE_COUNT];

/* The crypto blob, host order. */
typedef struct zulk_meta_crypto_t {
  uint64_t true_size;
  uint8_t nonce_basis[16];
  uint8_t sess_key_locked[32]; /* first 16 bytes used */
  uint8_t sess_key_hash[64];   /* first 16 bytes used */
  uint8_t salt[16];
  uint8_t file_hash[128]; /* first 32 bytes used */
  KQ_CSUM_TYPES_e file_hash_type;
  uint16_t file_hash_level;
  uint16_t key_mode;
  uint16_t version;
} zulk_meta_crypto_t;

/* A 16-byte cipher block, also seen as two 64-bit words. */
typedef union encryption_block_t {
  uint8_t b[16];
  uint64_t w[2];
} encryption_block_t;

enum { kqcrypto_read_chunk = 65536, kqcrypto_errbuf_size = 256 };

/* The engine's state record, one per open protected file. Allocated by
 * kqcrypto_file_decrypt_init, released by kqcrypto_file_decrypt_close.
 * Between calls: file_offset + file_size_left == crypto.true_size, and either
 * got == delivered or 0 < delivered < got <= 65536. */
typedef struct kqcrypto_state {
  kq_file_t file;                      /* data file (side file while opening) */
  uint8_t file_key[16];                /* unlocked file key */
  EVP_CIPHER_CTX* file_evp_cipher_ctx; /* AES-128-ECB, encrypting, no padding */
  struct stat st;                      /* status of the file being examined */
  zulk_meta_crypto_t crypto;           /* the metadata record */
  uint64_t file_size_left;             /* plaintext bytes not yet read */
  encryption_block_t nonce_basis;      /* copy of crypto.nonce_basis */
  uint64_t file_offset;                /* first plaintext byte not decrypted */
  size_t got;                          /* length of the read chunk in buf */
  size_t delivered;                    /* bytes of it handed out */
  uint8_t buf[kqcrypto_read_chunk];    /* read chunk; metadata window */
  char errbuf[kqcrypto_errbuf_size];   /* last error text */
  /* Nonzero after a failed read of a read chunk: the code that every later
   * delivery returns again, since the file position and buf no longer match
   * the decryption position. */
  kqcrypto_error_t read_failure;
  uint8_t scratch[kqcrypto_read_chunk]; /* AES inputs of one read chunk */
} kqcrypto_state;
typedef kqcrypto_state kqcrypto_state_t;

/* Records a failure and returns `err`. When `e` is not 0 and `errnoval` is
 * not null, stores `e` there. When `state` is not null, replaces its text by
 * `msg` (when not null) followed directly by the system's text for `e` (when
 * not 0), cut to the 256-byte buffer without splitting a UTF-8 sequence. */
kqcrypto_error_t _kqcrypto_set_error(kqcrypto_error_t err, int e, int* errnoval,
                                     kqcrypto_state* state, const char* msg);

/* Reads the last (at most 8192) bytes of the file open in state->file into
 * state->buf and hands them to kqcrypto_extract_blob_mem. `errnoval`, when not
 * null, receives the system error number of a failed file operation.
 * Codes: 0; 1 wrong passphrase; 2 no usable trailer; 3 file error. */
KQCRYPTO_WUR kqcrypto_error_t kqcrypto_extract_blob(kqcrypto_state* state, const char* passphrase,
                                                    int* errnoval);

/* Finds the crypto blob in the `buf_size` bytes at `buf` (only the last 8192
 * bytes are considered), fills state->crypto and unlocks state->file_key with
 * the zero-terminated `passphrase`. Optional outputs (each may be null):
 * `blob_start` receives the crypto blob's offset in `buf`; `locked_keys`
 * (room for kqcrypto_max_candidates pointers into `buf`) and `num_keys` the
 * candidate list, the crypto blob's own key last; `found_key` the index of
 * the candidate that unlocked, or -1. On failure state->file_key is wiped.
 * Codes: 0; 1 no candidate unlocks; 2 malformed; 6 null state, buf or
 * passphrase. */
KQCRYPTO_WUR kqcrypto_error_t kqcrypto_extract_blob_mem(kqcrypto_state* state, const uint8_t* buf,
                                                        size_t buf_size, const char* passphrase,
                                                        size_t* blob_start,
                                                        const uint8_t** locked_keys,
                                                        size_t* num_keys, int* found_key);

/* Unlocks one locked key with the zero-terminated passphrase, trying the MD5
 * and then the SHA-256 derivation. Returns 0 with the plain key in `key`, or
 * -1 (then `key` holds no usable value). */
KQCRYPTO_WUR int file_extract_key(const char* passphrase, const uint8_t salt[16],
                                  const uint8_t sess_key_locked[16],
                                  const uint8_t sess_key_hashed[16], uint8_t key[16]);

#ifdef __cplusplus
}
#endif

#endif /* KQCRYPTO_KQCRYPTO_H_ */

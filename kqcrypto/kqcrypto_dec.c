/* kqcrypto_dec: opening protected files and decrypting their content.
 *
 * The cipher works on chunks of 128 bytes, each decryptable on its own from
 * its number: chunk b's initialisation vector is the nonce basis with its
 * first 8 bytes exclusive-ored with b (big-endian). Within a chunk the
 * chained feedback mode decrypts block j as
 *   T_j = AES(X_j) ^ S_j,  P_j = C_j ^ T_j,  S_{j+1} = T_j + 0x3D (per byte),
 * with X_0 the IV, X_j = C_{j-1} and S_0 = 0. Every AES input is known from
 * the ciphertext alone, so the AES encryptions of a whole read chunk are
 * done in one ECB call over the gathered inputs, and only the exclusive-ors
 * and the running sum remain serial. */
#define _POSIX_C_SOURCE 200809L

#include "kqcrypto/kqcrypto_dec.h"

#include <limits.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kqplatform/kq_log.h"

#if defined(__SSE2__) && !defined(KQCRYPTO_PORTABLE)
#include <emmintrin.h>
#endif

enum { kBlock = 16 };

#if defined(__SSE2__) && !defined(KQCRYPTO_PORTABLE)
/* The serial half of the chained feedback mode over one chunk of `nblocks`
 * blocks: `enc` holds AES(X_j) for every block j. `out` may equal `in`. The
 * sum addend 0x3D is added to each byte separately (paddb). */
static void aes_decrypt_cfbc(const uint8_t* enc, const uint8_t* in, uint8_t* out, size_t nblocks) {
  const __m128i addend = _mm_set1_epi8(0x3D);
  __m128i sum = _mm_setzero_si128();
  for (size_t j = 0; j < nblocks; ++j) {
    __m128i t = _mm_xor_si128(_mm_loadu_si128((const __m128i*)(enc + j * kBlock)), sum);
    __m128i c = _mm_loadu_si128((const __m128i*)(in + j * kBlock));
    _mm_storeu_si128((__m128i*)(out + j * kBlock), _mm_xor_si128(c, t));
    sum = _mm_add_epi8(t, addend);
  }
}
#else
/* Adds the sum addend 0x3D to each of the 8 bytes of `x`, modulo 256 per
 * byte: the low 7 bits of each byte plus 0x3D never carry out of the byte,
 * and the top bit is then flipped by the byte's own top bit. */
static inline uint64_t add_sum_addend(uint64_t x) {
  const uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t top = 0x8080808080808080ULL;
  const uint64_t addend = 0x3D3D3D3D3D3D3D3DULL;
  return ((x & low7) + addend) ^ (x & top);
}

/* The serial half of the chained feedback mode over one chunk of `nblocks`
 * blocks: `enc` holds AES(X_j) for every block j. `out` may equal `in`. */
static void aes_decrypt_cfbc(const uint8_t* enc, const uint8_t* in, uint8_t* out, size_t nblocks) {
  uint64_t s0 = 0;
  uint64_t s1 = 0;
  for (size_t j = 0; j < nblocks; ++j) {
    uint64_t e[2];
    uint64_t c[2];
    memcpy(e, enc + j * kBlock, kBlock);
    memcpy(c, in + j * kBlock, kBlock);
    uint64_t t0 = e[0] ^ s0;
    uint64_t t1 = e[1] ^ s1;
    c[0] ^= t0;
    c[1] ^= t1;
    memcpy(out + j * kBlock, c, kBlock);
    s0 = add_sum_addend(t0);
    s1 = add_sum_addend(t1);
  }
}
#endif

/* Decrypts the run of `size` bytes (a multiple of 16, at most one read
 * chunk) that starts at plaintext offset `file_offset` (a multiple of 128).
 * `scratch` has room for `size` bytes; `block_out` may equal `block_in`.
 * Returns 0, or -1 when the cipher fails. */
static int file_decrypt_block(EVP_CIPHER_CTX* ctx, const encryption_block_t* nonce_basis,
                              uint64_t file_offset, const uint8_t* block_in, uint8_t* block_out,
                              size_t size, uint8_t* scratch) {
  const uint64_t first = file_offset >> file_crypto_lgchunksize;
  /* Gather the AES inputs: per chunk its IV, then all but its last
   * ciphertext block. */
  for (size_t at = 0, k = 0; at < size; at += file_crypto_chunksize, ++k) {
    size_t len = size - at < file_crypto_chunksize ? size - at : file_crypto_chunksize;
    encryption_block_t iv = *nonce_basis;
    iv.w[0] ^= kq_htonll(first + k);
    memcpy(scratch + at, iv.b, kBlock);
    memcpy(scratch + at + kBlock, block_in + at, len - kBlock);
  }
  int out_len = 0;
  if (size > INT_MAX || EVP_EncryptUpdate(ctx, scratch, &out_len, scratch, (int)size) != 1 ||
      (size_t)out_len != size) {
    return -1;
  }
  for (size_t at = 0; at < size; at += file_crypto_chunksize) {
    size_t len = size - at < file_crypto_chunksize ? size - at : file_crypto_chunksize;
    aes_decrypt_cfbc(scratch + at, block_in + at, block_out + at, len / kBlock);
  }
  return 0;
}

kqcrypto_state* kqcrypto_file_decrypt_init(void) {
  kqcrypto_state* state = calloc(1, sizeof *state);
  if (state != NULL) kq_file_init(&state->file);
  return state;
}

void kqcrypto_file_decrypt_init_in(kqcrypto_state* state) {
  memset(state, 0, sizeof *state);
  kq_file_init(&state->file);
}

static const char kSideSuffix[] = ".qln-meta";

kqcrypto_error_t kqcrypto_file_decrypt_open(const char* passphrase, const char* file_name,
                                            kqcrypto_state* state, int* errnoval) {
  if (state == NULL) return e_kqcrypto_arginval;
  if (passphrase == NULL || file_name == NULL) {
    return _kqcrypto_set_error(e_kqcrypto_arginval, 0, NULL, state, "Invalid argument");
  }
  /* A record is opened once; a repeated open must not leak the handle. */
  kq_file_close(&state->file);
  state->file_size_left = 0;
  state->file_offset = 0;
  state->got = 0;
  state->delivered = 0;
  state->read_failure = e_kqcrypto_ok;

  int e = 0;
  if (kq_file_openread(file_name, &state->file, &e) != 0) {
    return _kqcrypto_set_error(e_kqcrypto_fileread, e, errnoval, state, "Cannot open file: ");
  }
  kqcrypto_error_t rc = kqcrypto_extract_blob(state, passphrase, errnoval);
  if (rc != e_kqcrypto_ok) {
    /* The data file's trailer cannot be used: try the side file. */
    char side_name[8192];
    int n = snprintf(side_name, sizeof side_name, "%s%s", file_name, kSideSuffix);
    if (n < 0 || (size_t)n >= sizeof side_name) return rc; /* no such name can exist */
    kq_file_t side;
    int side_errno = 0;
    if (kq_file_openread(side_name, &side, &side_errno) != 0) return rc;
    kq_file_t data = state->file;
    state->file = side;
    rc = kqcrypto_extract_blob(state, passphrase, errnoval);
    kq_file_close(&state->file);
    state->file = data;
    if (rc != e_kqcrypto_ok) return rc;
  }

  if (state->file_evp_cipher_ctx == NULL) state->file_evp_cipher_ctx = EVP_CIPHER_CTX_new();
  if (state->file_evp_cipher_ctx == NULL ||
      EVP_EncryptInit_ex(state->file_evp_cipher_ctx, EVP_aes_128_ecb(), NULL, state->file_key,
                         NULL) != 1 ||
      EVP_CIPHER_CTX_set_padding(state->file_evp_cipher_ctx, 0) != 1) {
    return _kqcrypto_set_error(e_kqcrypto_nomem, 0, NULL, state, "Cannot set up the cipher");
  }
  memcpy(state->nonce_basis.b, state->crypto.nonce_basis, sizeof state->nonce_basis.b);
  if (kq_file_seek(state->file, 0, &e) != 0) {
    return _kqcrypto_set_error(e_kqcrypto_fileread, e, errnoval, state, "Cannot seek in file: ");
  }
  state->file_size_left = state->crypto.true_size;
  return e_kqcrypto_ok;
}

/* Marks the state as failed for good after a failed read of a read chunk. */
static kqcrypto_error_t fail_read(kqcrypto_state* state, kqcrypto_error_t code, int e,
                                  const char* msg) {
  state->got = 0;
  state->delivered = 0;
  state->read_failure = code;
  return _kqcrypto_set_error(code, e, NULL, state, msg);
}

kqcrypto_error_t kqcrypto_file_decrypt_some(kqcrypto_state* state, uint8_t* outbuf,
                                            size_t outbuf_size, size_t* outbuf_produced) {
  if (outbuf_produced != NULL) *outbuf_produced = 0;
  if (state == NULL) return e_kqcrypto_arginval;
  if (state->read_failure != e_kqcrypto_ok) return state->read_failure;
  if (outbuf_produced == NULL || outbuf == NULL) {
    return _kqcrypto_set_error(e_kqcrypto_arginval, 0, NULL, state, "Invalid argument");
  }
  if (outbuf_size < file_crypto_chunksize) {
    return _kqcrypto_set_error(e_kqcrypto_arginval, 0, NULL, state, "Output buffer too small");
  }

  if (state->delivered != 0 && state->delivered != state->got) {
    size_t left = state->got - state->delivered;
    size_t n = outbuf_size < left ? outbuf_size : left;
    memcpy(outbuf, state->buf + state->delivered, n);
    state->delivered += n;
    *outbuf_produced = n;
    return e_kqcrypto_ok;
  }

  if (state->file_size_left == 0) return e_kqcrypto_ok;
  if (state->file_evp_cipher_ctx == NULL) {
    return _kqcrypto_set_error(e_kqcrypto_arginval, 0, NULL, state, "Invalid argument");
  }
  int e = 0;
  size_t got = 0;
  if (kq_file_read(state->file, state->buf, sizeof state->buf, &got, &e) != 0) {
    return fail_read(state, e_kqcrypto_fileread, e, "Cannot read file");
  }
  if (got != sizeof state->buf && got < state->file_size_left) {
    return fail_read(state, e_kqcrypto_fileread, 0, "Read failed");
  }
  if (got > state->file_size_left) got = (size_t)state->file_size_left;

  /* Decrypt the read chunk, straight into the caller's buffer when the run
   * (raised to whole blocks) fits there. */
  size_t run = (got + kBlock - 1) & ~(size_t)(kBlock - 1);
  uint8_t* target = outbuf_size >= run ? outbuf : state->buf;
  if (file_decrypt_block(state->file_evp_cipher_ctx, &state->nonce_basis, state->file_offset,
                         state->buf, target, run, state->scratch) != 0) {
    return fail_read(state, e_kqcrypto_nomem, 0, "Decryption failed");
  }
  state->file_size_left -= got;
  state->file_offset += got;
  if (target == outbuf) {
    state->got = 0;
    state->delivered = 0;
    *outbuf_produced = got;
    return e_kqcrypto_ok;
  }
  size_t n = outbuf_size < got ? outbuf_size : got;
  memcpy(outbuf, state->buf, n);
  state->got = got;
  state->delivered = n;
  *outbuf_produced = n;
  return e_kqcrypto_ok;
}

int kqcrypto_state_set_offset(kqcrypto_state* state, uint64_t offset) {
  if (state == NULL) return e_kqcrypto_arginval;
  if (offset % file_crypto_chunksize != 0) {
    kq_diag("Crypto seeks can only be to 128 byte boundaries");
    return 1;
  }
  uint64_t true_size = state->file_offset + state->file_size_left;
  if (offset > true_size) {
    kq_diag("Crypto seek to %llu beyond the plaintext size %llu", (unsigned long long)offset,
            (unsigned long long)true_size);
    return 1;
  }
  state->file_size_left = true_size - offset;
  state->file_offset = offset;
  return 0;
}

kqcrypto_error_t kqcrypto_buf_decrypt_true_size(const kqcrypto_state* state, uint64_t* true_size) {
  if (state == NULL || true_size == NULL) return e_kqcrypto_arginval;
  *true_size = state->crypto.true_size;
  return e_kqcrypto_ok;
}

const char* kqcrypto_file_decrypt_error(const kqcrypto_state* state) {
  return state == NULL ? "" : state->errbuf;
}

void kqcrypto_file_decrypt_release(kqcrypto_state* state) {
  if (state == NULL) return;
  EVP_CIPHER_CTX_free(state->file_evp_cipher_ctx);
  kq_file_close(&state->file);
  OPENSSL_cleanse(state, sizeof *state);
}

void kqcrypto_file_decrypt_close(kqcrypto_state** state_p) {
  if (state_p == NULL || *state_p == NULL) return;
  kqcrypto_file_decrypt_release(*state_p);
  free(*state_p);
  *state_p = NULL;
}

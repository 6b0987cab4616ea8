/* kqcrypto: the metadata trailer of protected files and the unlocking of
 * their file key. */
#define _POSIX_C_SOURCE 200809L

#include "kqcrypto/kqcrypto.h"

#include <openssl/crypto.h>
#include <string.h>

#include "kqplatform/kq_string.h"

/* Finds the metadata at the end of a protected file and recovers the file key from it.
   kqcrypto_extract_blob loads the file's tail into state->buf, and kqcrypto_extract_blob_mem walks
   its records backwards, collecting pointers to locked keys until it meets the crypto blob. It
   then passes the candidates to file_extract_key one by one until the stored hash confirms one.
   The metadata, the key and the error text are left in the caller's state record. */
const uint8_t kqcrypto_magic_1[4] = {0xB1, 0x0B, 0xB1, 0x0B};
const uint8_t kqcrypto_magic_2[4] = {0xB2, 0x0B, 0xB2, 0x0B};

/* Indexed by checksum type. SHA-1 and the later types share one magic, so a magic alone does not
   identify the digest. The constructor is null for two types and must be tested before it is
   called. */
const kqcrypto_hash_method kqcrypto_hash_methods[KQ_CSUM_TYPE_COUNT] = {
    [KQ_CSUM_TYPE_NONE] = {NULL, {0, 0, 0, 0}},
    [KQ_CSUM_TYPE_MD5] = {EVP_md5, {0xB1, 0x0B, 0xB1, 0x0B}},
    [KQ_CSUM_TYPE_SHA1] = {EVP_sha1, {0xB2, 0x0B, 0xB2, 0x0B}},
    [KQ_CSUM_TYPE_VERBOTEN] = {NULL, {0xB2, 0x0B, 0xB2, 0x0B}},
    [KQ_CSUM_TYPE_SHA2_256] = {EVP_sha256, {0xB2, 0x0B, 0xB2, 0x0B}},
    [KQ_CSUM_TYPE_SHA2_384] = {EVP_sha384, {0xB2, 0x0B, 0xB2, 0x0B}},
    [KQ_CSUM_TYPE_SHA2_512] = {EVP_sha512, {0xB2, 0x0B, 0xB2, 0x0B}},
};

static const char kCorrupt[] = "Input file is corrupt";
static const char kBadPassphrase[] = "Passphrase doesn't match";

kqcrypto_error_t _kqcrypto_set_error(kqcrypto_error_t err, int e, int* errnoval,
                                     kqcrypto_state* state, const char* msg) {
  if (e != 0 && errnoval != NULL) *errnoval = e;
  if (state != NULL) {
    /* Both texts below are appended, so the buffer must be emptied first or the previous error
       would stay in front. */
    state->errbuf[0] = '\0';
    if (msg != NULL) kq_strlcat_utf8(state->errbuf, sizeof state->errbuf, msg);
    if (e != 0) {
      char text[kqcrypto_errbuf_size];
      kq_strerror(e, text, sizeof text);
      kq_strlcat_utf8(state->errbuf, sizeof state->errbuf, text);
    }
  }
  return err;
}

kqcrypto_error_t kqcrypto_extract_blob(kqcrypto_state* state, const char* passphrase,
                                       int* errnoval) {
  if (state == NULL) return e_kqcrypto_arginval;
  int e = 0;
  if (kq_file_fstat(state->file, &state->st, &e) != 0) {
    return _kqcrypto_set_error(e_kqcrypto_fileread, e, errnoval, state, "Cannot examine file: ");
  }
  if (state->st.st_size < file_crypto_full_blobsize) {
    return _kqcrypto_set_error(e_kqcrypto_corrupt, 0, errnoval, state, kCorrupt);
  }
  uint64_t size = (uint64_t)state->st.st_size;
  /* A file of 10000 bytes is read from offset 1808, and one of 500 bytes from offset 0. The window
     is therefore at most 8192 bytes and fits in state->buf. */
  uint64_t start = size > file_crypto_max_blob_size ? size - file_crypto_max_blob_size : 0;
  if (kq_file_seek(state->file, start, &e) != 0) {
    return _kqcrypto_set_error(e_kqcrypto_fileread, e, errnoval, state, "Cannot seek in file: ");
  }
  size_t want = (size_t)(size - start);
  size_t got = 0;
  if (kq_file_read(state->file, state->buf, want, &got, &e) != 0) {
    return _kqcrypto_set_error(e_kqcrypto_fileread, e, errnoval, state, "Cannot read file: ");
  }
  /* A short read, as when the file shrinks after its status was taken, would put the end of the
     buffer somewhere other than the end of the trailer. */
  if (got != want) return _kqcrypto_set_error(e_kqcrypto_corrupt, 0, errnoval, state, kCorrupt);
  return kqcrypto_extract_blob_mem(state, state->buf, got, passphrase, NULL, NULL, NULL, NULL);
}

static int is_magic(const uint8_t* p) {
  return memcmp(p, kqcrypto_magic_1, 4) == 0 || memcmp(p, kqcrypto_magic_2, 4) == 0;
}

/* Copies the 112 content bytes of the crypto blob at `p` into `m`. */
static void parse_crypto_blob(const uint8_t* p, zulk_meta_crypto_t* m) {
  /* The locked key, its hash and the file hash fill only the front of their arrays; clearing keeps
     an earlier record's bytes out of the rest. */
  memset(m, 0, sizeof *m);
  m->true_size = kq_load_be64(p);
  memcpy(m->nonce_basis, p + 8, 16);
  memcpy(m->sess_key_locked, p + 24, 16);
  memcpy(m->sess_key_hash, p + 40, 16);
  memcpy(m->salt, p + 56, 16);
  memcpy(m->file_hash, p + 72, 32);
  m->file_hash_type = (KQ_CSUM_TYPES_e)kq_load_be16(p + 104);
  m->file_hash_level = kq_load_be16(p + 106);
  m->key_mode = kq_load_be16(p + 108);
  m->version = kq_load_be16(p + 110);
}

kqcrypto_error_t kqcrypto_extract_blob_mem(kqcrypto_state* state, const uint8_t* buf,
                                           size_t buf_size, const char* passphrase,
                                           size_t* blob_start, const uint8_t** locked_keys,
                                           size_t* num_keys, int* found_key) {
  /* The outputs are reset before the first check, so they are defined even when the arguments are
     refused. */
  if (blob_start != NULL) *blob_start = 0;
  if (num_keys != NULL) *num_keys = 0;
  if (found_key != NULL) *found_key = -1;
  if (state == NULL) return e_kqcrypto_arginval;
  if (buf == NULL || passphrase == NULL) {
    return _kqcrypto_set_error(e_kqcrypto_arginval, 0, NULL, state, "Invalid argument");
  }
  if (buf_size < file_crypto_full_blobsize) {
    return _kqcrypto_set_error(e_kqcrypto_corrupt, 0, NULL, state, kCorrupt);
  }
  /* The trailer lies within the last file_crypto_max_blob_size bytes. */
  const uint8_t* base =
      buf_size > file_crypto_max_blob_size ? buf + buf_size - file_crypto_max_blob_size : buf;
  const uint8_t* end = buf + buf_size;
  const uint8_t* p = end;

  const uint8_t* keys[kqcrypto_max_candidates];
  size_t n = 0;

  /* Walk the records backwards from the end until the crypto blob. */
  while ((size_t)(p - base) > kqcrypto_tlv_size && is_magic(p - 4)) {
    unsigned type = kq_load_be16(p - 8);
    /* The size counts the record's own 8-byte trailer, and the mask drops the top bit: 0x8078
       gives 0x78, which is 120, a full crypto blob. */
    size_t size = kq_load_be16(p - 6) & kqcrypto_tlv_size_mask;
    /* A record shorter than its own trailer would not move the walk. */
    if (size < kqcrypto_tlv_size || size > (size_t)(p - base)) {
      return _kqcrypto_set_error(e_kqcrypto_corrupt, 0, NULL, state, kCorrupt);
    }
    p -= size;
    if (type == kqcrypto_tlv_type_alt) {
      /* One slot stays reserved for the crypto blob's own key. With 342 slots, at most 341 alt
         keys are taken. */
      if (size < kqcrypto_min_alt_record || n + 1 >= kqcrypto_max_candidates) {
        return _kqcrypto_set_error(e_kqcrypto_corrupt, 0, NULL, state, kCorrupt);
      }
      /* An alt record starts with its locked key, so p points straight at it. Records of other
         types are stepped over. */
      keys[n++] = p;
    }
    if (type == kqcrypto_tlv_type_crypto) break;
  }
  /* The walk also ends at bytes without a magic or near the window's start. This check guarantees
     the 120 bytes from p that are read below. */
  if (p == end || (size_t)(end - p) < file_crypto_full_blobsize) {
    return _kqcrypto_set_error(e_kqcrypto_corrupt, 0, NULL, state, kCorrupt);
  }

  parse_crypto_blob(p, &state->crypto);
  keys[n++] = p + 24;
  /* These outputs are filled before the framing check, so they can be set even when the call then
     returns the corrupt code. */
  if (blob_start != NULL) *blob_start = (size_t)(p - buf);
  if (locked_keys != NULL) memcpy(locked_keys, keys, n * sizeof keys[0]);
  if (num_keys != NULL) *num_keys = n;

  const uint8_t* tlv = p + file_crypto_blobsize;
  /* Confirms that the walk stopped on a crypto record of exactly the full size, and not on another
     record that merely lies far enough from the end. */
  if (kq_load_be16(tlv) != kqcrypto_tlv_type_crypto ||
      (kq_load_be16(tlv + 2) & kqcrypto_tlv_size_mask) != file_crypto_full_blobsize ||
      !is_magic(tlv + 4)) {
    return _kqcrypto_set_error(e_kqcrypto_corrupt, 0, NULL, state, kCorrupt);
  }

  /* The crypto blob's own key first, then the alt blobs from the crypto
   * blob towards the end of the file. */
  for (size_t i = n; i-- > 0;) {
    /* All candidates share the crypto blob's salt and key hash, so each alt blob is another locked
       copy of the same file key. */
    if (file_extract_key(passphrase, state->crypto.salt, keys[i], state->crypto.sess_key_hash,
                         state->file_key) == 0) {
      if (found_key != NULL) *found_key = (int)i;
      return e_kqcrypto_ok;
    }
  }
  /* Each failed attempt may have left a trial decryption in file_key. */
  OPENSSL_cleanse(state->file_key, sizeof state->file_key);
  return _kqcrypto_set_error(e_kqcrypto_badpassphrase, 0, NULL, state, kBadPassphrase);
}

/* out = D(salt || data), at most EVP_MAX_MD_SIZE bytes. */
static int digest_salted(const EVP_MD* md, const uint8_t salt[16], const void* data, size_t len,
                         uint8_t out[EVP_MAX_MD_SIZE]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == NULL) return -1;
  unsigned out_len = 0;
  /* Callers use the first 16 bytes of the digest as an AES key or a hash, hence the length test.
     MD5 gives exactly 16, SHA-256 gives 32. */
  int ok = EVP_DigestInit_ex(ctx, md, NULL) == 1 && EVP_DigestUpdate(ctx, salt, 16) == 1 &&
           EVP_DigestUpdate(ctx, data, len) == 1 && EVP_DigestFinal_ex(ctx, out, &out_len) == 1 &&
           out_len >= 16;
  EVP_MD_CTX_free(ctx);
  return ok ? 0 : -1;
}

/* One AES-128-ECB block decryption without padding. */
static int aes_ecb_decrypt_block(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == NULL) return -1;
  int len = 0;
  int fin = 0;
  uint8_t tail[32];
  /* With padding on, the update call would hold the only block back and len would be 0. With it
     off, the final call has nothing to add. */
  int ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), NULL, key, NULL) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
           EVP_DecryptUpdate(ctx, out, &len, in, 16) == 1 && len == 16 &&
           EVP_DecryptFinal_ex(ctx, tail, &fin) == 1 && fin == 0;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? 0 : -1;
}

/* For each digest D, the first 16 bytes of D(salt || passphrase) decrypt the locked key, and
   D(salt || result) must match the stored hash. `key` doubles as the trial buffer, so it is
   overwritten even when nothing matches. */
int file_extract_key(const char* passphrase, const uint8_t salt[16],
                     const uint8_t sess_key_locked[16], const uint8_t sess_key_hashed[16],
                     uint8_t key[16]) {
  const EVP_MD* (*const digests[])(void) = {EVP_md5, EVP_sha256};
  size_t pass_len = strlen(passphrase);
  int result = -1;
  uint8_t derived[EVP_MAX_MD_SIZE];
  uint8_t check[EVP_MAX_MD_SIZE];
  for (size_t i = 0; i < sizeof digests / sizeof digests[0] && result != 0; ++i) {
    const EVP_MD* md = digests[i]();
    /* A digest that fails here only ends its own attempt; the next one is still tried. */
    if (digest_salted(md, salt, passphrase, pass_len, derived) != 0) continue;
    if (aes_ecb_decrypt_block(derived, sess_key_locked, key) != 0) continue;
    if (digest_salted(md, salt, key, 16, check) != 0) continue;
    /* Only 16 bytes of the hash are stored, so a longer digest is compared by its front part, in
       constant time. */
    if (CRYPTO_memcmp(check, sess_key_hashed, 16) == 0) result = 0;
  }
  /* The derived bytes can open the locked key, so they are wiped on success and failure alike,
     with a call the compiler will not drop. */
  OPENSSL_cleanse(derived, sizeof derived);
  OPENSSL_cleanse(check, sizeof check);
  return result;
}

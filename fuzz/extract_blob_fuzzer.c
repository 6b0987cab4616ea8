/* libFuzzer target: the trailer walk and key unlock over arbitrary bytes.
 * The input is the metadata window itself. */
#include <stdlib.h>
#include <string.h>

#include "kqcrypto/kqcrypto_dec.h"

/* Aborts when the result code, the candidate list and the found index of one
   kqcrypto_extract_blob_mem call contradict each other, so libFuzzer keeps the input. */
static void check(int ok) {
  if (!ok) abort();
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kqcrypto_state* state;
  if (state == NULL) state = kqcrypto_file_decrypt_init();
  const uint8_t* keys[kqcrypto_max_candidates];
  size_t num_keys = 0;
  size_t blob_start = 0;
  int found = -2;
  kqcrypto_error_t rc = kqcrypto_extract_blob_mem(state, data, size, "correct horse", &blob_start,
                                                  keys, &num_keys, &found);
  check(rc == e_kqcrypto_ok || rc == e_kqcrypto_badpassphrase || rc == e_kqcrypto_corrupt);
  check(num_keys <= kqcrypto_max_candidates);
  check(strlen(state->errbuf) < sizeof state->errbuf);
  for (size_t i = 0; i < num_keys; ++i) {
    /* Unlocking reads 16 bytes at each pointer, so all of them must lie inside the input. */
    check(keys[i] >= data && keys[i] + 16 <= data + size);
  }
  if (rc == e_kqcrypto_ok) {
    check(blob_start + file_crypto_full_blobsize <= size);
    check(found >= 0 && (size_t)found < num_keys);
  } else {
    /* The starting value -2 differs from -1, so this proves that the call itself wrote the index. */
    check(found == -1);
  }
  return 0;
}

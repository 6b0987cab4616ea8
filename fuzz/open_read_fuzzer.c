/* libFuzzer target: opening a whole protected file and reading it with
 * several buffer sizes and one change of position. The input is the file. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kqcrypto/kqcrypto_dec.h"

/* Puts the input in a memory file, opens it by its /proc path and makes at most 64 deliveries,
   checking the state's position and buffer counters after each one. A failed delivery must fail
   the same way again. */
static void check(int ok) {
  if (!ok) abort();
}

static void consistent(const kqcrypto_state* s) {
  check(s->file_offset + s->file_size_left == s->crypto.true_size);
  check(s->got == s->delivered || (0 < s->delivered && s->delivered < s->got));
  check(s->got <= sizeof s->buf);
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t out[70000];
  int fd = memfd_create("protected", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != (ssize_t)size) {
    close(fd);
    return 0;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  kqcrypto_state* s = kqcrypto_file_decrypt_init();
  int errnoval = 0;
  kqcrypto_error_t rc = kqcrypto_file_decrypt_open("correct horse", path, s, &errnoval);
  if (rc == e_kqcrypto_ok) {
    /* 128 is the smallest size accepted, and 70000 exceeds a read chunk, so both the buffered and
       the direct delivery can run. */
    static const size_t sizes[] = {128, 1000, 65536, 200, 70000, 4096};
    uint64_t total = 0;
    for (int i = 0; i < 64; ++i) {
      size_t want = sizes[(size_t)i % (sizeof sizes / sizeof sizes[0])];
      size_t produced = 0;
      kqcrypto_error_t r = kqcrypto_file_decrypt_some(s, out, want, &produced);
      consistent(s);
      if (r != e_kqcrypto_ok) {
        check(produced == 0);
        /* Starting from 1 shows that the repeated call resets the count. */
        size_t again = 1;
        check(kqcrypto_file_decrypt_some(s, out, want, &again) == r && again == 0);
        break;
      }
      check(produced <= want && produced <= 65536);
      total += produced;
      if (produced == 0) break;
      if (i == 2) {
        uint64_t offset = (uint64_t)(size % 7) * 128;
        /* Setting the offset changes only the counters, so the descriptor has to be moved too. A
           full first chunk is drained by now: 128 + 1000 + 64408 = 65536. */
        if (kqcrypto_state_set_offset(s, offset) == 0) {
          check(lseek(s->file, (off_t)offset, SEEK_SET) == (off_t)offset);
          total = offset;
        }
        consistent(s);
      }
    }
    (void)total;
  }
  kqcrypto_file_decrypt_close(&s);
  check(s == NULL);
  close(fd);
  return 0;
}

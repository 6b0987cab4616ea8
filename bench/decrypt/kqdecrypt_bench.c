/* Benchmark driver for the protected-file engine alone: decrypts a whole
 * protected file through kqcrypto_file_decrypt_some with a 1 MiB buffer (as
 * the reader's whole-file path does), optionally writing the plaintext to a
 * file, and reports the best of several runs.
 *
 *   kqdecrypt_bench FILE PASSPHRASE [OUTPUT|-] [RUNS]
 *
 * Prints: bytes=N seconds=S mbps=M (M = 10^6 bytes per second). */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kqcrypto/kqcrypto_dec.h"

enum { kBuffer = 1 << 20 };

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* One decryption of the whole file; returns the bytes or -1. */
static long long run_once(const char* file, const char* passphrase, const char* output,
                          uint8_t* buf) {
  kqcrypto_state* s = kqcrypto_file_decrypt_init();
  if (s == NULL) return -1;
  int errnoval = 0;
  if (kqcrypto_file_decrypt_open(passphrase, file, s, &errnoval) != 0) {
    fprintf(stderr, "open: %s\n", kqcrypto_file_decrypt_error(s));
    kqcrypto_file_decrypt_close(&s);
    return -1;
  }
  int fd = -1;
  if (output != NULL) {
    fd = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      perror(output);
      kqcrypto_file_decrypt_close(&s);
      return -1;
    }
  }
  long long total = 0;
  for (;;) {
    size_t produced = 0;
    if (kqcrypto_file_decrypt_some(s, buf, kBuffer, &produced) != 0) {
      fprintf(stderr, "decrypt: %s\n", kqcrypto_file_decrypt_error(s));
      total = -1;
      break;
    }
    if (produced == 0) break;
    if (fd >= 0 && write_all(fd, buf, produced) != 0) {
      perror("write");
      total = -1;
      break;
    }
    total += (long long)produced;
  }
  if (fd >= 0) close(fd);
  kqcrypto_file_decrypt_close(&s);
  return total;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s FILE PASSPHRASE [OUTPUT|-] [RUNS]\n", argv[0]);
    return 2;
  }
  const char* output = argc > 3 && strcmp(argv[3], "-") != 0 ? argv[3] : NULL;
  int runs = argc > 4 ? atoi(argv[4]) : 3;
  if (runs < 1) runs = 1;
  uint8_t* buf = malloc(kBuffer);
  if (buf == NULL) return 1;
  double best = 0;
  long long bytes = 0;
  for (int i = 0; i < runs; ++i) {
    double start = now();
    bytes = run_once(argv[1], argv[2], output, buf);
    double elapsed = now() - start;
    if (bytes < 0) {
      free(buf);
      return 1;
    }
    if (i == 0 || elapsed < best) best = elapsed;
  }
  free(buf);
  printf("bytes=%lld seconds=%.4f mbps=%.1f\n", bytes, best, (double)bytes / best / 1e6);
  return 0;
}

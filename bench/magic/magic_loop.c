/* The peer of the magic benchmark: a C loop over magic_file with the flags
 * that the magic module uses, over the paths given one per line on standard
 * input. "mime" makes one pass per file (MAGIC_MIME), "file" two (MAGIC_MIME,
 * then the description), as magic.mime and magic.file do. Prints the count.
 *
 *   magic_loop mime|file < paths
 */
#include <magic.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  const int base = MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_COMPRESS_FORK;
  const int both = argc > 1 && strcmp(argv[1], "file") == 0;
  magic_t m = magic_open(base);
  if (m == NULL || magic_load(m, NULL) != 0) return 1;
  char path[4096];
  long n = 0;
  size_t sum = 0;
  while (fgets(path, sizeof path, stdin) != NULL) {
    path[strcspn(path, "\n")] = '\0';
    magic_setflags(m, base | MAGIC_MIME);
    const char* r = magic_file(m, path);
    if (r != NULL) sum += strlen(r);
    if (both) {
      magic_setflags(m, base);
      r = magic_file(m, path);
      if (r != NULL) sum += strlen(r);
    }
    ++n;
  }
  printf("%ld %zu\n", n, sum);
  magic_close(m);
  return 0;
}

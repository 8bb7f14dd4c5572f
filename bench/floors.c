/* The floors of bench/arrays.py: what plain system calls achieve on a file,
   measured in the same run as vesk_arrays.
     floors fresh FILE    the whole file into one fresh block, huge-page advised,
                          with 1 MiB preads (what a read of a run must at least do)
     floors reused FILE   the file in 1 MiB pieces into one reused buffer (copy only)
   Prints the seconds of one pass. Built by bench/arrays.py with the system compiler. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kPiece = 1 << 20, kHugePage = 2 << 20 };

static double now(void) {
  struct timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return time.tv_sec + time.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  if (argc != 3) return fprintf(stderr, "usage: floors fresh|reused FILE\n"), 2;
  int file = open(argv[2], O_RDONLY);
  struct stat status;
  if (file < 0 || fstat(file, &status) != 0) return perror(argv[2]), 1;
  size_t size = (size_t)status.st_size;
  int fresh = strcmp(argv[1], "fresh") == 0;
  double start = now();
  size_t bytes = fresh ? (size + kHugePage - 1) / kHugePage * kHugePage : kPiece;
  char* block = aligned_alloc(fresh ? kHugePage : 4096, bytes ? bytes : kHugePage);
  if (!block) return perror("aligned_alloc"), 1;
  if (fresh) madvise(block, bytes, MADV_HUGEPAGE);
  for (size_t offset = 0; offset < size; offset += kPiece) {
    ssize_t got = pread(file, fresh ? block + offset : block, kPiece, (off_t)offset);
    if (got <= 0) break;
  }
  double seconds = now() - start;
  free(block);
  printf("%.6f\n", seconds);
  return 0;
}

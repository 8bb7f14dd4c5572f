/* The floors of bench/arrays.py: what plain system calls achieve on a file,
   measured in the same run as vesk_arrays.
     floors fresh FILE    the whole file into one fresh block, huge-page advised,
                          with 1 MiB preads (what a read of a run must at least do)
     floors reused FILE   the file in 1 MiB pieces into one reused buffer (copy only)
     floors scattered FILE HEADER PAYLOAD
                          records of HEADER + PAYLOAD bytes read as read() puts them
                          in place: fresh block as above, one preadv per 1 MiB of
                          records, each header into a small buffer, each payload
                          after the last one in the block (the cost of the pieces)
   Prints the seconds of one pass. Built by bench/arrays.py with the system compiler. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kPiece = 1 << 20, kHugePage = 2 << 20, kMostRecords = 500 };

static double now(void) {
  struct timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return time.tv_sec + time.tv_nsec * 1e-9;
}

/* Reads records of `header` + `payload` bytes as described above; the seconds
   taken, up to the freeing of the block, as for the other floors (-1 on failure). */
static double read_scattered(int file, size_t size, size_t header, size_t payload) {
  double start = now();
  size_t record = header + payload, records = size / record;
  size_t per_read = kPiece / record < 1 ? 1 : kPiece / record > kMostRecords ? kMostRecords : kPiece / record;
  size_t bytes = (records * payload + kHugePage - 1) / kHugePage * kHugePage;
  char* block = aligned_alloc(kHugePage, bytes ? bytes : kHugePage);
  char* headers = malloc(per_read * header);
  struct iovec pieces[2 * kMostRecords];
  if (!block || !headers) return perror("aligned_alloc"), -1;
  madvise(block, bytes, MADV_HUGEPAGE);
  for (size_t first = 0; first < records; first += per_read) {
    size_t count = records - first < per_read ? records - first : per_read;
    for (size_t i = 0; i < count; ++i) {
      pieces[2 * i] = (struct iovec){headers + i * header, header};
      pieces[2 * i + 1] = (struct iovec){block + (first + i) * payload, payload};
    }
    if (preadv(file, pieces, (int)(2 * count), (off_t)(first * record)) <= 0) break;
  }
  double seconds = now() - start;
  free(headers);
  free(block);
  return seconds;
}

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && strcmp(argv[1], "scattered") == 0)) {
    return fprintf(stderr, "usage: floors fresh|reused FILE | floors scattered FILE HEADER PAYLOAD\n"), 2;
  }
  int file = open(argv[2], O_RDONLY);
  struct stat status;
  if (file < 0 || fstat(file, &status) != 0) return perror(argv[2]), 1;
  size_t size = (size_t)status.st_size;
  int fresh = strcmp(argv[1], "fresh") == 0;
  if (argc == 5) {
    size_t header = strtoul(argv[3], NULL, 10), payload = strtoul(argv[4], NULL, 10);
    double seconds = header == 0 ? -1 : read_scattered(file, size, header, payload);
    if (seconds < 0) return 1;
    printf("%.6f\n", seconds);
    return 0;
  }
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

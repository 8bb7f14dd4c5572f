/* Preloaded into a child interpreter by the tests to make one allocation fail at
 * a chosen point. Every open of the file named by MALLOC_SHIM_PATH (a substring
 * of the path given to open), whether it succeeds or not, and every read from it
 * is an arming; of the allocations (malloc, calloc, realloc or aligned_alloc) between the Kth
 * arming and the next, the Nth fails with ENOMEM. The child sets K and N through ctypes in
 * malloc_shim_arming and malloc_shim_nth (0: never fail) and reads the armings
 * and the failed allocations so far in malloc_shim_armings and
 * malloc_shim_failures.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "watched_files.h"

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

long malloc_shim_arming;
long malloc_shim_nth;
long malloc_shim_armings;
long malloc_shim_failures;

static long since_armed = -1; /* allocations since the chosen arming; -1: none to fail */

static void arm(void) {
  malloc_shim_armings++;
  since_armed = malloc_shim_armings == malloc_shim_arming ? 0 : -1;
}

/* True when this allocation is the one to fail. */
static int fails_now(void) {
  if (since_armed < 0 || malloc_shim_nth <= 0) return 0;
  if (++since_armed < malloc_shim_nth) return 0;
  since_armed = -1;
  malloc_shim_failures++;
  errno = ENOMEM;
  return 1;
}

void *malloc(size_t size) { return fails_now() ? NULL : __libc_malloc(size); }
void *calloc(size_t count, size_t size) { return fails_now() ? NULL : __libc_calloc(count, size); }
void *realloc(void *block, size_t size) { return fails_now() ? NULL : __libc_realloc(block, size); }
void *aligned_alloc(size_t alignment, size_t size) {
  return fails_now() ? NULL : __libc_memalign(alignment, size);
}

static int watched_path(const char *path) {
  const char *target = getenv("MALLOC_SHIM_PATH");
  return target && path && strstr(path, target);
}

static int open_common(const char *path, int flags, mode_t mode, int (*real)(const char *, int, ...)) {
  int fd = real(path, flags, mode);
  int saved_errno = errno;
  set_watched(fd, watched_path(path));
  if (watched_path(path)) arm();
  errno = saved_errno;
  return fd;
}

DEFINE_OPEN_WRAPPERS

ssize_t read(int fd, void *buffer, size_t count) {
  ssize_t result = real_read(fd, buffer, count);
  int saved_errno = errno;
  if (is_watched(fd)) arm();
  errno = saved_errno;
  return result;
}

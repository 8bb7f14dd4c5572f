/* Preloaded into a child interpreter by the tests to make one allocation fail at
 * a chosen point. Every open of the file named by MALLOC_SHIM_PATH (a substring
 * of the path given to open), whether it succeeds or not, and every read from it
 * is an arming; of the allocations (malloc, calloc or realloc) between the Kth
 * arming and the next, the Nth fails with ENOMEM. The child sets K and N through ctypes in
 * malloc_shim_arming and malloc_shim_nth (0: never fail) and reads the armings
 * and the failed allocations so far in malloc_shim_armings and
 * malloc_shim_failures.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);

long malloc_shim_arming;
long malloc_shim_nth;
long malloc_shim_armings;
long malloc_shim_failures;

#define MAX_FDS 4096
static char watched[MAX_FDS];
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

static int watched_path(const char *path) {
  const char *target = getenv("MALLOC_SHIM_PATH");
  return target && path && strstr(path, target);
}

static int open_common(const char *path, int flags, mode_t mode, const char *name) {
  int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, name);
  int fd = real(path, flags, mode);
  int saved_errno = errno;
  if (fd >= 0 && fd < MAX_FDS) watched[fd] = (char)watched_path(path);
  if (watched_path(path)) arm();
  errno = saved_errno;
  return fd;
}

#define OPEN_WRAPPER(name)                                                \
  int name(const char *path, int flags, ...) {                            \
    va_list args;                                                         \
    va_start(args, flags);                                                \
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0; \
    va_end(args);                                                         \
    return open_common(path, flags, mode, #name);                         \
  }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

int close(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
  if (fd >= 0 && fd < MAX_FDS) watched[fd] = 0;
  return real(fd);
}

ssize_t read(int fd, void *buffer, size_t count) {
  static ssize_t (*real)(int, void *, size_t);
  if (!real) real = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
  ssize_t result = real(fd, buffer, count);
  int saved_errno = errno;
  if (fd >= 0 && fd < MAX_FDS && watched[fd]) arm();
  errno = saved_errno;
  return result;
}

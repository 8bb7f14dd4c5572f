/* What the test shims share: a table of the descriptors opened on the file they
 * watch, kept by wrappers of open, open64 and close. A shim defines
 *   static int open_common(const char *path, int flags, mode_t mode,
 *                          int (*real)(const char *, int, ...));
 * which opens through `real` (or refuses to) and sets watched[fd], and then
 * writes DEFINE_OPEN_WRAPPERS once.
 */
#ifndef VESK_TESTS_WATCHED_FILES_H
#define VESK_TESTS_WATCHED_FILES_H

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

#define MAX_FDS 4096
static char watched[MAX_FDS];

static int is_watched(int fd) { return fd >= 0 && fd < MAX_FDS && watched[fd]; }

static void set_watched(int fd, int value) {
  if (fd >= 0 && fd < MAX_FDS) watched[fd] = (char)value;
}

#define OPEN_WRAPPER(name)                                                     \
  int name(const char *path, int flags, ...) {                                 \
    static int (*real)(const char *, int, ...);                                \
    if (!real) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
    va_list args;                                                              \
    va_start(args, flags);                                                     \
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;  \
    va_end(args);                                                              \
    return open_common(path, flags, mode, real);                               \
  }

#define DEFINE_OPEN_WRAPPERS                                 \
  OPEN_WRAPPER(open)                                         \
  OPEN_WRAPPER(open64)                                       \
  int close(int fd) {                                        \
    static int (*real)(int);                                 \
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close"); \
    set_watched(fd, 0);                                      \
    return real(fd);                                         \
  }

/* The read() that a shim wraps. */
static ssize_t real_read(int fd, void *buffer, size_t count) {
  static ssize_t (*real)(int, void *, size_t);
  if (!real) real = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
  return real(fd, buffer, count);
}

#endif

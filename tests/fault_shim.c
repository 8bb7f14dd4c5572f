/* Preloaded into a child interpreter by the tests to put faults under the reads
 * of one file, chosen by FAULT_PATH (a substring of the path given to open):
 *   FAULT_OPEN_ERRNO=n     open() of the file fails with error number n
 *   FAULT_OPEN_EINTR=n     the first n open() calls of the file fail with EINTR
 *   FAULT_READ_MAX=k       each read() returns at most k bytes
 *   FAULT_READ_EINTR=1     every other read() fails with EINTR before reading
 *   FAULT_READ_EIO_AFTER=n reads after the first n successful ones fail with EIO
 *   FAULT_READ_LOG=path    appends "requested returned" for each read()
 *   FAULT_READ_DELAY_MS=n  each read() first sleeps n ms (cut short by a signal)
 *   FAULT_RESIZE_AFTER=n   once n reads have succeeded, the file is changed to hold
 *   FAULT_RESIZE_FROM=path   the bytes of that other file: grown by writing past its
 *                            end (its start is the same), or shrunk by truncation
 * The read settings but the delay and the log apply to preadv() too
 * (FAULT_READ_MAX to its bytes in all), and its reads count for FAULT_RESIZE_AFTER.
 * pread() takes FAULT_READ_MAX and FAULT_READ_EINTR, and its own count for EIO:
 *   FAULT_PREAD_EIO_AFTER=n  preads after the first n successful ones fail with EIO
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>
#include <time.h>

#include "watched_files.h"

static long successful_reads;
static long successful_preads;
static int interrupt_next = 1;
static long interrupted_opens;
static char watched_path[4096];
static int resized;

static long setting(const char *name, long fallback) {
  const char *value = getenv(name);
  return value ? atol(value) : fallback;
}

/* The file by its name, or anew through /proc/self/fd/N of a descriptor on it. */
static int matches(const char *path) {
  const char *target = getenv("FAULT_PATH");
  if (!target || !path) return 0;
  const char *own = "/proc/self/fd/";
  if (strstr(path, target)) return 1;
  return strncmp(path, own, strlen(own)) == 0 && is_watched(atoi(path + strlen(own)));
}

static int open_common(const char *path, int flags, mode_t mode,
                       int (*real)(const char *, int, ...)) {
  if (matches(path) && setting("FAULT_OPEN_ERRNO", 0)) {
    errno = (int)setting("FAULT_OPEN_ERRNO", 0);
    return -1;
  }
  if (matches(path) && interrupted_opens < setting("FAULT_OPEN_EINTR", 0)) {
    interrupted_opens++;
    errno = EINTR;
    return -1;
  }
  int fd = real(path, flags, mode);
  set_watched(fd, matches(path));
  if (matches(path) && strstr(path, getenv("FAULT_PATH"))) snprintf(watched_path, sizeof watched_path, "%s", path);
  return fd;
}

DEFINE_OPEN_WRAPPERS

/* The watched file becomes a copy of FAULT_RESIZE_FROM, as a writer appending to it
 * or a tool cutting it would leave it: no reader ever sees bytes of neither. */
static void resize_watched_file(void) {
  FILE *from = fopen(getenv("FAULT_RESIZE_FROM"), "rb");
  if (!from) return;
  fseek(from, 0, SEEK_END);
  long size = ftell(from);
  FILE *to = fopen(watched_path, "r+b");
  if (to) {
    fseek(to, 0, SEEK_END);
    long old_size = ftell(to);
    if (size < old_size) {
      truncate(watched_path, size);
    } else {
      char piece[65536];
      fseek(from, old_size, SEEK_SET);
      size_t got;
      while ((got = fread(piece, 1, sizeof piece, from)) > 0) fwrite(piece, 1, got, to);
    }
    fclose(to);
  }
  fclose(from);
}

/* The change of FAULT_RESIZE_FROM, made once, before the read that is due for it
 * (parts of a parallel read run in threads of their own). */
static void resize_when_due(void) {
  if (getenv("FAULT_RESIZE_FROM") &&
      __atomic_load_n(&successful_reads, __ATOMIC_SEQ_CST) >= setting("FAULT_RESIZE_AFTER", 0) &&
      !__atomic_exchange_n(&resized, 1, __ATOMIC_SEQ_CST)) {
    resize_watched_file();
  }
}

/* The error a read of the watched file fails with instead of reading, or 0: EIO
 * once `successes` reads have succeeded, where the setting `eio_after` says so. */
static int injected_error_after(const char *eio_after, long *successes) {
  if (setting("FAULT_READ_EINTR", 0) && (interrupt_next = !interrupt_next) == 0) return EINTR;
  long after = setting(eio_after, -1);
  if (after >= 0 && __atomic_load_n(successes, __ATOMIC_SEQ_CST) >= after) return EIO;
  return 0;
}

static int injected_error(void) { return injected_error_after("FAULT_READ_EIO_AFTER", &successful_reads); }

/* `count` cut to FAULT_READ_MAX. */
static size_t limited(size_t count) {
  long limit = setting("FAULT_READ_MAX", 0);
  return limit > 0 && (size_t)limit < count ? (size_t)limit : count;
}

ssize_t read(int fd, void *buffer, size_t count) {
  if (!is_watched(fd)) return real_read(fd, buffer, count);

  long delay = setting("FAULT_READ_DELAY_MS", 0);
  if (delay > 0) {
    struct timespec pause = {delay / 1000, delay % 1000 * 1000000L};
    nanosleep(&pause, NULL);
  }
  resize_when_due();
  ssize_t result;
  int saved_errno = injected_error();
  if (saved_errno) {
    result = -1;
  } else {
    result = real_read(fd, buffer, limited(count));
    saved_errno = errno;
    if (result >= 0) __atomic_add_fetch(&successful_reads, 1, __ATOMIC_SEQ_CST);
  }
  const char *log = getenv("FAULT_READ_LOG");
  if (log) {
    FILE *out = fopen(log, "a");
    if (out) {
      fprintf(out, "%zu %zd\n", count, result);
      fclose(out);
    }
  }
  errno = saved_errno;
  return result;
}

static ssize_t pread_common(ssize_t (*real)(int, void *, size_t, off_t), int fd, void *buffer, size_t count,
                            off_t offset) {
  if (!is_watched(fd)) return real(fd, buffer, count, offset);
  int injected = injected_error_after("FAULT_PREAD_EIO_AFTER", &successful_preads);
  if (injected) {
    errno = injected;
    return -1;
  }
  ssize_t result = real(fd, buffer, limited(count), offset);
  if (result >= 0) __atomic_add_fetch(&successful_preads, 1, __ATOMIC_SEQ_CST);
  return result;
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset) {
  static ssize_t (*real)(int, void *, size_t, off_t);
  if (!real) real = (ssize_t (*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  return pread_common(real, fd, buffer, count, offset);
}

ssize_t pread64(int fd, void *buffer, size_t count, off_t offset) {
  static ssize_t (*real)(int, void *, size_t, off_t);
  if (!real) real = (ssize_t (*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
  return pread_common(real, fd, buffer, count, offset);
}

ssize_t preadv(int fd, const struct iovec *pieces, int count, off_t offset) {
  static ssize_t (*real)(int, const struct iovec *, int, off_t);
  if (!real) real = (ssize_t (*)(int, const struct iovec *, int, off_t))dlsym(RTLD_NEXT, "preadv");
  if (!is_watched(fd)) return real(fd, pieces, count, offset);
  resize_when_due();

  ssize_t result;
  int saved_errno = injected_error();
  if (saved_errno) {
    result = -1;
  } else {
    /* At most FAULT_READ_MAX bytes: the pieces up to there, the last one cut short. */
    long limit = setting("FAULT_READ_MAX", 0);
    struct iovec kept[1024];
    int used = 0;
    size_t total = 0;
    for (; used < count && used < 1024 && (limit <= 0 || total < (size_t)limit); ++used) {
      kept[used] = pieces[used];
      if (limit > 0 && total + kept[used].iov_len > (size_t)limit) kept[used].iov_len = (size_t)limit - total;
      total += kept[used].iov_len;
    }
    result = real(fd, kept, used, offset);
    saved_errno = errno;
    if (result >= 0) __atomic_add_fetch(&successful_reads, 1, __ATOMIC_SEQ_CST);
  }
  errno = saved_errno;
  return result;
}

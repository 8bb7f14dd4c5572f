/* Preloaded into a child interpreter by the tests to put faults under the reads
 * of one file, chosen by FAULT_PATH (a substring of the path given to open):
 *   FAULT_OPEN_ERRNO=n     open() of the file fails with error number n
 *   FAULT_OPEN_EINTR=n     the first n open() calls of the file fail with EINTR
 *   FAULT_READ_MAX=k       each read() returns at most k bytes
 *   FAULT_READ_EINTR=1     every other read() fails with EINTR before reading
 *   FAULT_READ_EIO_AFTER=n reads after the first n successful ones fail with EIO
 *   FAULT_READ_LOG=path    appends "requested returned" for each read()
 *   FAULT_READ_DELAY_MS=n  each read() first sleeps n ms (cut short by a signal)
 * The read settings but the delay and the log apply to preadv() too
 * (FAULT_READ_MAX to its bytes in all).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>

#include "watched_files.h"

static long successful_reads;
static int interrupt_next = 1;
static long interrupted_opens;

static long setting(const char *name, long fallback) {
  const char *value = getenv(name);
  return value ? atol(value) : fallback;
}

static int matches(const char *path) {
  const char *target = getenv("FAULT_PATH");
  return target && path && strstr(path, target);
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
  return fd;
}

DEFINE_OPEN_WRAPPERS

ssize_t read(int fd, void *buffer, size_t count) {
  if (!is_watched(fd)) return real_read(fd, buffer, count);

  long delay = setting("FAULT_READ_DELAY_MS", 0);
  if (delay > 0) {
    struct timespec pause = {delay / 1000, delay % 1000 * 1000000L};
    nanosleep(&pause, NULL);
  }
  ssize_t result;
  int saved_errno;
  if (setting("FAULT_READ_EINTR", 0) && (interrupt_next = !interrupt_next) == 0) {
    result = -1;
    saved_errno = EINTR;
  } else if (setting("FAULT_READ_EIO_AFTER", -1) >= 0 &&
             successful_reads >= setting("FAULT_READ_EIO_AFTER", -1)) {
    result = -1;
    saved_errno = EIO;
  } else {
    long limit = setting("FAULT_READ_MAX", 0);
    result = real_read(fd, buffer, limit > 0 && (size_t)limit < count ? (size_t)limit : count);
    saved_errno = errno;
    if (result >= 0) successful_reads++;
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

ssize_t preadv(int fd, const struct iovec *pieces, int count, off_t offset) {
  static ssize_t (*real)(int, const struct iovec *, int, off_t);
  if (!real) real = (ssize_t (*)(int, const struct iovec *, int, off_t))dlsym(RTLD_NEXT, "preadv");
  if (!is_watched(fd)) return real(fd, pieces, count, offset);

  ssize_t result;
  int saved_errno;
  if (setting("FAULT_READ_EINTR", 0) && (interrupt_next = !interrupt_next) == 0) {
    result = -1;
    saved_errno = EINTR;
  } else if (setting("FAULT_READ_EIO_AFTER", -1) >= 0 &&
             successful_reads >= setting("FAULT_READ_EIO_AFTER", -1)) {
    result = -1;
    saved_errno = EIO;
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
    if (result >= 0) successful_reads++;
  }
  errno = saved_errno;
  return result;
}

/* The child of bench/capture_start.sh: it stamps its start, writes its lines
 * to standard output as fast as it can, and appends one line of times to
 * the file STAMP_OUT:
 *
 *   START_NS LAST_WRITE_NS DRAINED_NS
 *
 * all CLOCK_REALTIME in nanoseconds, so a client in another process can set
 * them against its own time of sending. START_NS is taken first thing in
 * main; LAST_WRITE_NS when the last write returned; DRAINED_NS when the pipe
 * (or whatever standard output is) held no byte any more, that is when the
 * reader had consumed the last one (FIONREAD on the pipe, asked every few
 * microseconds). Then it exits 0.
 *
 * STAMP_LINES lines (default 0: just the start) of STAMP_SIZE bytes each,
 * line feed included (default 100), in writes of whole lines of up to 64 KiB.
 * Any arguments (the manager passes "--config FILE") are ignored. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static long long nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long envNumber(const char* name, long fallback) {
  const char* v = getenv(name);
  return v && *v ? strtol(v, NULL, 10) : fallback;
}

static int writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(void) {
  const long long start = nowNs();
  const long lines = envNumber("STAMP_LINES", 0);
  long size = envNumber("STAMP_SIZE", 100);
  const char* out = getenv("STAMP_OUT");
  if (size < 2) size = 2;

  long perWrite = 65536 / size;
  if (perWrite < 1) perWrite = 1;
  char* block = malloc((size_t)(perWrite * size));
  if (!block) return 1;
  /* Printable lines with a counter-like variation, no white space at the
     ends, so that every line is kept as it is. */
  for (long i = 0; i < perWrite; ++i) {
    char* line = block + i * size;
    for (long c = 0; c < size - 1; ++c) line[c] = (char)('a' + (i + c) % 26);
    line[size - 1] = '\n';
  }
  for (long done = 0; done < lines;) {
    const long n = lines - done < perWrite ? lines - done : perWrite;
    if (writeAll(1, block, (size_t)(n * size)) != 0) return 1;
    done += n;
  }
  const long long lastWrite = nowNs();
  int waiting = 0;
  const struct timespec pause = {0, 2000};
  while (lines > 0 && ioctl(1, FIONREAD, &waiting) == 0 && waiting > 0) nanosleep(&pause, NULL);
  const long long drained = nowNs();

  if (out) {
    char text[128];
    const int len = snprintf(text, sizeof text, "%lld %lld %lld\n", start, lastWrite, drained);
    const int fd = open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || writeAll(fd, text, (size_t)len) != 0) return 1;
    close(fd);
  }
  return 0;
}

/* dmtest's commands on a file's data: the invisible read and write and
 * the probe and punch of holes, in a session of their own with
 * DM_NO_TOKEN (or a user event's token, below), on the file at PATH (see
 * dmtest.c for the output's form).
 *
 *   dmtest data PATH OP ARGS...
 *     writefrom OFF SRC [FLAGS]   SRC's bytes written at OFF in 1 MiB calls
 *     readto OFF LEN DST          LEN bytes from OFF read in 1 MiB calls
 *                                 into the new file DST (to the end of
 *                                 the file at most)
 *     call read|write OFF LEN [FLAGS]
 *                                 one call over a buffer of LEN bytes
 *                                 (bytes 'w' for a write)
 *     partial LEN                 a read of LEN bytes at 0 into a buffer
 *                                 whose second half cannot be written
 *     partialwrite LEN            a write of LEN bytes at 0 (bytes 'p')
 *                                 from a buffer whose second half cannot
 *                                 be read
 *     probe OFF LEN               dm_probe_hole: the range it gives
 *     punch OFF LEN               dm_punch_hole
 *     refusals                    the handles and tokens every call
 *                                 refuses, a line each
 *     inode INO GEN OP ARGS...    OP on inode INO (generation GEN) of
 *                                 PATH's file system instead
 *     token none|shared|excl OP ARGS...
 *                                 OP under a user event's token holding
 *                                 that right on the file (none: no right)
 *     bench read|write MIB        MIB MiB from 0 in 1 MiB calls, timed
 *                                 (a write synced at the end):
 *                                 "<call> bench: BYTES bytes SECONDS s"
 * Each call prints "<call> <what>: <count or 0>" or "...: error N text".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "tests/dmapi/dmapi.h"
#include "tests/dmapi/dmtesthsm.h"

#define CHUNK (1u << 20)

struct dataTarget
{
  dm_sessid_t sid;
  void *hanp;
  size_t hlen;
  dm_token_t token;
};

static void shown(const char *call, const char *what, long long r)
{
  if (r < 0)
  {
    int e = errno;
    printf("%s %s: error %d %s\n", call, what, e, strerror(e));
  }
  else
    printf("%s %s: %lld\n", call, what, r);
}

/* The bytes of SRC written at off. */
static int writeFrom(const struct dataTarget *t, dm_off_t off, const char *src, int flags)
{
  int fd = open(src, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
  {
    shown("open", src, -1);
    return 0;
  }
  static unsigned char buf[CHUNK];
  long long total = 0;
  for (;;)
  {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0)
      break;
    dm_ssize_t w = dm_write_invis(t->sid, t->hanp, t->hlen, t->token, flags, off + total, (dm_size_t)n, buf);
    if (w < 0)
    {
      total = -1;
      break;
    }
    total += w;
    if (w != n)
      break;
  }
  close(fd);
  shown("dm_write_invis", "from", total);
  return 0;
}

/* len bytes from off into the new file dst, to the end of the file. */
static int readTo(const struct dataTarget *t, dm_off_t off, uint64_t len, const char *dst)
{
  int fd = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
  {
    shown("open", dst, -1);
    return 0;
  }
  static unsigned char buf[CHUNK];
  long long total = 0;
  while ((uint64_t)total < len)
  {
    uint64_t ask = len - (uint64_t)total < CHUNK ? len - (uint64_t)total : CHUNK;
    dm_ssize_t r = dm_read_invis(t->sid, t->hanp, t->hlen, t->token, off + total, ask, buf);
    if (r < 0)
    {
      total = -1;
      break;
    }
    if (r == 0 || write(fd, buf, (size_t)r) != r)
      break;
    total += r;
  }
  close(fd);
  shown("dm_read_invis", "to", total);
  return 0;
}

/* One call over a buffer of len bytes, reserved but not backed. */
static int oneCall(const struct dataTarget *t, const char *op, dm_off_t off, uint64_t len, int flags)
{
  const size_t room = len > 0 && len <= (1ull << 32) ? (size_t)len : 4096;
  unsigned char *buf = mmap(NULL, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (buf == MAP_FAILED)
  {
    shown("mmap", op, -1);
    return 0;
  }
  char what[96];
  snprintf(what, sizeof(what), "%lld %llu", (long long)off, (unsigned long long)len);
  if (strcmp(op, "write") == 0)
  {
    memset(buf, 'w', room < CHUNK ? room : CHUNK);
    shown("dm_write_invis", what, dm_write_invis(t->sid, t->hanp, t->hlen, t->token, flags, off, len, buf));
  }
  else
    shown("dm_read_invis", what, dm_read_invis(t->sid, t->hanp, t->hlen, t->token, off, len, buf));
  munmap(buf, room);
  return 0;
}

/* A read whose buffer's second half cannot be written, or a write whose
 * buffer's second half cannot be read: the bytes of the first half are
 * counted. */
static int partialCall(const struct dataTarget *t, int write, uint64_t len)
{
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const size_t half = (len / 2 + page - 1) / page * page;
  unsigned char *buf = mmap(NULL, 2 * half, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buf == MAP_FAILED || mprotect(buf + half, half, write ? PROT_NONE : PROT_READ) != 0)
  {
    shown("mmap", "partial", -1);
    return 0;
  }
  memset(buf, 'p', half);
  char what[64];
  snprintf(what, sizeof(what), "partial %llu %s %zu", (unsigned long long)len, write ? "readable" : "writable", half);
  if (write)
    shown("dm_write_invis", what, dm_write_invis(t->sid, t->hanp, t->hlen, t->token, 0, 0, len, buf));
  else
    shown("dm_read_invis", what, dm_read_invis(t->sid, t->hanp, t->hlen, t->token, 0, len, buf));
  munmap(buf, 2 * half);
  return 0;
}

static int probe(const struct dataTarget *t, dm_off_t off, uint64_t len)
{
  dm_off_t roff = -1;
  dm_size_t rlen = 0;
  char what[64];
  snprintf(what, sizeof(what), "%lld %llu", (long long)off, (unsigned long long)len);
  if (dm_probe_hole(t->sid, t->hanp, t->hlen, t->token, off, len, &roff, &rlen) != 0)
    shown("dm_probe_hole", what, -1);
  else
    printf("dm_probe_hole %s: 0 roff %lld rlen %llu\n", what, (long long)roff, (unsigned long long)rlen);
  return 0;
}

/* The constant handles, a file-system handle and DM_INVALID_TOKEN are
 * refused by every call (EINVAL), whatever the file. */
static int refusals(const struct dataTarget *t)
{
  unsigned char fsh[16];
  memcpy(fsh, t->hanp, 8);
  memset(fsh + 8, 0, 4);
  memset(fsh + 12, 0xFF, 4);
  struct
  {
    const char *what;
    void *hanp;
    size_t hlen;
    dm_token_t token;
  } cases[] = {
      {"global", DM_GLOBAL_HANP, DM_GLOBAL_HLEN, DM_NO_TOKEN},
      {"invalid", DM_INVALID_HANP, DM_INVALID_HLEN, DM_NO_TOKEN},
      {"fshandle", fsh, sizeof(fsh), DM_NO_TOKEN},
      {"invalidtoken", t->hanp, t->hlen, DM_INVALID_TOKEN},
  };
  unsigned char buf[16];
  dm_off_t roff;
  dm_size_t rlen;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
  {
    const char *w = cases[i].what;
    shown("dm_read_invis", w, dm_read_invis(t->sid, cases[i].hanp, cases[i].hlen, cases[i].token, 0, 1, buf));
    shown("dm_write_invis", w, dm_write_invis(t->sid, cases[i].hanp, cases[i].hlen, cases[i].token, 0, 0, 1, buf));
    shown("dm_probe_hole", w, dm_probe_hole(t->sid, cases[i].hanp, cases[i].hlen, cases[i].token, 0, 0, &roff, &rlen));
    shown("dm_punch_hole", w, dm_punch_hole(t->sid, cases[i].hanp, cases[i].hlen, cases[i].token, 0, 0));
  }
  return 0;
}

static double now(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* mib MiB from 0 in 1 MiB calls; a write ends with the file synced. */
static int bench(const struct dataTarget *t, const char *op, long mib)
{
  static unsigned char buf[CHUNK];
  const int write = strcmp(op, "write") == 0;
  const char *call = write ? "dm_write_invis" : "dm_read_invis";
  for (size_t i = 0; i < sizeof(buf); i++)
    buf[i] = (unsigned char)(i * 131 + 7);
  long long total = 0;
  const double start = now();
  for (long i = 0; i < mib; i++)
  {
    const dm_off_t off = (dm_off_t)i * CHUNK;
    dm_ssize_t n = write ? dm_write_invis(t->sid, t->hanp, t->hlen, t->token, 0, off, CHUNK, buf)
                         : dm_read_invis(t->sid, t->hanp, t->hlen, t->token, off, CHUNK, buf);
    if (n != CHUNK)
    {
      shown(call, "bench", n < 0 ? -1 : total + n);
      return 0;
    }
    total += n;
  }
  if (write && dm_sync_by_handle(t->sid, t->hanp, t->hlen, t->token) != 0)
  {
    shown("dm_sync_by_handle", "bench", -1);
    return 0;
  }
  printf("%s bench: %lld bytes %.6f s\n", call, total, now() - start);
  return 0;
}

static int runOp(const struct dataTarget *t, char **argv, int argc);

/* OP under a user event's token of the session that holds `right` (none,
 * shared or excl) on the file; the event answered afterwards. */
static int withToken(const struct dataTarget *t, const char *right, char **argv, int argc)
{
  struct dataTarget under = *t;
  char msg[] = "dmtest data";
  if (dm_create_userevent(t->sid, sizeof(msg), msg, &under.token) != 0)
  {
    shown("dm_create_userevent", right, -1);
    return 0;
  }
  const dm_right_t level = strcmp(right, "excl") == 0 ? DM_RIGHT_EXCL : strcmp(right, "shared") == 0 ? DM_RIGHT_SHARED : 0;
  int rc = 0;
  if (level != 0 && dm_request_right(t->sid, t->hanp, t->hlen, under.token, DM_RR_WAIT, level) != 0)
    shown("dm_request_right", right, -1);
  else
    rc = runOp(&under, argv, argc);
  (void)dm_respond_event(t->sid, under.token, DM_RESP_CONTINUE, 0, 0, NULL);
  return rc;
}

static int runOp(const struct dataTarget *t, char **argv, int argc)
{
  if (argc < 1)
    return 2;
  const char *op = argv[0];
  if (strcmp(op, "writefrom") == 0 && (argc == 3 || argc == 4))
    return writeFrom(t, strtoll(argv[1], NULL, 0), argv[2], argc == 4 ? atoi(argv[3]) : 0);
  if (strcmp(op, "readto") == 0 && argc == 4)
    return readTo(t, strtoll(argv[1], NULL, 0), strtoull(argv[2], NULL, 0), argv[3]);
  if (strcmp(op, "call") == 0 && (argc == 4 || argc == 5))
    return oneCall(t, argv[1], strtoll(argv[2], NULL, 0), strtoull(argv[3], NULL, 0),
                   argc == 5 ? (int)strtol(argv[4], NULL, 0) : 0);
  if (strcmp(op, "partial") == 0 && argc == 2)
    return partialCall(t, 0, strtoull(argv[1], NULL, 0));
  if (strcmp(op, "partialwrite") == 0 && argc == 2)
    return partialCall(t, 1, strtoull(argv[1], NULL, 0));
  if (strcmp(op, "probe") == 0 && argc == 3)
    return probe(t, strtoll(argv[1], NULL, 0), strtoull(argv[2], NULL, 0));
  if (strcmp(op, "punch") == 0 && argc == 3)
  {
    shown("dm_punch_hole", argv[1],
          dm_punch_hole(t->sid, t->hanp, t->hlen, t->token, strtoll(argv[1], NULL, 0), strtoull(argv[2], NULL, 0)));
    return 0;
  }
  if (strcmp(op, "bench") == 0 && argc == 3 && atol(argv[2]) > 0)
    return bench(t, argv[1], atol(argv[2]));
  if (strcmp(op, "inode") == 0 && argc >= 4 && t->hlen >= 8)
  {
    unsigned char h[16];
    const uint32_t ino = (uint32_t)strtoul(argv[1], NULL, 0), gen = (uint32_t)strtoul(argv[2], NULL, 0);
    memcpy(h, t->hanp, 8);
    for (int i = 0; i < 4; i++)
      h[8 + i] = (unsigned char)(ino >> (24 - 8 * i));
    memcpy(h + 12, &gen, 4);
    struct dataTarget other = {t->sid, h, sizeof(h), t->token};
    return runOp(&other, argv + 3, argc - 3);
  }
  if (strcmp(op, "token") == 0 && argc >= 3)
    return withToken(t, argv[1], argv + 2, argc - 2);
  if (strcmp(op, "refusals") == 0 && argc == 1)
    return refusals(t);
  return 2;
}

int dmtestData(int argc, char **argv)
{
  if (argc < 2)
    return 2;
  struct dataTarget t = {0, NULL, 0, DM_NO_TOKEN};
  char info[DM_SESSION_INFO_LEN + 1] = "dmtest data";
  if (dm_create_session(DM_NO_SESSION, info, &t.sid) != 0)
  {
    shown("dm_create_session", "data", -1);
    return 1;
  }
  int rc = 0;
  if (dm_path_to_handle(argv[0], &t.hanp, &t.hlen) != 0)
    shown("dm_path_to_handle", argv[0], -1);
  else
    rc = runOp(&t, argv + 1, argc - 1);
  if (t.hanp != NULL)
    dm_handle_free(t.hanp, t.hlen);
  (void)dm_destroy_session(t.sid);
  return rc;
}

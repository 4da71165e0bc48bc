/* The data half of santest (sanclient.h).  The client asks for a file's
 * locked block map, finds the file system's disks by the ids the volume
 * list places on them, and moves the file's bytes between the disks and
 * its own buffers with O_DIRECT, several transfers at once, only inside
 * the extents the map returned and only while its lease runs: past half
 * the lease it renews the hold with set-sizes (-1, -1, -1), past the whole
 * lease it stops. */
#define _GNU_SOURCE
#include "tests/san/sanclient.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* SAN errors the client acts on. */
enum
{
  SanMapCut = 1,    /* the map did not fit: go on from the next block */
  SanNoMemory = 5,  /* the buffer is too small: grow it */
};

enum
{
  MapHeaderBytes = 64,
  SimpleExtentBytes = 24,
  CanonicalExtentBytes = 32,
  FlagAllocate = 0x4,
  FlagCanonical = 0x10,
  MaxDisks = 64,
  MaxMapBuffer = 1 << 24,
};

typedef struct
{
  int64_t off;   /* file offset; -1 in the simple form */
  int64_t addr;  /* byte address on the disk */
  int64_t len;   /* bytes */
  int32_t disk;  /* disk index */
  uint32_t kind; /* 0 allocated, 1 hole, 4 address unknown */
} Extent;

typedef struct
{
  uint8_t sgh[32], fh[32];
  int64_t size, alloc;
  uint32_t form;
  Extent *ext;
  size_t n, cap;
  int lease;                  /* seconds, the controller's lease */
  struct timespec granted;    /* when the hold was last granted or renewed */
  int fd[MaxDisks];           /* each disk's device, -1 when not found */
  int64_t base[MaxDisks];     /* byte where the disk's area begins */
  int nDisks;
  const char *diskList;       /* the devices to look at, comma separated */
} Client;

static uint64_t A(const void *p)
{
  return (uint64_t)(uintptr_t)p;
}

static double since(const struct timespec *t)
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - t->tv_sec) + (double)(now.tv_nsec - t->tv_nsec) / 1e9;
}

static int64_t i64(const uint8_t *p)
{
  int64_t v;
  memcpy(&v, p, 8);
  return v;
}

static uint32_t u32(const uint8_t *p)
{
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

/* "1M", "4096", "2G": a byte count. */
static int64_t byteCount(const char *s)
{
  char *end = NULL;
  int64_t v = strtoll(s, &end, 0);
  switch (end != NULL ? *end : 0)
  {
    case 'K': case 'k': return v << 10;
    case 'M': case 'm': return v << 20;
    case 'G': case 'g': return v << 30;
    default: return v;
  }
}

/* The value of "name=value" among the arguments, or NULL. */
static const char *option(int argc, char **argv, const char *name)
{
  const size_t n = strlen(name);
  for (int i = 0; i < argc; i++)
    if (strncmp(argv[i], name, n) == 0 && argv[i][n] == '=')
      return argv[i] + n + 1;
  return NULL;
}

static int flag(int argc, char **argv, const char *name)
{
  for (int i = 0; i < argc; i++)
    if (strcmp(argv[i], name) == 0)
      return 1;
  return 0;
}

static int addExtent(Client *c, Extent e)
{
  if (c->n == c->cap)
  {
    size_t cap = c->cap == 0 ? 256 : 2 * c->cap;
    Extent *p = realloc(c->ext, cap * sizeof *p);
    if (p == NULL)
      return -1;
    c->ext = p;
    c->cap = cap;
  }
  c->ext[c->n++] = e;
  return 0;
}

/* Takes the extents of one answer; prints them when asked. */
static int takeMap(Client *c, const uint8_t *buf, int print)
{
  c->size = i64(buf);
  c->alloc = i64(buf + 8);
  const uint32_t count = u32(buf + 24);
  c->form = u32(buf + 28);
  if (print)
    printf("map size %" PRId64 " alloc %" PRId64 " len %u result %d count %u form %u offset %" PRId64
           " bytes %" PRId64 "\n",
           c->size, c->alloc, u32(buf + 16), (int32_t)u32(buf + 20), count, c->form, i64(buf + 32), i64(buf + 40));
  const int canonical = c->form == 3;
  const uint8_t *p = buf + MapHeaderBytes;
  for (uint32_t k = 0; k < count; k++)
  {
    Extent e;
    if (canonical)
    {
      e.off = i64(p);
      e.addr = i64(p + 8);
      e.len = i64(p + 16);
      e.disk = (int32_t)u32(p + 24);
      e.kind = u32(p + 28);
      if (print)
        printf("extent %" PRId64 " addr %" PRId64 " len %" PRId64 " disk %d kind %u\n", e.off, e.addr, e.len, e.disk,
               e.kind);
      p += CanonicalExtentBytes;
    }
    else
    {
      e.off = -1;
      e.disk = (int32_t)i64(p);
      e.addr = i64(p + 8);
      e.len = i64(p + 16) * 512;
      e.kind = 0;
      if (print)
        printf("extent disk %d sector %" PRId64 " len %" PRId64 "\n", e.disk, e.addr, e.len / 512);
      p += SimpleExtentBytes;
    }
    if (addExtent(c, e) != 0)
      return -1;
  }
  return (int)count;
}

/* GETLOCKEDMAP over [off, off + length) (length -1: to the allocated
 * size).  A buffer the daemon finds too small (SAN 5) is grown to what it
 * asks for; a map cut short by the buffer (SAN 1) is taken and the client
 * asks again from the next block, a buffer for the rest of the range
 * when the map is not printed (the data commands).  With `once` the first
 * answer ends it. */
static long mapRange(Client *c, int64_t off, int64_t length, uint32_t flags, int32_t bufLen, int print, int once)
{
  for (;;)
  {
    uint8_t *buf = calloc(1, bufLen > 0 ? (size_t)bufLen : 1);
    if (buf == NULL)
      return SanNoMemory;
    int32_t lenWord = bufLen;
    uint64_t w[9] = {A(c->sgh), A(c->fh), (uint64_t)off, (uint64_t)length, flags, A(buf), A(&lenWord), 0, 0};
    clock_gettime(CLOCK_MONOTONIC, &c->granted);
    long r = sanCall(2, w);
    if (r == SanNoMemory && !once && bufLen < MaxMapBuffer)
    {
      free(buf);
      const int32_t was = bufLen;
      bufLen = lenWord > bufLen ? lenWord : 2 * bufLen;
      if (print)
        printf("SAN error 5: buffer %d grows to %d\n", was, bufLen);
      continue;
    }
    int taken = 0;
    if (r == 0 || r == SanMapCut)
      taken = takeMap(c, buf, print);
    else if (print && lenWord == 142)
    {
      /* A refusal with its record: the status and the reason's text. */
      int32_t status;
      memcpy(&status, buf + 20, 4);
      printf("needed %d status %d: %s\n", lenWord, status, (const char *)buf + 64);
    }
    const int64_t next = i64(buf + 32) + i64(buf + 40);
    const int64_t blockBytes = taken > 0 ? i64(buf + 40) / taken : 0;
    free(buf);
    if (taken < 0)
      return SanNoMemory;
    if (r != SanMapCut || once)
      return r;
    if (taken == 0)
    {
      /* Not one extent fitted: a larger buffer. */
      bufLen *= 2;
      continue;
    }
    if (print)
      printf("SAN error 1: continue at %" PRId64 "\n", next);
    if (length != -1)
      length -= next - off;
    off = next;
    if (length == 0)
      return 0;
    const int64_t rest = length != -1 ? length : c->alloc - off;
    if (!print && blockBytes > 0 && rest > 0)
    {
      const int64_t extSize = c->form == 3 ? CanonicalExtentBytes : SimpleExtentBytes;
      const int64_t want = 96 + (rest + blockBytes - 1) / blockBytes * extSize;
      if (want > bufLen)
        bufLen = want < MaxMapBuffer ? (int32_t)want : MaxMapBuffer;
    }
  }
}

static long renew(Client *c)
{
  uint64_t w[9] = {A(c->sgh), A(c->fh), 0, (uint64_t)-1, (uint64_t)-1, (uint64_t)-1, 0, 0, 0};
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  long r = sanCall(8, w);
  if (r == 0)
    c->granted = t;
  return r;
}

static long unlockMap(Client *c)
{
  uint64_t w[2] = {A(c->sgh), A(c->fh)};
  return sanCall(9, w);
}

static long setSizes(Client *c, int64_t a, int64_t b, int64_t d)
{
  uint64_t w[9] = {A(c->sgh), A(c->fh), 0, (uint64_t)a, (uint64_t)b, (uint64_t)d, 0, 0, 0};
  return sanCall(8, w);
}

/* Before every transfer: the hold must still be under its lease.  Half
 * the lease gone, it is renewed; a lease that ran out stops the client. */
static int withinLease(Client *c)
{
  double gone = since(&c->granted);
  if (gone * 2 >= c->lease)
  {
    long r = renew(c);
    if (r != 0)
    {
      printf("renewal SAN error %ld\n", r);
      return 0;
    }
    gone = 0;
  }
  if (gone >= c->lease)
  {
    printf("lease ran out\n");
    return 0;
  }
  return 1;
}

static int openDisk(const char *path)
{
  int fd = open(path, O_RDWR | O_DIRECT | O_CLOEXEC);
  /* A file on a file system without direct transfers. */
  if (fd < 0 && errno == EINVAL)
    fd = open(path, O_RDWR | O_DSYNC | O_CLOEXEC);
  return fd;
}

/* Whether the device at `path` holds the 8-byte id at `addr`. */
static int holdsId(const char *path, uint64_t addr, const uint8_t id[8])
{
  struct stat st;
  if (stat(path, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
    return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  uint8_t got[8];
  ssize_t n = pread(fd, got, 8, (off_t)addr);
  close(fd);
  return n == 8 && memcmp(got, id, 8) == 0;
}

/* The device of a disk: among the listed paths, else among /dev's. */
static int findDisk(const Client *c, const uint8_t *rec, char *path, size_t pathLen)
{
  const uint64_t addr = (uint64_t)i64(rec + 16);
  if (c->diskList != NULL)
  {
    char *list = strdup(c->diskList);
    int found = 0;
    for (char *s = strtok(list, ","); s != NULL && !found; s = strtok(NULL, ","))
      if (holdsId(s, addr, rec))
      {
        snprintf(path, pathLen, "%s", s);
        found = 1;
      }
    free(list);
    return found;
  }
  DIR *d = opendir("/dev");
  if (d == NULL)
    return 0;
  int found = 0;
  for (struct dirent *e = readdir(d); e != NULL && !found; e = readdir(d))
  {
    if (e->d_name[0] == '.')
      continue;
    snprintf(path, pathLen, "/dev/%s", e->d_name);
    found = holdsId(path, addr, rec);
  }
  closedir(d);
  return found;
}

/* The file system's disks from its volume list. */
static int openDisks(Client *c, const char *path)
{
  uint8_t sgh[32];
  uint64_t w6[2] = {A(path), A(sgh)};
  long r = sanCall(6, w6);
  if (r != 0)
    return sanResult(r);
  int32_t len = 104 + 80 * MaxDisks;
  uint8_t *buf = calloc(1, (size_t)len);
  if (buf == NULL)
    return 1;
  uint64_t w5[3] = {A(sgh), A(buf), A(&len)};
  r = sanCall(5, w5);
  if (r != 0)
  {
    free(buf);
    return sanResult(r);
  }
  const uint32_t sector = u32(buf + 24);
  c->nDisks = (int)u32(buf + 20);
  if (c->nDisks > MaxDisks)
    c->nDisks = MaxDisks;
  for (int i = 0; i < c->nDisks; i++)
  {
    const uint8_t *rec = buf + 104 + 80 * i;
    char dev[300];
    c->fd[i] = -1;
    c->base[i] = i64(rec + 24) * (int64_t)sector;
    if (u32(rec + 44) == 0 && findDisk(c, rec, dev, sizeof dev))
      c->fd[i] = openDisk(dev);
  }
  free(buf);
  return 0;
}

static void closeDisks(Client *c)
{
  for (int i = 0; i < c->nDisks; i++)
    if (c->fd[i] >= 0)
      close(c->fd[i]);
  c->nDisks = 0;
}

/* The file's handles: with `handles=FILE`, those FILE keeps when it
 * holds them (a file changed since, as a copy added, is still named by
 * them), else the file system's answer, then kept in FILE. */
static int takeHandles(Client *c, const char *path, const char *keptPath)
{
  FILE *kept = keptPath != NULL ? fopen(keptPath, "rb") : NULL;
  if (kept != NULL)
  {
    const int whole = fread(c->sgh, 32, 1, kept) == 1 && fread(c->fh, 32, 1, kept) == 1;
    fclose(kept);
    if (whole)
      return 0;
  }
  if (sanResult(cookies(path, c->sgh, c->fh)) != 0)
    return 1;
  if (keptPath == NULL)
    return 0;
  kept = fopen(keptPath, "wb");
  const int saved = kept != NULL && fwrite(c->sgh, 32, 1, kept) == 1 && fwrite(c->fh, 32, 1, kept) == 1;
  if (kept != NULL && fclose(kept) != 0)
    return 1;
  if (!saved)
    printf("cannot keep the handles in %s\n", keptPath);
  return !saved;
}

static int startClient(Client *c, const char *path, int argc, char **argv)
{
  memset(c, 0, sizeof *c);
  c->diskList = option(argc, argv, "disks");
  int32_t a = 0, b = 0;
  uint64_t w3[3] = {0, A(&a), A(&b)};
  if (sanResult(sanCall(3, w3)) != 0)
    return 1;
  c->lease = a > 0 ? a : 1;
  return takeHandles(c, path, option(argc, argv, "handles"));
}

static void endClient(Client *c)
{
  closeDisks(c);
  free(c->ext);
  c->ext = NULL;
}

/* The extent's disk device and byte there, or -1. */
static int extentDevice(const Client *c, const Extent *e, off_t *atP)
{
  if (e->kind != 0 || e->disk < 0 || e->disk >= c->nDisks || c->fd[e->disk] < 0 || e->len <= 0 || e->len % 512 != 0 ||
      e->addr % 512 != 0)
    return -1;
  *atP = (off_t)(c->base[e->disk] + e->addr);
  return c->fd[e->disk];
}

/* santest map PATH [flags=F] [off=O] [length=L] [buf=N] [once] [keep]:
 * the map, its header and extents as they come; then UNLOCKMAP unless
 * `keep` or the map was refused. */
int cmdMapClient(int argc, char **argv)
{
  Client c;
  if (startClient(&c, argv[2], argc, argv) != 0)
    return 1;
  const char *v;
  const uint32_t flags = (v = option(argc, argv, "flags")) != NULL ? (uint32_t)strtoul(v, NULL, 0) : FlagCanonical;
  const int64_t off = (v = option(argc, argv, "off")) != NULL ? byteCount(v) : 0;
  const int64_t length = (v = option(argc, argv, "length")) != NULL ? byteCount(v) : -1;
  const int32_t bufLen = (v = option(argc, argv, "buf")) != NULL ? (int32_t)strtol(v, NULL, 0) : 96 + 16 * 32;
  long r = mapRange(&c, off, length, flags, bufLen, 1, flag(argc, argv, "once"));
  int rc = sanResult(r);
  /* A refused map holds nothing. */
  if ((r == 0 || r == SanMapCut) && !flag(argc, argv, "keep"))
  {
    long u = unlockMap(&c);
    if (u != 0)
      printf("unlock SAN error %ld\n", u);
    rc |= u != 0;
  }
  endClient(&c);
  return rc;
}

/* santest hold PATH SECS [renew] [keep]: maps the whole file, says
 * "held", keeps the hold SECS seconds (renewing it every half lease with
 * `renew`), then gives it back unless `keep`. */
int cmdHold(int argc, char **argv)
{
  Client c;
  if (startClient(&c, argv[2], argc, argv) != 0)
    return 1;
  const int secs = atoi(argv[3]);
  long r = mapRange(&c, 0, -1, FlagCanonical, 96 + 64 * 32, 0, 0);
  if (sanResult(r) != 0)
  {
    endClient(&c);
    return 1;
  }
  printf("held\n");
  fflush(stdout);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int renewing = flag(argc, argv, "renew");
  int renewals = 0;
  while (since(&start) < secs)
  {
    usleep(200 * 1000);
    if (renewing && since(&c.granted) * 2 >= c.lease)
    {
      r = renew(&c);
      printf("renew %d result %ld\n", ++renewals, r);
      fflush(stdout);
    }
  }
  int rc = 0;
  if (!flag(argc, argv, "keep"))
    rc = sanResult(unlockMap(&c));
  endClient(&c);
  return rc;
}

enum
{
  HugePageBytes = 2 << 20,
};

/* A transfer buffer in huge pages where the system grants them.  A
 * request to the disk holds a bounded list of memory segments (254 on
 * the test machine's disk): a direct transfer into 4 KiB pages goes out
 * in requests of about 1 MiB, one into huge pages in a few large ones,
 * which took the client's 8 MiB reads there from about 0.9 to 3.3 GB/s.
 * Without huge pages the buffer is an ordinary one, only slower. */
static void *alignedBuffer(size_t len)
{
  void *p = NULL;
  if (posix_memalign(&p, HugePageBytes, len) != 0)
    return NULL;
#ifdef MADV_HUGEPAGE
  (void)madvise(p, len, MADV_HUGEPAGE);
#endif
  return p;
}

/* The client's bytes: the same for the same seed and offset, a word at
 * a time (offsets of extents are whole blocks, so words are aligned). */
static void fillPattern(uint8_t *b, int64_t off, int64_t n, uint64_t seed)
{
  for (int64_t i = 0; i < n; i += 8)
  {
    uint64_t x = (uint64_t)((off + i) / 8) * 0x9E3779B97F4A7C15ull + seed;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    memcpy(b + i, &x, (size_t)(n - i < 8 ? n - i : 8));
  }
}

enum
{
  MaxRunBytes = 8 << 20,
};

static const Client *sortClient;

/* Extents by disk, then by address: runs of adjacent blocks move in one
 * transfer. */
static int byPlace(const void *a, const void *b)
{
  const Extent *x = &sortClient->ext[*(const size_t *)a], *y = &sortClient->ext[*(const size_t *)b];
  if (x->disk != y->disk)
    return x->disk < y->disk ? -1 : 1;
  return x->addr < y->addr ? -1 : x->addr > y->addr;
}

/* One transfer: the extents idx[first, end) adjacent on one disk, `len`
 * bytes at byte `at` of device `dev`; `fileOff` is the file offset of the
 * first of them. */
typedef struct
{
  size_t first, end;
  int dev;
  off_t at;
  int64_t len;
  int64_t fileOff;
} Run;

/* Runs in the order of the file: a file's blocks go round its disks, so
 * runs taken in turn in that order keep every disk busy at once rather
 * than one disk after the other. */
static int byFileOffset(const void *a, const void *b)
{
  const Run *x = a, *y = b;
  return x->fileOff < y->fileOff ? -1 : x->fileOff > y->fileOff;
}

enum
{
  TransferThreads = 4, /* transfers in flight at once */
};

/* What the transfer threads share, under `lock`: the next run, the lease
 * and the outcome. */
typedef struct
{
  Client *c;
  const size_t *idx;
  const Run *runs;
  size_t nRuns, next;
  int64_t limit;
  int writing;
  uint64_t seed;
  int fd;
  pthread_mutex_t lock;
  int64_t bytes;
  int rc;
} Transfers;

/* The next run to move, checked against the lease; NULL when none is
 * left or a transfer failed. */
static const Run *nextRun(Transfers *t)
{
  pthread_mutex_lock(&t->lock);
  const Run *r = NULL;
  if (t->rc == 0 && t->next < t->nRuns)
  {
    if (withinLease(t->c))
      r = &t->runs[t->next++];
    else
      t->rc = 1;
  }
  pthread_mutex_unlock(&t->lock);
  return r;
}

/* One run moved through `buf`: written from the client's bytes, or read
 * and copied to the output; the bytes of [0, limit) it moved. */
static int moveRun(Transfers *t, const Run *r, uint8_t *buf, int64_t *movedP)
{
  const Client *c = t->c;
  if (t->writing)
    for (size_t k = r->first, bo = 0; k < r->end; bo += (size_t)c->ext[t->idx[k]].len, k++)
    {
      const Extent *e = &c->ext[t->idx[k]];
      const int64_t n = e->len < t->limit - e->off ? e->len : t->limit - e->off;
      fillPattern(buf + bo, e->off, n, t->seed);
      memset(buf + bo + n, 0, (size_t)(e->len - n));
    }
  if ((t->writing ? pwrite(r->dev, buf, (size_t)r->len, r->at) : pread(r->dev, buf, (size_t)r->len, r->at)) != r->len)
    return 1;
  for (size_t k = r->first, bo = 0; k < r->end; bo += (size_t)c->ext[t->idx[k]].len, k++)
  {
    const Extent *e = &c->ext[t->idx[k]];
    const int64_t n = e->len < t->limit - e->off ? e->len : t->limit - e->off;
    if (t->fd >= 0 && pwrite(t->fd, buf + bo, (size_t)n, e->off) != n)
      return 1;
    *movedP += n;
  }
  return 0;
}

static void *transferThread(void *arg)
{
  Transfers *t = arg;
  uint8_t *buf = alignedBuffer(MaxRunBytes);
  int rc = buf == NULL;
  int64_t moved = 0;
  for (const Run *r; rc == 0 && (r = nextRun(t)) != NULL;)
    rc = moveRun(t, r, buf, &moved);
  free(buf);
  pthread_mutex_lock(&t->lock);
  t->rc |= rc;
  t->bytes += moved;
  pthread_mutex_unlock(&t->lock);
  return NULL;
}

/* The runs of the extents idx[0, m): extents adjacent on one disk in one
 * transfer of at most 8 MiB.  The number of runs, or -1 after printing
 * the extent that cannot be moved. */
static long makeRuns(const Client *c, const size_t *idx, size_t m, int writing, Run *runs)
{
  long n = 0;
  for (size_t i = 0; i < m;)
  {
    const Extent *first = &c->ext[idx[i]];
    off_t at = 0;
    int dev = extentDevice(c, first, &at);
    size_t j = i + 1;
    int64_t len = first->len;
    while (dev >= 0 && j < m && c->ext[idx[j]].disk == first->disk && c->ext[idx[j]].kind == 0 &&
           c->ext[idx[j]].addr == first->addr + len && len + c->ext[idx[j]].len <= MaxRunBytes)
      len += c->ext[idx[j++]].len;
    if (dev < 0 || len > MaxRunBytes)
    {
      printf("extent %" PRId64 " kind %u cannot be %s\n", first->off, first->kind, writing ? "written" : "read");
      return -1;
    }
    runs[n++] = (Run){i, j, dev, at, len, first->off};
    i = j;
  }
  return n;
}

/* The extents of [0, limit) moved between the disks and `fd` (the file
 * written to, or the copy of the bytes written: -1 for none), several
 * transfers in flight at once, each started under the lease.  A hole is
 * passed over when reading and refused when writing.  0, or 1 after
 * printing what failed. */
static int transfer(Client *c, int64_t limit, int writing, uint64_t seed, int fd, int64_t *bytesP)
{
  size_t *idx = malloc((c->n > 0 ? c->n : 1) * sizeof *idx);
  Run *runs = malloc((c->n > 0 ? c->n : 1) * sizeof *runs);
  size_t m = 0;
  if (idx == NULL || runs == NULL)
  {
    free(idx);
    free(runs);
    return 1;
  }
  for (size_t k = 0; k < c->n; k++)
    if (c->ext[k].off >= 0 && c->ext[k].off < limit && (writing || c->ext[k].kind != 1))
      idx[m++] = k;
  sortClient = c;
  qsort(idx, m, sizeof *idx, byPlace);
  const long nRuns = makeRuns(c, idx, m, writing, runs);
  if (nRuns > 1)
    qsort(runs, (size_t)nRuns, sizeof *runs, byFileOffset);
  Transfers t = {.c = c, .idx = idx, .runs = runs, .nRuns = nRuns > 0 ? (size_t)nRuns : 0, .limit = limit,
                 .writing = writing, .seed = seed, .fd = fd, .rc = nRuns < 0};
  pthread_mutex_init(&t.lock, NULL);
  pthread_t threads[TransferThreads];
  int started = 0;
  while (t.rc == 0 && started < TransferThreads && (size_t)started < t.nRuns &&
         pthread_create(&threads[started], NULL, transferThread, &t) == 0)
    started++;
  if (started == 0 && t.nRuns > 0)
    t.rc = 1;
  for (int i = 0; i < started; i++)
    pthread_join(threads[i], NULL);
  pthread_mutex_destroy(&t.lock);
  *bytesP += t.bytes;
  free(runs);
  free(idx);
  return t.rc;
}

/* santest read PATH OUT [disks=D,...]: the file's bytes read from the
 * disks through its map, written to the file OUT; holes read as zeros. */
int cmdRead(int argc, char **argv)
{
  Client c;
  if (startClient(&c, argv[2], argc, argv) != 0 || openDisks(&c, argv[2]) != 0)
    return 1;
  long r = mapRange(&c, 0, -1, FlagCanonical, 96 + 1024 * 32, 0, 0);
  if (sanResult(r) != 0)
  {
    endClient(&c);
    return 1;
  }
  int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  struct stat st;
  if (out >= 0 && fstat(out, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(out, c.size) != 0)
  {
    close(out);
    out = -1;
  }
  int64_t bytes = 0;
  int rc = out < 0 || transfer(&c, c.size, 0, 0, out, &bytes) != 0;
  if (out >= 0)
    close(out);
  long u = unlockMap(&c);
  endClient(&c);
  printf("read %" PRId64 " bytes\n", bytes);
  if (u != 0)
    printf("unlock SAN error %ld\n", u);
  return rc | (u != 0);
}

/* The extents cut to the bytes at or past `from` (a multiple of 512):
 * those ending before it go, the one it falls in keeps its tail. */
static void keepFrom(Client *c, int64_t from)
{
  size_t n = 0;
  for (size_t k = 0; k < c->n; k++)
  {
    Extent e = c->ext[k];
    if (e.off + e.len <= from)
      continue;
    if (e.off < from)
    {
      e.addr += from - e.off;
      e.len -= from - e.off;
      e.off = from;
    }
    c->ext[n++] = e;
  }
  c->n = n;
}

/* santest write PATH SIZE [copy=FILE] [seed=N] [from=F] [keep] [nosize]
 * [disks=D,...]: creates PATH when missing, maps [0, SIZE) allocating
 * its holes (and the blocks past its end ahead of the size), writes the
 * client's bytes into the extents (only those at or past byte F, a
 * multiple of 512, with `from`), reports SIZE
 * (SETFILESIZES(SIZE, -1, -1)) unless `nosize`, and gives the map back
 * unless `keep`.  `copy` keeps the bytes written. */
int cmdWrite(int argc, char **argv)
{
  const int64_t size = byteCount(argv[3]);
  const char *v;
  const uint64_t seed = (v = option(argc, argv, "seed")) != NULL ? strtoull(v, NULL, 0) : 1;
  const int64_t from = (v = option(argc, argv, "from")) != NULL ? byteCount(v) : 0;
  if (from < 0 || from % 512 != 0 || from >= size)
  {
    printf("from=%" PRId64 " is not a multiple of 512 below the size\n", from);
    return 1;
  }
  int fd = open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
  {
    printf("cannot create %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  close(fd);
  Client c;
  if (size <= 0 || startClient(&c, argv[2], argc, argv) != 0 || openDisks(&c, argv[2]) != 0)
    return 1;
  long r = mapRange(&c, 0, size, FlagAllocate | FlagCanonical, 96 + 1024 * 32, 0, 0);
  /* Blocks short of SIZE are allocated ahead of the size (SETFILESIZES(-1,
   * SIZE, -1)) and the map asked for again, which then names them. */
  if (r == 0 && c.alloc < size)
  {
    r = setSizes(&c, -1, size, -1);
    c.n = 0;
    if (r == 0)
      r = mapRange(&c, 0, size, FlagAllocate | FlagCanonical, 96 + 1024 * 32, 0, 0);
  }
  if (sanResult(r) != 0)
  {
    endClient(&c);
    return 1;
  }
  keepFrom(&c, from);
  const char *copyPath = option(argc, argv, "copy");
  int copy = copyPath != NULL ? open(copyPath, O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
  if (copy >= 0 && ftruncate(copy, size) != 0)
    copy = -1;
  int rc = copyPath != NULL && copy < 0;
  int64_t bytes = 0;
  if (rc == 0)
    rc = transfer(&c, size, 1, seed, copy, &bytes);
  if (copy >= 0)
    close(copy);
  if (rc == 0 && !flag(argc, argv, "nosize"))
  {
    r = setSizes(&c, size, -1, -1);
    if (r != 0)
      printf("sizes SAN error %ld\n", r);
    rc = r != 0;
  }
  if (!flag(argc, argv, "keep"))
  {
    long u = unlockMap(&c);
    if (u != 0)
      printf("unlock SAN error %ld\n", u);
    rc |= u != 0;
  }
  endClient(&c);
  printf("wrote %" PRId64 " bytes\n", bytes);
  return rc;
}

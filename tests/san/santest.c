/* santest: a SAN file-sharing client for the tests.  Each command is one
 * call of control command 118 (the call number and the address of a vector
 * of 64-bit argument words) on the control device, and prints what the
 * call answered:
 *
 *   santest version                      "version N"
 *   santest leases                       "leases A B"
 *   santest init                         "init 0"
 *   santest call N                       "result R" (a call with no words)
 *   santest cookies PATH|-|long          the file system and file handles
 *   santest volcookie PATH               the file system handle
 *   santest volumes PATH [LEN] [DISK...] the volume list of PATH's file
 *                                        system: its header, each disk, and
 *                                        whether a DISK file holds the
 *                                        disk's id at the listed address
 *   santest volhandle W0 W1 W2 W3 LEN    the volume list for a handle of
 *                                        these four words (the id's two as
 *                                        the system prints ids)
 *   santest map|sizes|unlock PATH [S1 S2 S3] [fs+1|cookie+1|w2|fh-1]
 *                                        calls 2, 8 and 9 with PATH's
 *                                        handles, one of them spoilt
 *   santest map PATH len=N               call 2 with a buffer of N bytes
 *                                        (up to 4096; N is the length
 *                                        word's value), then "needed M"
 *
 * The client of a file's data (sanclient.c); the disks are found by their
 * ids among /dev's files, or among the paths of disks=D1,D2; with
 * handles=FILE the file's handles are those an earlier run kept in FILE
 * (the file system's answer is kept there when FILE has none):
 *
 *   santest map PATH [flags=F] [off=O] [length=L] [buf=N] [once] [keep]
 *                                        the map's headers and extents
 *                                        (flags 0x10 unless given; the
 *                                        buffer grows on SAN 5, a cut map
 *                                        goes on from the next block),
 *                                        then UNLOCKMAP unless keep
 *   santest hold PATH SECS [renew] [keep] a hold of the whole file's map
 *   santest read PATH OUT                the file's bytes from the disks
 *   santest write PATH SIZE [copy=FILE] [seed=N] [from=F] [keep] [nosize]
 *                                        the client's bytes to the disks
 *                                        (from byte F on with `from`),
 *                                        then SETFILESIZES(SIZE, -1, -1)
 *
 * A call that answers a SAN error prints "SAN error N"; the exit status is
 * 0 when the call answered success, 1 otherwise.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tests/dmapi/dmapi.h"
#include "tests/san/sanclient.h"

#define SAN_COMMAND 118

long sanCall(uint32_t call, const uint64_t *words)
{
  return kova_ctl_call(SAN_COMMAND, call, (uint64_t)(uintptr_t)words);
}

static uint64_t A(const void *p)
{
  return (uint64_t)(uintptr_t)p;
}

int sanResult(long r)
{
  if (r == 0)
    return 0;
  printf("SAN error %ld\n", r);
  return 1;
}

static uint32_t word(const uint8_t *h, int i)
{
  uint32_t w;
  memcpy(&w, h + 4 * i, 4);
  return w;
}

/* A file system's or disk's id: two big-endian words, printed as the
 * system prints ids. */
static uint32_t idWord(const uint8_t *h, int i)
{
  return ntohl(word(h, i));
}

static void printHandle(const char *what, const uint8_t h[32])
{
  int zero = 1;
  for (int i = 0; i < 32; i++)
    zero &= h[i] == 0;
  if (zero)
  {
    printf("%s zero\n", what);
    return;
  }
  printf("%s %08X:%08X %u %u", what, idWord(h, 0), idWord(h, 1), word(h, 2), word(h, 3));
  for (int i = 16; i < 32; i++)
    if (h[i] != 0)
    {
      printf(" tail not zero");
      break;
    }
  printf("\n");
}

/* A path argument: "-" is no path, "long" 1024 characters. */
static const char *pathArg(const char *a)
{
  static char longPath[1025];
  if (strcmp(a, "-") == 0)
    return NULL;
  if (strcmp(a, "long") == 0)
  {
    memset(longPath, 'a', 1024);
    longPath[0] = '/';
    longPath[1024] = '\0';
    return longPath;
  }
  return a;
}

long cookies(const char *path, uint8_t sgh[32], uint8_t fh[32])
{
  uint64_t w[3] = {A(path), A(sgh), A(fh)};
  return sanCall(1, w);
}

static int cmdCookies(const char *path)
{
  uint8_t sgh[32], fh[32];
  memset(sgh, 0xEE, 32);
  memset(fh, 0xEE, 32);
  long r = cookies(path, sgh, fh);
  if (sanResult(r) != 0)
    return 1;
  printHandle("fs handle", sgh);
  printHandle("file handle", fh);
  return 0;
}

static int readUid(const char *disk, uint64_t addr, uint8_t out[8])
{
  int fd = open(disk, O_RDONLY);
  if (fd < 0)
    return -1;
  ssize_t n = pread(fd, out, 8, (off_t)addr);
  close(fd);
  return n == 8 ? 0 : -1;
}

static uint64_t word64(const uint8_t *p)
{
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

static int volumes(const uint8_t sgh[32], int32_t len, int nDisks, char **disks)
{
  uint8_t *buf = calloc(1, len > 0 ? (size_t)len : 1);
  int32_t lenWord = len;
  uint64_t w[3] = {A(sgh), A(buf), A(&lenWord)};
  long r = sanCall(5, w);
  printf("needed %d\n", lenWord);
  if (sanResult(r) != 0)
  {
    free(buf);
    return 1;
  }
  printf("header %u %u %u %u %u sector %u\n", word(buf, 0), word(buf, 1), word(buf, 2), word(buf, 3), word(buf, 5),
         word(buf, 6));
  printHandle("handle", buf + 32);
  printf("bytes %02X %02X %02X %02X %02X %02X\n", buf[64], buf[65], buf[66], buf[67], buf[68], buf[69]);
  const uint32_t n = word(buf, 5);
  for (uint32_t i = 0; i < n && 104 + 80 * (i + 1) <= (uint32_t)lenWord; i++)
  {
    const uint8_t *e = buf + 104 + 80 * i;
    const uint64_t addr = word64(e + 16);
    printf("disk %u uid %08X:%08X addr %" PRIu64 " first %" PRIu64 " size %" PRIu64 " len %u word %u\n", i, idWord(e, 0),
           idWord(e, 1), addr, word64(e + 24), word64(e + 32), word(e, 10), word(e, 11));
    int found = 0;
    for (int d = 0; d < nDisks && !found; d++)
    {
      uint8_t uid[8];
      found = readUid(disks[d], addr, uid) == 0 && memcmp(uid, e, 8) == 0;
    }
    if (nDisks > 0)
      printf("disk %u id %s\n", i, found ? "matches" : "not found");
  }
  free(buf);
  return 0;
}

static int cmdVolumes(int argc, char **argv)
{
  uint8_t sgh[32];
  uint64_t w[2] = {A(pathArg(argv[2])), A(sgh)};
  if (sanResult(sanCall(6, w)) != 0)
    return 1;
  int32_t len = argc > 3 ? (int32_t)strtol(argv[3], NULL, 0) : 4096;
  return volumes(sgh, len, argc > 4 ? argc - 4 : 0, argv + 4);
}

static int cmdVolHandle(char **argv)
{
  uint8_t sgh[32] = {0};
  for (int i = 0; i < 4; i++)
  {
    uint32_t v = (uint32_t)strtoul(argv[2 + i], NULL, 0);
    if (i < 2)
      v = htonl(v);
    memcpy(sgh + 4 * i, &v, 4);
  }
  return volumes(sgh, (int32_t)strtol(argv[6], NULL, 0), 0, NULL);
}

/* Calls 2, 8 and 9 with the path's handles, one spoilt as asked. */
static int cmdFileCall(int argc, char **argv)
{
  uint8_t sgh[32], fh[32];
  if (sanResult(cookies(pathArg(argv[2]), sgh, fh)) != 0)
    return 1;
  int argi = 3;
  int64_t sizes[3] = {-1, -1, -1};
  if (strcmp(argv[1], "sizes") == 0)
    for (int i = 0; i < 3 && argi < argc; i++)
      sizes[i] = strtoll(argv[argi++], NULL, 0);
  const char *spoil = argi < argc ? argv[argi] : "";
  uint32_t v;
  if (strcmp(spoil, "fs+1") == 0)
  {
    v = word(sgh, 1) + 1;
    memcpy(sgh + 4, &v, 4);
  }
  else if (strcmp(spoil, "cookie+1") == 0)
  {
    v = word(sgh, 3) + 1;
    memcpy(sgh + 12, &v, 4);
  }
  else if (strcmp(spoil, "w2") == 0)
  {
    v = 1;
    memcpy(sgh + 8, &v, 4);
  }
  /* The file handle's address all ones: a handle that cannot be read. */
  uint8_t *fhP = strcmp(spoil, "fh-1") == 0 ? (uint8_t *)(intptr_t)-1 : fh;
  long r;
  if (strcmp(argv[1], "map") == 0)
  {
    static uint8_t buf[4096];
    const int lenGiven = strncmp(spoil, "len=", 4) == 0;
    int32_t len = lenGiven ? (int32_t)strtol(spoil + 4, NULL, 0) : (int32_t)sizeof buf;
    uint64_t w[9] = {A(sgh), A(fhP), 0, 4096, 0, A(buf), A(&len), 0, 0};
    r = sanCall(2, w);
    if (lenGiven)
      printf("needed %d\n", len);
    else if (r != 0 && len == 142)
    {
      int32_t status;
      memcpy(&status, buf + 20, 4);
      printf("needed %d status %d: %s\n", len, status, (const char *)buf + 64);
    }
  }
  else if (strcmp(argv[1], "sizes") == 0)
  {
    uint64_t w[9] = {A(sgh), A(fhP), 0, (uint64_t)sizes[0], (uint64_t)sizes[1], (uint64_t)sizes[2], 0, 0, 0};
    r = sanCall(8, w);
  }
  else
  {
    uint64_t w[2] = {A(sgh), A(fhP)};
    r = sanCall(9, w);
  }
  return sanResult(r);
}

/* A map call of the handle checks: one handle spoilt, or a buffer of a
 * given length. */
static int oldMapCall(int argc, char **argv)
{
  for (int i = 3; i < argc; i++)
    if (strncmp(argv[i], "len=", 4) == 0 || strcmp(argv[i], "fs+1") == 0 || strcmp(argv[i], "cookie+1") == 0 ||
        strcmp(argv[i], "w2") == 0 || strcmp(argv[i], "fh-1") == 0)
      return 1;
  return 0;
}

int main(int argc, char **argv)
{
  if (argc < 2)
  {
    fprintf(stderr, "usage: santest version|leases|init|call|cookies|volcookie|volumes|volhandle|map|sizes|unlock|hold|read|write\n");
    return 2;
  }
  const char *c = argv[1];
  if (strcmp(c, "version") == 0)
  {
    printf("version %ld\n", sanCall(4, NULL));
    return 0;
  }
  if (strcmp(c, "leases") == 0)
  {
    int32_t a = -7, b = -7;
    uint64_t w[3] = {0, A(&a), A(&b)};
    if (sanResult(sanCall(3, w)) != 0)
      return 1;
    printf("leases %d %d\n", a, b);
    return 0;
  }
  if (strcmp(c, "init") == 0)
  {
    long r = sanCall(7, NULL);
    if (sanResult(r) != 0)
      return 1;
    printf("init 0\n");
    return 0;
  }
  if (strcmp(c, "call") == 0 && argc > 2)
  {
    /* A vector the module must not read: an address of no memory. */
    printf("result %ld\n", kova_ctl_call(SAN_COMMAND, strtoul(argv[2], NULL, 0), 8));
    return 0;
  }
  if (strcmp(c, "cookies") == 0 && argc > 2)
    return cmdCookies(pathArg(argv[2]));
  if (strcmp(c, "volcookie") == 0 && argc > 2)
  {
    uint8_t sgh[32];
    memset(sgh, 0xEE, 32);
    uint64_t w[2] = {A(pathArg(argv[2])), A(sgh)};
    if (sanResult(sanCall(6, w)) != 0)
      return 1;
    printHandle("fs handle", sgh);
    return 0;
  }
  if (strcmp(c, "volumes") == 0 && argc > 2)
    return cmdVolumes(argc, argv);
  if (strcmp(c, "volhandle") == 0 && argc > 6)
    return cmdVolHandle(argv);
  if (strcmp(c, "map") == 0 && argc > 2 && !oldMapCall(argc, argv))
    return cmdMapClient(argc, argv);
  if ((strcmp(c, "map") == 0 || strcmp(c, "sizes") == 0 || strcmp(c, "unlock") == 0) && argc > 2)
    return cmdFileCall(argc, argv);
  if (strcmp(c, "hold") == 0 && argc > 3)
    return cmdHold(argc, argv);
  if (strcmp(c, "read") == 0 && argc > 3)
    return cmdRead(argc, argv);
  if (strcmp(c, "write") == 0 && argc > 3)
    return cmdWrite(argc, argv);
  fprintf(stderr, "santest: unknown command %s\n", c);
  return 2;
}

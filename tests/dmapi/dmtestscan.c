/* dmtest's commands of the scans and of allocation information (see
 * dmtest.c for the output's form).
 *
 *   dmtest allocinfo FILE [OFF NELEM]
 *       with a session of its own and DM_NO_TOKEN: dm_get_allocinfo of
 *       FILE's handle, from 0 with room for 32 extents again and again
 *       until the result is 0, or once from OFF with room for NELEM
 *   dmtest bulk SID FSID MASK BUFLEN [-n NAME|-z] [-c COOKIE] [-t real]
 *       dm_get_bulkattr (with -n dm_get_bulkall of attribute NAME, with -z
 *       of the all-zero name given by a null address) of the file system
 *       FSID's handle into BUFLEN bytes, from -1 until the result is 0, or
 *       once from COOKIE; -t real passes a token that is not DM_NO_TOKEN
 *   dmtest dirattrs SID PATH MASK BUFLEN [-c COOKIE] [-t none|invalid]
 *       dm_get_dirattrs of directory PATH's handle into BUFLEN bytes, the
 *       same way
 *   dmtest attrloc SID      dm_init_attrloc with a bad handle: the cookie
 *
 * Each call prints "<call>: R length L cookie C" (allocation information:
 * "dm_get_allocinfo: R offset O count N") or "<call>: error N <text>", then
 * a line per record: "  ino I mode M size S hlen H link K" with " name N"
 * for a directory record and " value V" (hexadecimal) for a bulk-all one;
 * an extent "  data|hole START LENGTH".
 *
 * The file's own command "dmtest file SID FSID INO GEN allocinfo OFF
 * NELEM" makes one call with that handle and token (dmtestFile).
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/dmapi/dmapi.h"
#include "tests/dmapi/dmtestfile.h"
#include "tests/dmapi/dmtestscan.h"

/* Enough calls for any scan a test makes; a loop that makes no progress
 * ends there. */
#define MAX_CALLS 100000

static void callFailed(const char *call)
{
  int e = errno;
  printf("%s: error %d %s\n", call, e, strerror(e));
}

int dmtestAllocinfoCall(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t *offP, uint32_t nelem)
{
  /* More than the module takes in one call: a larger nelem is passed on
   * as it is, for its refusal or for fewer extents. */
  static dm_extent_t ext[65536];
  const uint32_t room = 65536;
  uint32_t count = 0xFFFFFFFFu;
  memset(ext, 0, sizeof(ext));
  int r = dm_get_allocinfo(sid, hanp, hlen, token, offP, nelem, ext, &count);
  if (r < 0)
  {
    callFailed("dm_get_allocinfo");
    return r;
  }
  printf("dm_get_allocinfo: %d offset %lld count %u\n", r, (long long)*offP, count);
  for (uint32_t i = 0; i < count && i < room; i++)
    printf("  %s %lld %llu\n", ext[i].ex_type == DM_EXTENT_RES ? "data" : ext[i].ex_type == DM_EXTENT_HOLE ? "hole" : "?",
           (long long)ext[i].ex_offset, (unsigned long long)ext[i].ex_length);
  return r;
}

static int cmdAllocinfo(char **argv, int argc)
{
  dm_sessid_t sid = 0;
  if (dm_create_session(DM_NO_SESSION, (char *)"dmtest allocinfo", &sid) != 0)
  {
    callFailed("dm_create_session");
    return 0;
  }
  void *h = NULL;
  size_t hlen = 0;
  if (dm_path_to_handle(argv[0], &h, &hlen) != 0)
    callFailed("dm_path_to_handle");
  else if (argc == 3)
  {
    dm_off_t off = strtoll(argv[1], NULL, 0);
    (void)dmtestAllocinfoCall(sid, h, hlen, DM_NO_TOKEN, &off, (uint32_t)strtoul(argv[2], NULL, 0));
  }
  else
  {
    dm_off_t off = 0;
    for (int n = 0; n < MAX_CALLS && dmtestAllocinfoCall(sid, h, hlen, DM_NO_TOKEN, &off, 32) == 1; n++)
    {
    }
  }
  if (h != NULL)
    dm_handle_free(h, hlen);
  if (dm_destroy_session(sid) != 0)
    callFailed("dm_destroy_session");
  return 0;
}

/* One record of a scan's buffer at rec (len bytes left): its line. */
static void printRecord(const unsigned char *rec, size_t left, int bulkAll)
{
  const unsigned char *st = bulkAll ? rec + 8 : rec;
  dm_stat_t s;
  if (left < (bulkAll ? 144u : 128u))
  {
    printf("  short record of %zu bytes\n", left);
    return;
  }
  memcpy(&s, st, sizeof(s));
  uint64_t link = 0;
  memcpy(&link, rec, bulkAll ? 4 : 8);
  printf("  ino %llu mode %o size %llu hlen %u link %llu", (unsigned long long)s.dt_ino, (unsigned)s.dt_mode,
         (unsigned long long)s.dt_size, s.dt_handle.vd_length, (unsigned long long)link);
  if (!bulkAll && s.dt_name.vd_length > 0 && s.dt_name.vd_offset + s.dt_name.vd_length <= left)
    printf(" name %.*s namelen %u", (int)s.dt_name.vd_length, (const char *)rec + s.dt_name.vd_offset,
           s.dt_name.vd_length);
  if (bulkAll)
  {
    uint32_t at, vlen;
    memcpy(&at, rec + 136, 4);
    memcpy(&vlen, rec + 140, 4);
    printf(" value ");
    for (uint32_t i = 0; i < vlen && at + i < left; i++)
      printf("%02x", rec[at + i]);
  }
  printf("\n");
}

static void printRecords(const unsigned char *buf, size_t len, int bulkAll)
{
  size_t at = 0;
  for (int n = 0; at < len && n < 100000; n++)
  {
    printRecord(buf + at, len - at, bulkAll);
    uint64_t link = 0;
    memcpy(&link, buf + at, bulkAll ? 4 : 8);
    if (link == 0)
      break;
    at += link;
  }
}

/* The options after the fixed words: -n NAME, -z, -c COOKIE, -t KIND. */
struct scanOpts
{
  const char *name;
  int zeroName;
  int once;
  dm_attrloc_t cookie;
  dm_token_t token;
};

static int scanOptions(char **argv, int argc, struct scanOpts *o)
{
  const dm_token_t real = {{0x7F000001, 0, 5, 0}};
  memset(o, 0, sizeof(*o));
  o->cookie = -1;
  o->token = DM_NO_TOKEN;
  for (int i = 0; i < argc; i++)
  {
    if (strcmp(argv[i], "-z") == 0)
      o->zeroName = 1;
    else if (i + 1 < argc && strcmp(argv[i], "-n") == 0)
      o->name = argv[++i];
    else if (i + 1 < argc && strcmp(argv[i], "-c") == 0)
    {
      o->once = 1;
      o->cookie = strtoll(argv[++i], NULL, 0);
    }
    else if (i + 1 < argc && strcmp(argv[i], "-t") == 0)
    {
      i++;
      o->token = strcmp(argv[i], "real") == 0 ? real : strcmp(argv[i], "invalid") == 0 ? DM_INVALID_TOKEN : DM_NO_TOKEN;
    }
    else
      return 2;
  }
  return 0;
}

static unsigned char scanBuf[1 << 20];

/* The calls of one scan from the cookie the options give. */
static int runScan(const char *call, dm_sessid_t sid, void *h, size_t hlen, uint32_t mask, size_t buflen,
                   const struct scanOpts *o, int dir)
{
  dm_attrname_t name;
  memset(&name, 0, sizeof(name));
  if (o->name != NULL)
    memcpy(name.an_chars, o->name, strlen(o->name) < 8 ? strlen(o->name) : 8);
  const int bulkAll = o->name != NULL || o->zeroName;
  dm_attrloc_t loc = o->cookie;
  for (int n = 0; n < MAX_CALLS; n++)
  {
    size_t len = 0xFFFFFFFFu;
    void *bufp = buflen <= sizeof(scanBuf) ? scanBuf : NULL;
    memset(scanBuf, 0, sizeof(scanBuf));
    int r = dir ? dm_get_dirattrs(sid, h, hlen, o->token, mask, &loc, buflen, bufp, &len)
            : bulkAll ? dm_get_bulkall(sid, h, hlen, o->token, mask, o->zeroName ? NULL : &name, &loc, buflen, bufp,
                                       &len)
                      : dm_get_bulkattr(sid, h, hlen, o->token, mask, &loc, buflen, bufp, &len);
    if (r < 0)
    {
      callFailed(call);
      return 0;
    }
    printf("%s: %d length %zu cookie %lld\n", call, r, len, (long long)loc);
    if (len <= buflen && len <= sizeof(scanBuf))
      printRecords(scanBuf, len, bulkAll);
    if (r == 0 || o->once)
      return 0;
  }
  printf("%s: no end after %d calls\n", call, MAX_CALLS);
  return 0;
}

static int cmdBulk(char **argv, int argc)
{
  struct scanOpts o;
  if (argc < 4 || scanOptions(argv + 4, argc - 4, &o) != 0)
    return 2;
  dm_sessid_t sid = strtoull(argv[0], NULL, 0);
  dm_fsid_t fsid = parseFsid(argv[1]);
  unsigned char fs[16];
  memcpy(fs, &fsid, 8);
  memset(fs + 8, 0, 4);
  memset(fs + 12, 0xFF, 4);
  const char *call = o.name != NULL || o.zeroName ? "dm_get_bulkall" : "dm_get_bulkattr";
  return runScan(call, sid, fs, sizeof(fs), (uint32_t)strtoul(argv[2], NULL, 0), strtoull(argv[3], NULL, 0), &o, 0);
}

static int cmdDirattrs(char **argv, int argc)
{
  struct scanOpts o;
  if (argc < 4 || scanOptions(argv + 4, argc - 4, &o) != 0)
    return 2;
  dm_sessid_t sid = strtoull(argv[0], NULL, 0);
  void *h = NULL;
  size_t hlen = 0;
  if (dm_path_to_handle(argv[1], &h, &hlen) != 0)
  {
    callFailed("dm_path_to_handle");
    return 0;
  }
  int r = runScan("dm_get_dirattrs", sid, h, hlen, (uint32_t)strtoul(argv[2], NULL, 0), strtoull(argv[3], NULL, 0),
                  &o, 1);
  dm_handle_free(h, hlen);
  return r;
}

static int cmdAttrloc(char **argv)
{
  dm_sessid_t sid = strtoull(argv[0], NULL, 0);
  dm_attrloc_t loc = 12345;
  unsigned char bad[16];
  memset(bad, 0x5A, sizeof(bad));
  if (dm_init_attrloc(sid, bad, sizeof(bad), DM_NO_TOKEN, &loc) != 0)
    callFailed("dm_init_attrloc");
  else
    printf("dm_init_attrloc: 0 cookie %lld\n", (long long)loc);
  return 0;
}

int dmtestScan(const char *cmd, char **argv, int argc)
{
  if (strcmp(cmd, "allocinfo") == 0 && (argc == 1 || argc == 3))
    return cmdAllocinfo(argv, argc);
  if (strcmp(cmd, "bulk") == 0)
    return cmdBulk(argv, argc);
  if (strcmp(cmd, "dirattrs") == 0)
    return cmdDirattrs(argv, argc);
  if (strcmp(cmd, "attrloc") == 0 && argc == 1)
    return cmdAttrloc(argv);
  return 2;
}

/* dmtest's commands on one file: its DM attributes, managed regions, file
 * attributes and sync (see dmtest.c for the output's form).
 *
 *   dmtest file SID FSID INO GEN [-t none|invalid|real] OP ARGS...
 *
 * The handle is dm_make_handle's of FSID, INO and GEN (the generation as
 * the file dump prints it); the token DM_NO_TOKEN unless -t says.  OP:
 *   attr set NAME VALUE      VALUE as text; "@N" is N bytes of 'v'; "%B"
 *                            the single byte B
 *   attr settime NAME VALUE  the same with the change time made now
 *   attr get NAME LEN        with a buffer of LEN bytes: the length and
 *                            the value's bytes in hexadecimal
 *   attr remove NAME
 *   attr getall LEN          the length, then a line per record: its
 *                            offset, distance to the next, name, length
 *                            and value in hexadecimal
 *   region set [OFF:LEN:FLAGS...]   FLAGS read, write, truncate joined by
 *                            ',' or "none"; no region removes them all
 *   region many N            N regions of 4096 bytes, one after another
 *   region get N             room for N regions: the count, then a line
 *                            per region
 *   fileattr set MASK MODE UID GID ATIME MTIME CTIME DTIME
 *   fileattr get MASK        the record's fields, one "name value" line
 *                            each (mode in octal, the rest in decimal
 *                            but the event mask and link in hexadecimal)
 *   sync
 *   allocinfo OFF NELEM      one dm_get_allocinfo (dmtestscan.c's output)
 *   right request LEVEL [wait]   LEVEL shared, excl or a number
 *   right query | upgrade | downgrade | release
 * The token of -t may also be one as dmtest prints it (0x...:...:...:...).
 * A NAME shorter than 8 bytes is padded with NULs.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/dmapi/dmapi.h"
#include "tests/dmapi/dmtestfile.h"
#include "tests/dmapi/dmtestscan.h"

struct fileTarget
{
  dm_sessid_t sid;
  void *hanp;
  size_t hlen;
  dm_token_t token;
};

static void result(const char *call, const char *what, int r, const char *extra)
{
  if (r != 0)
  {
    int e = errno;
    printf("%s %s: error %d %s%s\n", call, what, e, strerror(e), extra);
  }
  else
    printf("%s %s: 0%s\n", call, what, extra);
}

static void nameOf(const char *text, dm_attrname_t *nameP)
{
  memset(nameP, 0, sizeof(*nameP));
  size_t n = strlen(text);
  memcpy(nameP->an_chars, text, n < DM_ATTR_NAME_SIZE ? n : DM_ATTR_NAME_SIZE);
}

/* The value a VALUE word names into buf (room 2048): its length. */
static size_t valueOf(const char *text, unsigned char *buf)
{
  if (text[0] == '@')
  {
    size_t n = strtoul(text + 1, NULL, 0);
    if (n > 2048)
      n = 2048;
    memset(buf, 'v', n);
    return n;
  }
  if (text[0] == '%')
  {
    buf[0] = (unsigned char)strtoul(text + 1, NULL, 0);
    return 1;
  }
  size_t n = strlen(text);
  if (n > 2048)
    n = 2048;
  memcpy(buf, text, n);
  return n;
}

static void hexOf(const unsigned char *p, size_t n, char *out, size_t room)
{
  size_t at = 0;
  out[0] = '\0';
  for (size_t i = 0; i < n && at + 3 < room; i++)
    at += (size_t)snprintf(out + at, room - at, "%02x", p[i]);
}

static int attrCmd(const struct fileTarget *t, char **argv, int argc)
{
  static unsigned char buf[65536];
  static char hex[8192];
  char extra[8300];
  dm_attrname_t name;
  if (argc == 3 && (strcmp(argv[0], "set") == 0 || strcmp(argv[0], "settime") == 0))
  {
    nameOf(argv[1], &name);
    size_t n = valueOf(argv[2], buf);
    int r = dm_set_dmattr(t->sid, t->hanp, t->hlen, t->token, &name, strcmp(argv[0], "settime") == 0, n, buf);
    result("dm_set_dmattr", argv[1], r, "");
    return 0;
  }
  if (argc == 3 && strcmp(argv[0], "get") == 0)
  {
    nameOf(argv[1], &name);
    size_t room = strtoul(argv[2], NULL, 0);
    size_t len = 0;
    memset(buf, 0, sizeof(buf));
    int r = dm_get_dmattr(t->sid, t->hanp, t->hlen, t->token, &name, room < sizeof(buf) ? room : sizeof(buf), buf,
                          &len);
    hexOf(buf, r == 0 ? len : 0, hex, sizeof(hex));
    snprintf(extra, sizeof(extra), " length %zu%s%s", len, r == 0 ? " value " : "", r == 0 ? hex : "");
    result("dm_get_dmattr", argv[1], r, extra);
    return 0;
  }
  if (argc == 2 && strcmp(argv[0], "remove") == 0)
  {
    nameOf(argv[1], &name);
    result("dm_remove_dmattr", argv[1], dm_remove_dmattr(t->sid, t->hanp, t->hlen, t->token, 0, &name), "");
    return 0;
  }
  if (argc == 2 && strcmp(argv[0], "getall") == 0)
  {
    size_t room = strtoul(argv[1], NULL, 0);
    size_t len = 0;
    memset(buf, 0, sizeof(buf));
    int r = dm_getall_dmattr(t->sid, t->hanp, t->hlen, t->token, room < sizeof(buf) ? room : sizeof(buf), buf, &len);
    snprintf(extra, sizeof(extra), " length %zu", len);
    result("dm_getall_dmattr", "", r, extra);
    for (size_t at = 0; r == 0 && len > 0 && at + sizeof(dm_attrlist_t) <= len;)
    {
      dm_attrlist_t rec;
      memcpy(&rec, buf + at, sizeof(rec));
      size_t vlen = rec.al_offset + rec.al_length <= len - at ? rec.al_length : 0;
      hexOf(buf + at + rec.al_offset, vlen, hex, sizeof(hex));
      printf("  at %zu next %u name %.8s offset %u length %u value %s\n", at, rec.al_next,
             (const char *)rec.al_name.an_chars, rec.al_offset, rec.al_length, hex);
      if (rec.al_next == 0)
        break;
      at += rec.al_next;
    }
    return 0;
  }
  return 2;
}

static uint32_t flagsOf(const char *text)
{
  uint32_t f = 0;
  if (strstr(text, "read") != NULL)
    f |= DM_REGION_READ;
  if (strstr(text, "write") != NULL)
    f |= DM_REGION_WRITE;
  if (strstr(text, "truncate") != NULL)
    f |= DM_REGION_TRUNCATE;
  return f;
}

static int regionCmd(const struct fileTarget *t, char **argv, int argc)
{
  static dm_region_t regions[128];
  if (argc >= 1 && strcmp(argv[0], "set") == 0 && argc - 1 <= 128)
  {
    uint32_t n = 0;
    for (int i = 1; i < argc; i++, n++)
    {
      char *end = NULL;
      regions[n].rg_offset = (dm_off_t)strtoll(argv[i], &end, 0);
      regions[n].rg_size = *end == ':' ? strtoull(end + 1, &end, 0) : 0;
      regions[n].rg_flags = *end == ':' ? flagsOf(end + 1) : 0;
      regions[n].rg_pad = 0;
    }
    dm_boolean_t exact = 7;
    char extra[32];
    int r = dm_set_region(t->sid, t->hanp, t->hlen, t->token, n, n > 0 ? regions : NULL, &exact);
    snprintf(extra, sizeof(extra), " exact %u", exact);
    result("dm_set_region", "", r, extra);
    return 0;
  }
  if (argc == 2 && strcmp(argv[0], "many") == 0)
  {
    uint32_t n = (uint32_t)strtoul(argv[1], NULL, 0);
    if (n > 128)
      n = 128;
    for (uint32_t i = 0; i < n; i++)
      regions[i] = (dm_region_t){(dm_off_t)i * 4096, 4096, DM_REGION_READ, 0};
    dm_boolean_t exact = 7;
    result("dm_set_region", "", dm_set_region(t->sid, t->hanp, t->hlen, t->token, n, regions, &exact), "");
    return 0;
  }
  if (argc == 2 && strcmp(argv[0], "get") == 0)
  {
    uint32_t room = (uint32_t)strtoul(argv[1], NULL, 0);
    uint32_t count = 0;
    memset(regions, 0, sizeof(regions));
    int r = dm_get_region(t->sid, t->hanp, t->hlen, t->token, room < 128 ? room : 128, regions, &count);
    char extra[32];
    snprintf(extra, sizeof(extra), " count %u", count);
    result("dm_get_region", "", r, extra);
    for (uint32_t i = 0; r == 0 && i < count && i < 128; i++)
      printf("  %lld:%llu:0x%x\n", (long long)regions[i].rg_offset, (unsigned long long)regions[i].rg_size,
             regions[i].rg_flags);
    return 0;
  }
  return 2;
}

static void printStat(const dm_stat_t *s)
{
  printf("  link 0x%llx handle %u:%u name %u:%u\n", (unsigned long long)s->dt_link, s->dt_handle.vd_offset,
         s->dt_handle.vd_length, s->dt_name.vd_offset, s->dt_name.vd_length);
  printf("  emask 0x%x nevents %u pers %d pmanreg %d\n", s->dt_emask, s->dt_nevents, s->dt_pers, s->dt_pmanreg);
  printf("  dtime %d change %u\n", s->dt_dtime, s->dt_change);
  printf("  dev %llu ino %llu mode %o nlink %u uid %u gid %u rdev %llu\n", (unsigned long long)s->dt_dev,
         (unsigned long long)s->dt_ino, s->dt_mode, s->dt_nlink, s->dt_uid, s->dt_gid,
         (unsigned long long)s->dt_rdev);
  printf("  size %llu atime %d mtime %d ctime %d blksize %u blocks %llu\n", (unsigned long long)s->dt_size,
         s->dt_atime, s->dt_mtime, s->dt_ctime, s->dt_blksize, (unsigned long long)s->dt_blocks);
  printf("  qattr1 %d qattr2 %d\n", s->dt_qattr1, s->dt_qattr2);
}

static int fileattrCmd(const struct fileTarget *t, char **argv, int argc)
{
  if (argc == 2 && strcmp(argv[0], "get") == 0)
  {
    dm_stat_t s;
    memset(&s, 0xA5, sizeof(s));
    uint32_t mask = (uint32_t)strtoul(argv[1], NULL, 0);
    int r = dm_get_fileattr(t->sid, t->hanp, t->hlen, t->token, mask, &s);
    result("dm_get_fileattr", argv[1], r, "");
    if (r == 0)
      printStat(&s);
    return 0;
  }
  if (argc == 9 && strcmp(argv[0], "set") == 0)
  {
    dm_fileattr_t a;
    memset(&a, 0, sizeof(a));
    uint32_t mask = (uint32_t)strtoul(argv[1], NULL, 0);
    a.fa_mode = (uint32_t)strtoul(argv[2], NULL, 0);
    a.fa_uid = (uint32_t)strtoul(argv[3], NULL, 0);
    a.fa_gid = (uint32_t)strtoul(argv[4], NULL, 0);
    a.fa_atime = strtoll(argv[5], NULL, 0);
    a.fa_mtime = strtoll(argv[6], NULL, 0);
    a.fa_ctime = strtoll(argv[7], NULL, 0);
    a.fa_dtime = strtoll(argv[8], NULL, 0);
    result("dm_set_fileattr", argv[1], dm_set_fileattr(t->sid, t->hanp, t->hlen, t->token, mask, &a), "");
    return 0;
  }
  return 2;
}

/* "eventlist set LIST" and "eventlist get": the file's own event list. */
static int eventlistCmd(const struct fileTarget *t, char **argv, int argc)
{
  if (argc == 2 && strcmp(argv[0], "set") == 0)
  {
    dm_eventset_t set = (dm_eventset_t)strtoul(argv[1], NULL, 0);
    result("dm_set_eventlist", argv[1], dm_set_eventlist(t->sid, t->hanp, t->hlen, t->token, &set, 23), "");
    return 0;
  }
  if (argc == 1 && strcmp(argv[0], "get") == 0)
  {
    dm_eventset_t set = 0;
    unsigned int n = 0;
    int r = dm_get_eventlist(t->sid, t->hanp, t->hlen, t->token, 23, &set, &n);
    if (r == 0)
      printf("dm_get_eventlist : 0 list 0x%X nelem %u\n", (unsigned)set, n);
    else
      result("dm_get_eventlist", "", r, "");
    return 0;
  }
  return 2;
}

static int rightCmd(const struct fileTarget *t, char **argv, int argc)
{
  if ((argc == 2 || argc == 3) && strcmp(argv[0], "request") == 0)
  {
    dm_right_t right = strcmp(argv[1], "shared") == 0 ? DM_RIGHT_SHARED
                       : strcmp(argv[1], "excl") == 0 ? DM_RIGHT_EXCL
                                                      : (dm_right_t)strtoul(argv[1], NULL, 0);
    uint32_t flags = argc == 3 && strcmp(argv[2], "wait") == 0 ? DM_RR_WAIT : 0;
    result("dm_request_right", argv[1], dm_request_right(t->sid, t->hanp, t->hlen, t->token, flags, right), "");
    return 0;
  }
  if (argc != 1)
    return 2;
  if (strcmp(argv[0], "query") == 0)
  {
    dm_right_t right = 77;
    char extra[32];
    int r = dm_query_right(t->sid, t->hanp, t->hlen, t->token, &right);
    snprintf(extra, sizeof(extra), " right %u", right);
    result("dm_query_right", "", r, extra);
    return 0;
  }
  if (strcmp(argv[0], "upgrade") == 0)
    result("dm_upgrade_right", "", dm_upgrade_right(t->sid, t->hanp, t->hlen, t->token), "");
  else if (strcmp(argv[0], "downgrade") == 0)
    result("dm_downgrade_right", "", dm_downgrade_right(t->sid, t->hanp, t->hlen, t->token), "");
  else if (strcmp(argv[0], "release") == 0)
    result("dm_release_right", "", dm_release_right(t->sid, t->hanp, t->hlen, t->token), "");
  else
    return 2;
  return 0;
}

int dmtestFile(int argc, char **argv)
{
  if (argc < 5)
    return 2;
  struct fileTarget t;
  memset(&t, 0, sizeof(t));
  t.sid = strtoull(argv[0], NULL, 0);
  dm_fsid_t fsid = parseFsid(argv[1]);
  dm_ino_t ino = strtoull(argv[2], NULL, 0);
  dm_igen_t gen = (dm_igen_t)strtoul(argv[3], NULL, 0);
  int at = 4;
  t.token = DM_NO_TOKEN;
  if (strcmp(argv[at], "-t") == 0 && at + 2 < argc)
  {
    const dm_token_t real = {{0x7F000001, 0, 5, 0}};
    dm_token_t given;
    t.token = strcmp(argv[at + 1], "invalid") == 0 ? DM_INVALID_TOKEN
              : strcmp(argv[at + 1], "real") == 0  ? real
                                                   : DM_NO_TOKEN;
    if (sscanf(argv[at + 1], "0x%8x:%8x:%8x:%8x", &given.word[0], &given.word[1], &given.word[2], &given.word[3]) ==
        4)
      t.token = given;
    at += 2;
  }
  if (dm_make_handle(&fsid, &ino, &gen, &t.hanp, &t.hlen) != 0)
  {
    result("dm_make_handle", "", -1, "");
    return 1;
  }
  const char *op = argv[at];
  char **rest = argv + at + 1;
  const int nRest = argc - at - 1;
  int r = 2;
  if (strcmp(op, "attr") == 0)
    r = attrCmd(&t, rest, nRest);
  else if (strcmp(op, "region") == 0)
    r = regionCmd(&t, rest, nRest);
  else if (strcmp(op, "fileattr") == 0)
    r = fileattrCmd(&t, rest, nRest);
  else if (strcmp(op, "right") == 0)
    r = rightCmd(&t, rest, nRest);
  else if (strcmp(op, "eventlist") == 0)
    r = eventlistCmd(&t, rest, nRest);
  else if (strcmp(op, "allocinfo") == 0 && nRest == 2)
  {
    dm_off_t off = strtoll(rest[0], NULL, 0);
    (void)dmtestAllocinfoCall(t.sid, t.hanp, t.hlen, t.token, &off, (uint32_t)strtoul(rest[1], NULL, 0));
    r = 0;
  }
  else if (strcmp(op, "sync") == 0 && nRest == 0)
  {
    result("dm_sync_by_handle", "", dm_sync_by_handle(t.sid, t.hanp, t.hlen, t.token), "");
    r = 0;
  }
  dm_handle_free(t.hanp, t.hlen);
  return r;
}

/* dm_get_mountinfo of the file system FSID's handle with a buffer of LEN
 * bytes: the length, mode and each part's offset and length, then the
 * two names. */
int dmtestMountRecord(int argc, char **argv)
{
  if (argc != 3)
    return 2;
  dm_sessid_t sid = strtoull(argv[0], NULL, 0);
  dm_fsid_t fsid = parseFsid(argv[1]);
  size_t room = strtoul(argv[2], NULL, 0);
  static unsigned char rec[4096];
  if (room > sizeof(rec))
    room = sizeof(rec);
  /* The file system handle: the id, inode 0, generation all ones. */
  unsigned char fs[16];
  memcpy(fs, &fsid, 8);
  memset(fs + 8, 0, 4);
  memset(fs + 12, 0xFF, 4);
  size_t len = 0;
  memset(rec, 0, sizeof(rec));
  int r = dm_get_mountinfo(sid, fs, sizeof(fs), DM_NO_TOKEN, room, rec, &len);
  char extra[64];
  snprintf(extra, sizeof(extra), " length %zu", len);
  result("dm_get_mountinfo", "", r, extra);
  if (r != 0)
    return 0;
  uint32_t w[11];
  memcpy(w, rec, sizeof(w));
  printf("  mode %u fs %u:%u covered %u:%u mountpoint %u:%u device %u:%u root %u:%u\n", w[0], w[1], w[2], w[3], w[4],
         w[5], w[6], w[7], w[8], w[9], w[10]);
  if (w[6] > 0 && w[5] + w[6] <= len && rec[w[5] + w[6] - 1] == '\0')
    printf("  mount point %s\n", (const char *)rec + w[5]);
  if (w[8] > 0 && w[7] + w[8] <= len && rec[w[7] + w[8] - 1] == '\0')
    printf("  device %s\n", (const char *)rec + w[7]);
  return 0;
}

/* dm_set_return_on_destroy of the file system FSID's handle (or, with
 * "file", inode 7's; with "real", a token that is not DM_NO_TOKEN). */
int dmtestReturnOnDestroy(int argc, char **argv)
{
  if (argc != 4 && argc != 5)
    return 2;
  dm_sessid_t sid = strtoull(argv[0], NULL, 0);
  dm_fsid_t fsid = parseFsid(argv[1]);
  dm_attrname_t name;
  nameOf(argv[2], &name);
  dm_boolean_t enable = (dm_boolean_t)strtoul(argv[3], NULL, 0);
  const char *how = argc == 5 ? argv[4] : "";
  unsigned char h[16];
  memcpy(h, &fsid, 8);
  memset(h + 8, 0, 4);
  memset(h + 12, 0xFF, 4);
  if (strcmp(how, "file") == 0)
  {
    h[11] = 7;
    memset(h + 12, 0, 3);
    h[15] = 1;
  }
  const dm_token_t real = {{0x7F000001, 0, 5, 0}};
  const dm_token_t token = strcmp(how, "real") == 0 ? real : DM_NO_TOKEN;
  result("dm_set_return_on_destroy", argv[2], dm_set_return_on_destroy(sid, h, sizeof(h), token, &name, enable), "");
  return 0;
}

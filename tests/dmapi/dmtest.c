/* dmtest: the tests' data-management application.  One subcommand per
 * family of calls, one output line per call: "<call> <arguments>: <result>",
 * the result being the call's values or "error N <text>".
 *
 *   dmtest calls                 every function number 0 to 68 with an
 *                                all-zero block: "call N: <raw result>"
 *   dmtest call N                one raw call with an all-zero block
 *   dmtest config                the configuration queries
 *   dmtest handle make FSID INO GEN
 *                                dm_make_handle: length, the 16 bytes, and
 *                                whether the address is the storage
 *   dmtest handle cmp FSID INO1 INO2 GEN
 *                                dm_handle_cmp of made and constant handles
 *   dmtest handle import         the user forms the module accepts or refuses
 *   dmtest path PATH             dm_path_to_handle and dm_path_to_fshandle
 *   dmtest session create INFO   dm_create_session
 *   dmtest session assume SID INFO  dm_create_session with the old id SID
 *   dmtest session destroy SID   dm_destroy_session
 *   dmtest session query SID LEN dm_query_session with a buffer of LEN
 *   dmtest session list N        dm_getall_sessions with room for N ids,
 *                                then the ids, one a line
 *   dmtest disp SID FSID         the disposition and event-list calls of
 *                                session SID on the global handle, the
 *                                file system FSID's handle, inode 7 of it
 *                                and the refused forms: "<call> <case>: 0",
 *                                the values got, or the error
 *   dmtest mountdisp SID SET     dm_set_disp of session SID on the global
 *                                handle with the event set SET (0x2 takes
 *                                the mount event, 0 gives it up)
 *   dmtest mountinfo SID FSID    dm_get_mountinfo of session SID with the
 *                                same handles and tokens and with buffer
 *                                lengths -1, 0 and 4096: "<call> <case>:
 *                                0 length N mode M", or the error
 *   dmtest file SID FSID INO GEN ...  the calls on one file (dmtestfile.c)
 *   dmtest mountrec SID FSID LEN  dm_get_mountinfo's record, part by part
 *   dmtest rod SID FSID NAME ENABLE [file|real]
 *                                dm_set_return_on_destroy (dmtestfile.c)
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/dmapi/dmapi.h"
#include "tests/dmapi/dmtestfile.h"

static void failed(const char *what)
{
  int e = errno;
  printf("%s: error %d %s\n", what, e, strerror(e));
}

static void rawResult(const char *what, long r)
{
  if (r < 0)
    printf("%s: %ld %s\n", what, r, strerror((int)-r));
  else
    printf("%s: %ld\n", what, r);
}

static int cmdCalls(int from, int to)
{
  for (int n = from; n <= to; n++)
  {
    uint64_t block[20];
    memset(block, 0, sizeof(block));
    char what[32];
    snprintf(what, sizeof(what), "call %d", n);
    rawResult(what, dm_call((uint32_t)n, block));
  }
  return 0;
}

static int cmdConfig(void)
{
  const int flags[] = {DM_CONFIG_MAX_HANDLE_SIZE, DM_CONFIG_MAX_MESSAGE_DATA, DM_CONFIG_INVALID, 20};
  for (size_t i = 0; i < sizeof(flags) / sizeof(flags[0]); i++)
  {
    char what[40];
    snprintf(what, sizeof(what), "dm_get_config %d", flags[i]);
    dm_size_t v = 0xAAAAAAAAAAAAAAAAull;
    if (dm_get_config(DM_GLOBAL_HANP, DM_GLOBAL_HLEN, (dm_config_t)flags[i], &v) != 0)
      failed(what);
    else
      printf("%s: %llu\n", what, (unsigned long long)v);
  }
  dm_eventset_t set = 0;
  uint32_t n = 0;
  if (dm_get_config_events(DM_GLOBAL_HANP, DM_GLOBAL_HLEN, 0, &set, &n) != 0)
    failed("dm_get_config_events");
  else
    printf("dm_get_config_events: 0x%X %u\n", set, n);
  if (dm_get_config(DM_GLOBAL_HANP, DM_GLOBAL_HLEN, DM_CONFIG_MAX_HANDLE_SIZE, NULL) != 0)
    failed("dm_get_config null");
  return 0;
}

static void printHandle(const char *what, void *hanp, size_t hlen)
{
  printf("%s: len %zu addr ", what, hlen);
  if (hanp == DM_GLOBAL_HANP || hanp == DM_INVALID_HANP || hlen == 0)
    printf("%ld", (long)(intptr_t)hanp);
  else
  {
    const unsigned char *b = hanp;
    printf("storage bytes");
    for (int i = 0; i < DM_HANDLE_STORAGE; i++)
      printf(" %02X", b[i]);
  }
  printf("\n");
}

static int makeHandle(const char *fsidText, const char *inoText, const char *genText, void **hanpp,
                      size_t *hlenp)
{
  dm_fsid_t fsid = strtoull(fsidText, NULL, 0);
  dm_ino_t ino = strtoull(inoText, NULL, 0);
  dm_igen_t gen = (dm_igen_t)strtoul(genText, NULL, 0);
  return dm_make_handle(&fsid, &ino, &gen, hanpp, hlenp);
}

static int cmdHandleMake(char **argv)
{
  void *h = NULL;
  size_t len = 0;
  if (makeHandle(argv[0], argv[1], argv[2], &h, &len) != 0)
  {
    failed("dm_make_handle");
    return 0;
  }
  printHandle("dm_make_handle", h, len);
  void *fs = NULL;
  size_t fsLen = 0;
  if (dm_handle_to_fshandle(h, len, &fs, &fsLen) != 0)
    failed("dm_handle_to_fshandle");
  else
    printHandle("dm_handle_to_fshandle", fs, fsLen);
  dm_handle_free(h, len);
  return 0;
}

static int cmdHandleCmp(char **argv)
{
  void *a = NULL, *b = NULL;
  size_t aLen = 0, bLen = 0;
  if (makeHandle(argv[0], argv[1], argv[3], &a, &aLen) != 0 ||
      makeHandle(argv[0], argv[2], argv[3], &b, &bLen) != 0)
  {
    failed("dm_make_handle");
    return 0;
  }
  printf("dm_handle_cmp self: %d\n", dm_handle_cmp(a, aLen, a, aLen));
  printf("dm_handle_cmp first second: %d\n", dm_handle_cmp(a, aLen, b, bLen));
  printf("dm_handle_cmp second first: %d\n", dm_handle_cmp(b, bLen, a, aLen));
  printf("dm_handle_cmp invalid first: %d\n", dm_handle_cmp(DM_INVALID_HANP, 0, a, aLen));
  printf("dm_handle_cmp first global: %d\n", dm_handle_cmp(a, aLen, DM_GLOBAL_HANP, 0));
  printf("dm_handle_cmp global global: %d\n", dm_handle_cmp(DM_GLOBAL_HANP, 0, DM_GLOBAL_HANP, 0));
  dm_handle_free(a, aLen);
  dm_handle_free(b, bLen);
  return 0;
}

/* dm_handle_free's own result, which the standard's call does not return. */
static long freeResult(void *hanp, size_t hlen)
{
  uint64_t b[2] = {(uint64_t)(uintptr_t)hanp, hlen};
  return dm_call(27, b);
}

static int cmdHandleImport(void)
{
  unsigned char twelve[12] = {0};
  /* Id 1, inode FF FF FF FE (-2), generation 1 stored: the 16-byte form
   * holds the generation byte-reversed. */
  unsigned char short16[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE, 1, 0, 0, 0};
  unsigned char long20[20] = {1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                              0, 0, 0, 1};
  printf("dm_handle_is_valid global: %u\n", dm_handle_is_valid(DM_GLOBAL_HANP, 0));
  printf("dm_handle_is_valid invalid: %u\n", dm_handle_is_valid(DM_INVALID_HANP, 0));
  printf("dm_handle_is_valid 17 bytes: %u\n", dm_handle_is_valid(short16, 17));
  rawResult("dm_handle_free global", freeResult(DM_GLOBAL_HANP, 0));
  rawResult("dm_handle_free global 16", freeResult(DM_GLOBAL_HANP, 16));
  rawResult("dm_handle_free null 16", freeResult(NULL, 16));
  rawResult("dm_handle_free 12 bytes", freeResult(twelve, sizeof(twelve)));
  rawResult("dm_handle_free 16 bytes", freeResult(short16, sizeof(short16)));
  rawResult("dm_handle_free 20 bytes", freeResult(long20, sizeof(long20)));
  printf("dm_handle_cmp 16 20: %d\n", dm_handle_cmp(short16, 16, long20, 20));
  void *made = NULL;
  size_t madeLen = 0;
  if (makeHandle("1", "0xFFFFFFFE", "1", &made, &madeLen) != 0)
    failed("dm_make_handle");
  else
  {
    printf("dm_handle_cmp made 16: %d\n", dm_handle_cmp(made, madeLen, short16, 16));
    dm_handle_free(made, madeLen);
  }
  return 0;
}

static int cmdPath(const char *path)
{
  void *h = NULL;
  size_t len = 0;
  if (dm_path_to_handle((char *)path, &h, &len) != 0)
    failed("dm_path_to_handle");
  else
    printHandle("dm_path_to_handle", h, len);
  if (dm_path_to_fshandle((char *)path, &h, &len) != 0)
    failed("dm_path_to_fshandle");
  else
    printHandle("dm_path_to_fshandle", h, len);
  return 0;
}

static int cmdSessionCreate(char *info)
{
  dm_sessid_t sid = 0;
  if (dm_create_session(DM_NO_SESSION, info, &sid) != 0)
    failed("dm_create_session");
  else
    printf("dm_create_session: 0x%llx\n", (unsigned long long)sid);
  return 0;
}

static int cmdSession(const char *op, char **args, int nArgs)
{
  dm_sessid_t sid = nArgs > 0 ? strtoull(args[0], NULL, 0) : 0;
  if (strcmp(op, "assume") == 0 && nArgs == 2)
  {
    dm_sessid_t newSid = 0;
    if (dm_create_session(sid, args[1], &newSid) != 0)
      failed("dm_create_session");
    else
      printf("dm_create_session: 0x%llx\n", (unsigned long long)newSid);
    return 0;
  }
  if (strcmp(op, "destroy") == 0 && nArgs == 1)
  {
    if (dm_destroy_session(sid) != 0)
      failed("dm_destroy_session");
    else
      printf("dm_destroy_session: 0\n");
    return 0;
  }
  if (strcmp(op, "query") == 0 && nArgs == 2)
  {
    char buf[DM_SESSION_INFO_LEN + 1];
    size_t len = 0;
    size_t room = strtoul(args[1], NULL, 0);
    if (dm_query_session(sid, room < sizeof(buf) ? room : sizeof(buf), buf, &len) != 0)
    {
      int e = errno;
      printf("dm_query_session: error %d %s length %zu\n", e, strerror(e), len);
    }
    else
      printf("dm_query_session: %s\n", buf);
    return 0;
  }
  if (strcmp(op, "list") == 0 && nArgs == 1)
  {
    int n = atoi(args[0]);
    dm_sessid_t ids[64];
    uint32_t got = 0;
    if (dm_getall_sessions((uint32_t)n, n > 0 && n <= 64 ? ids : NULL, &got) != 0)
    {
      int e = errno;
      printf("dm_getall_sessions: error %d %s count %u\n", e, strerror(e), got);
    }
    else
    {
      printf("dm_getall_sessions: %u\n", got);
      for (uint32_t i = 0; i < got && i < 64; i++)
        printf("  0x%llx\n", (unsigned long long)ids[i]);
    }
    return 0;
  }
  return 2;
}

static void callResult(const char *call, const char *what, int r)
{
  char line[96];
  snprintf(line, sizeof(line), "%s %s", call, what);
  if (r != 0)
    failed(line);
  else
    printf("%s: 0\n", line);
}

/* One handle of each kind the calls tell apart, and the forms the handle
 * import refuses or cannot read. */
struct dispHandle
{
  const char *what;
  void *hanp;
  size_t hlen;
};

/* The 16-byte form dm_make_handle gives (the id as stored, the inode's
 * low word most significant byte first, the generation as stored), made
 * here so that a caller the module refuses still has handles to pass. */
static void encodeHandle(uint64_t fsid, uint32_t ino, uint32_t gen, unsigned char out[16])
{
  memcpy(out, &fsid, 8);
  for (int i = 0; i < 4; i++)
    out[8 + i] = (unsigned char)(ino >> (24 - 8 * i));
  memcpy(out + 12, &gen, 4);
}

static int cmdDisp(const char *sidText, const char *fsidText)
{
  dm_sessid_t sid = strtoull(sidText, NULL, 0);
  unsigned char fs[16], file[16];
  encodeHandle(strtoull(fsidText, NULL, 0), 0, 0xFFFFFFFF, fs);
  encodeHandle(strtoull(fsidText, NULL, 0), 7, 0x01000000, file);
  const size_t fsLen = sizeof(fs);
  unsigned char twelve[12] = {0};
  const struct dispHandle handles[] = {
      {"global", DM_GLOBAL_HANP, DM_GLOBAL_HLEN}, {"fs", fs, fsLen}, {"file", file, sizeof(file)},
      {"invalid", DM_INVALID_HANP, DM_INVALID_HLEN}, {"null16", NULL, 16}, {"12bytes", twelve, 12},
  };
  const dm_token_t real = {{0x7F000001, 0, 5, 0}};
  const struct
  {
    const char *what;
    dm_token_t token;
  } tokens[] = {{"none", DM_NO_TOKEN}, {"invalid", DM_INVALID_TOKEN}, {"real", real}};
  char what[64];
  for (size_t h = 0; h < sizeof(handles) / sizeof(handles[0]); h++)
    for (size_t t = 0; t < sizeof(tokens) / sizeof(tokens[0]); t++)
    {
      snprintf(what, sizeof(what), "%s %s", handles[h].what, tokens[t].what);
      dm_eventset_t set = 0xFFFFFFFF;
      callResult("dm_set_disp", what, dm_set_disp(sid, handles[h].hanp, handles[h].hlen, tokens[t].token, &set, 23));
      callResult("dm_set_eventlist", what,
                 dm_set_eventlist(sid, handles[h].hanp, handles[h].hlen, tokens[t].token, &set, 23));
      uint32_t n = 0;
      set = 0;
      int r = dm_get_eventlist(sid, handles[h].hanp, handles[h].hlen, tokens[t].token, 0, &set, &n);
      if (r == 0)
        printf("dm_get_eventlist %s: 0x%X %u\n", what, set, n);
      else
        callResult("dm_get_eventlist", what, r);
    }
  callResult("dm_set_disp", "global noset", dm_set_disp(sid, DM_GLOBAL_HANP, 0, DM_NO_TOKEN, NULL, 23));
  callResult("dm_set_disp", "fs noset", dm_set_disp(sid, fs, fsLen, DM_NO_TOKEN, NULL, 23));
  callResult("dm_set_eventlist", "fs noset", dm_set_eventlist(sid, fs, fsLen, DM_NO_TOKEN, NULL, 23));
  const long lengths[] = {-1, 0, 64, 1 << 20, (1 << 20) + 1};
  static char records[(1 << 20) + 1];
  for (size_t i = 0; i < sizeof(lengths) / sizeof(lengths[0]); i++)
  {
    size_t got = 0xAAAA;
    snprintf(what, sizeof(what), "%ld", lengths[i]);
    int r = dm_getall_disp(sid, (size_t)lengths[i], records, &got);
    if (r == 0)
      printf("dm_getall_disp %s: 0 length %zu\n", what, got);
    else
      callResult("dm_getall_disp", what, r);
  }
  return 0;
}

/* A file system id as the DMAPI dump prints it ("%08X:%08X", its eight
 * bytes in memory order), or a number as the other commands take it. */
uint64_t parseFsid(const char *text)
{
  unsigned a = 0, b = 0;
  if (strlen(text) == 17 && text[8] == ':' && sscanf(text, "%8x:%8x", &a, &b) == 2)
  {
    unsigned char bytes[8];
    for (int i = 0; i < 4; i++)
    {
      bytes[i] = (unsigned char)(a >> (24 - 8 * i));
      bytes[4 + i] = (unsigned char)(b >> (24 - 8 * i));
    }
    uint64_t v;
    memcpy(&v, bytes, sizeof(v));
    return v;
  }
  return strtoull(text, NULL, 0);
}

/* An event set: a number, or event names joined by commas. */
static int parseEvents(const char *text, dm_eventset_t *setP)
{
  static const char *const names[] = {"INVALID", "CLOSE", "MOUNT", "PREUNMOUNT", "UNMOUNT", "NOSPACE",
                                      "DEBUT", "CREATE", "POSTCREATE", "REMOVE", "POSTREMOVE", "RENAME",
                                      "POSTRENAME", "SYMLINK", "POSTSYMLINK", "LINK", "POSTLINK", "READ",
                                      "WRITE", "TRUNCATE", "ATTRIBUTE", "CANCEL", "DESTROY", "USER"};
  char *end = NULL;
  unsigned long n = strtoul(text, &end, 0);
  if (*text != '\0' && *end == '\0')
  {
    *setP = (dm_eventset_t)n;
    return 0;
  }
  *setP = 0;
  char copy[256];
  snprintf(copy, sizeof(copy), "%s", text);
  for (char *tok = strtok(copy, ","); tok != NULL; tok = strtok(NULL, ","))
  {
    int found = 0;
    for (int t = 1; t < 24 && !found; t++)
      if (strcmp(tok, names[t]) == 0)
      {
        *setP |= 1u << (t - 1);
        found = 1;
      }
    if (!found)
    {
      fprintf(stderr, "dmtest: unknown event %s\n", tok);
      return -1;
    }
  }
  return 0;
}

/* dm_set_disp on a file system handle. */
static int cmdDispSet(const char *sidText, const char *fsidText, const char *events)
{
  dm_eventset_t set = 0;
  if (parseEvents(events, &set) != 0)
    return 2;
  unsigned char fs[16];
  encodeHandle(parseFsid(fsidText), 0, 0xFFFFFFFF, fs);
  callResult("dm_set_disp", "fs", dm_set_disp(strtoull(sidText, NULL, 0), fs, sizeof(fs), DM_NO_TOKEN, &set, 23));
  return 0;
}

/* dm_getall_disp: the needed length, then each entry's event set and
 * next offset. */
static int cmdDispAll(const char *sidText, const char *lenText)
{
  static unsigned char buf[1 << 16];
  size_t len = (size_t)strtoul(lenText, NULL, 0);
  if (len > sizeof(buf))
    len = sizeof(buf);
  size_t got = 0;
  if (dm_getall_disp(strtoull(sidText, NULL, 0), len, buf, &got) != 0)
  {
    int e = errno;
    printf("dm_getall_disp: error %d %s length %zu\n", e, strerror(e), got);
    return 0;
  }
  printf("dm_getall_disp: 0 length %zu\n", got);
  for (size_t at = 0; len > 0 && at + 40 <= got;)
  {
    uint32_t next, events;
    memcpy(&next, buf + at, 4);
    memcpy(&events, buf + at + 16, 4);
    printf("  events 0x%X next %u\n", events, next);
    if (next == 0)
      break;
    at += next;
  }
  return 0;
}

static int cmdMountinfo(const char *sidText, const char *fsidText)
{
  dm_sessid_t sid = strtoull(sidText, NULL, 0);
  unsigned char fs[16], file[16];
  encodeHandle(strtoull(fsidText, NULL, 0), 0, 0xFFFFFFFF, fs);
  encodeHandle(strtoull(fsidText, NULL, 0), 7, 0x01000000, file);
  unsigned char twelve[12] = {0};
  const struct dispHandle handles[] = {
      {"global", DM_GLOBAL_HANP, DM_GLOBAL_HLEN}, {"fs", fs, sizeof(fs)}, {"file", file, sizeof(file)},
      {"invalid", DM_INVALID_HANP, DM_INVALID_HLEN}, {"null16", NULL, 16}, {"12bytes", twelve, 12},
  };
  const dm_token_t real = {{0x7F000001, 0, 5, 0}};
  const struct
  {
    const char *what;
    dm_token_t token;
  } tokens[] = {{"none", DM_NO_TOKEN}, {"invalid", DM_INVALID_TOKEN}, {"real", real}};
  static unsigned char record[4096];
  char what[64];
  const long lengths[] = {-1, 0, (long)sizeof(record)};
  for (size_t h = 0; h < sizeof(handles) / sizeof(handles[0]); h++)
    for (size_t t = 0; t < sizeof(tokens) / sizeof(tokens[0]); t++)
      for (size_t l = 0; l < sizeof(lengths) / sizeof(lengths[0]); l++)
      {
        snprintf(what, sizeof(what), "%s %s %ld", handles[h].what, tokens[t].what, lengths[l]);
        size_t got = 0;
        int r = dm_get_mountinfo(sid, handles[h].hanp, handles[h].hlen, tokens[t].token, (size_t)lengths[l],
                                 record, &got);
        uint32_t mode = 0;
        memcpy(&mode, record, sizeof(mode));
        if (r == 0)
          printf("dm_get_mountinfo %s: 0 length %zu mode %u\n", what, got, mode);
        else
          callResult("dm_get_mountinfo", what, r);
      }
  return 0;
}

/* A name of a mount event's part: the vardata at `at` of the part. */
static const char *partName(const unsigned char *part, size_t partMax, size_t at)
{
  uint32_t off, len;
  memcpy(&off, part + at, 4);
  memcpy(&len, part + at + 4, 4);
  if (len == 0 || off >= partMax || len > partMax - off || part[off + len - 1] != '\0')
    return "?";
  return (const char *)part + off;
}

static dm_response_t answerOf(const char *text)
{
  if (strcmp(text, "abort") == 0)
    return DM_RESP_ABORT;
  if (strcmp(text, "dontcare") == 0)
    return DM_RESP_DONTCARE;
  return DM_RESP_CONTINUE;
}

/* dm_get_events without waiting: into a buffer, then as a probe for the
 * length with no buffer. */
static int cmdEvents(const char *sidText)
{
  dm_sessid_t sid = strtoull(sidText, NULL, 0);
  static unsigned char buf[4096];
  size_t len = 0;
  int r = dm_get_events(sid, 0, 0, sizeof(buf), buf, &len);
  if (r != 0)
    failed("dm_get_events");
  else
    printf("dm_get_events: 0 length %zu\n", len);
  r = dm_get_events(sid, 0, 0, 0, NULL, &len);
  if (r != 0)
    failed("dm_get_events probe");
  else
    printf("dm_get_events probe: 0\n");
  return 0;
}

/* A session that takes the mount disposition and answers each mount
 * event as told, printing one line per event, until it is killed. */
static int cmdServe(const char *info, const char *answerText)
{
  dm_sessid_t sid = 0;
  char infoBuf[DM_SESSION_INFO_LEN + 1];
  snprintf(infoBuf, sizeof(infoBuf), "%s", info);
  if (dm_create_session(DM_NO_SESSION, infoBuf, &sid) != 0)
  {
    failed("dm_create_session");
    return 1;
  }
  dm_eventset_t set = 1u << (DM_EVENT_MOUNT - 1);
  if (dm_set_disp(sid, DM_GLOBAL_HANP, DM_GLOBAL_HLEN, DM_NO_TOKEN, &set, DM_EVENT_MAX) != 0)
  {
    failed("dm_set_disp");
    return 1;
  }
  const dm_response_t answer = answerOf(answerText);
  printf("serve: session 0x%llx\n", (unsigned long long)sid);
  static unsigned char buf[65536];
  for (;;)
  {
    size_t len = 0;
    if (dm_get_events(sid, 0, DM_EV_WAIT, sizeof(buf), buf, &len) != 0)
    {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      failed("dm_get_events");
      return 1;
    }
    for (size_t at = 0; at + sizeof(dm_eventmsg_t) <= len;)
    {
      dm_eventmsg_t m;
      memcpy(&m, buf + at, sizeof(m));
      const unsigned char *part = buf + at + sizeof(m);
      const size_t partMax = len - at - sizeof(m);
      dm_token_t token;
      memcpy(&token, m.ev_token, sizeof(token));
      if (m.ev_type == DM_EVENT_MOUNT && partMax >= 44)
        printf("serve: MOUNT %s %s\n", partName(part, partMax, 20), partName(part, partMax, 28));
      else
        printf("serve: event %u\n", m.ev_type);
      int r = dm_respond_event(sid, token, answer, 0, 0, NULL);
      if (r != 0)
        failed("dm_respond_event");
      if (m.ev_next == 0 || m.ev_next > len - at)
        break;
      at += m.ev_next;
    }
  }
}

int main(int argc, char **argv)
{
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc == 2 && strcmp(argv[1], "calls") == 0)
    return cmdCalls(0, 68);
  if (argc == 3 && strcmp(argv[1], "call") == 0)
    return cmdCalls(atoi(argv[2]), atoi(argv[2]));
  if (argc == 2 && strcmp(argv[1], "config") == 0)
    return cmdConfig();
  if (argc == 6 && strcmp(argv[1], "handle") == 0 && strcmp(argv[2], "make") == 0)
    return cmdHandleMake(argv + 3);
  if (argc == 7 && strcmp(argv[1], "handle") == 0 && strcmp(argv[2], "cmp") == 0)
    return cmdHandleCmp(argv + 3);
  if (argc == 3 && strcmp(argv[1], "handle") == 0 && strcmp(argv[2], "import") == 0)
    return cmdHandleImport();
  if (argc == 3 && strcmp(argv[1], "path") == 0)
    return cmdPath(argv[2]);
  if (argc == 4 && strcmp(argv[1], "session") == 0 && strcmp(argv[2], "create") == 0)
    return cmdSessionCreate(argv[3]);
  if (argc >= 3 && strcmp(argv[1], "session") == 0 && cmdSession(argv[2], argv + 3, argc - 3) == 0)
    return 0;
  if (argc == 6 && strcmp(argv[1], "disp") == 0 && strcmp(argv[2], "set") == 0)
    return cmdDispSet(argv[3], argv[4], argv[5]);
  if (argc == 5 && strcmp(argv[1], "disp") == 0 && strcmp(argv[2], "all") == 0)
    return cmdDispAll(argv[3], argv[4]);
  if (argc == 4 && strcmp(argv[1], "disp") == 0)
    return cmdDisp(argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "mountdisp") == 0)
  {
    dm_eventset_t set = (dm_eventset_t)strtoul(argv[3], NULL, 0);
    callResult("dm_set_disp", "global",
               dm_set_disp(strtoull(argv[2], NULL, 0), DM_GLOBAL_HANP, DM_GLOBAL_HLEN, DM_NO_TOKEN, &set, 23));
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "mountinfo") == 0)
    return cmdMountinfo(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "events") == 0)
    return cmdEvents(argv[2]);
  if ((argc == 6 || argc == 7) && strcmp(argv[1], "rod") == 0)
    return dmtestReturnOnDestroy(argc - 2, argv + 2);
  if (argc == 5 && strcmp(argv[1], "mountrec") == 0)
    return dmtestMountRecord(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "file") == 0 && dmtestFile(argc - 2, argv + 2) == 0)
    return 0;
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "serve") == 0)
    return cmdServe(argv[2], argc == 4 ? argv[3] : "continue");
  fprintf(stderr, "usage: dmtest calls | call N | config | handle make FSID INO GEN |\n"
                  "       handle cmp FSID INO1 INO2 GEN | handle import | path PATH |\n"
                  "       session create INFO | session assume SID INFO | session destroy SID |\n"
                  "       session query SID LEN |"
                  " session list N | disp SID FSID | mountdisp SID SET |\n"
                  "       disp set SID FSID EVENTS | disp all SID LEN |\n"
                  "       mountinfo SID FSID | events SID | serve INFO [continue|abort|dontcare] |\n"
                  "       file SID FSID INO GEN [-t TOKEN] attr|region|fileattr|sync ... |\n"
                  "       mountrec SID FSID LEN | rod SID FSID NAME ENABLE [file|real]\n");
  return 2;
}

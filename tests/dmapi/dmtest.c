/* dmtest: the tests' data-management application.  One subcommand per
 * family of calls, one output line per call: "<call> <arguments>: <result>",
 * the result being the call's values or "error N <text>".
 *
 *   dmtest calls                 every function number 0 to 68 with an
 *                                all-zero block: "call N: <raw result>"
 *   dmtest call N                one raw call with an all-zero block
 *   dmtest call N null|noread    one raw call whose block is at address 0
 *                                or on a page that cannot be read
 *   dmtest config                the configuration queries
 *   dmtest handle make FSID INO GEN
 *                                dm_make_handle: length, the 16 bytes, and
 *                                whether the address is the storage
 *   dmtest handle parts FSID INO GEN
 *                                the hash, file system id, generation and
 *                                inode number of the handle, of its long
 *                                form, the constant handle and a short one;
 *                                dm_make_fshandle of FSID and of 0
 *   dmtest handle cmp FSID INO1 INO2 GEN
 *                                dm_handle_cmp of made and constant handles
 *   dmtest handle import         the user forms the module accepts or refuses
 *   dmtest path PATH             dm_path_to_handle, dm_path_to_fshandle and
 *                                dm_fd_to_handle of PATH (@N:PATH: PATH
 *                                after slashes to make N characters), the
 *                                handles compared, and
 *                                the calls with a null result address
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
 *   dmtest fseventlist SID FSID [EVENTS]
 *                                the file system's event list set to
 *                                EVENTS (a number or names), then read:
 *                                "dm_get_eventlist fs: LIST NELEM"
 *   dmtest mountinfo SID FSID    dm_get_mountinfo of session SID with the
 *                                same handles and tokens and with buffer
 *                                lengths -1, 0 and 4096: "<call> <case>:
 *                                0 length N mode M", or the error
 *   dmtest serve INFO [continue|abort|dontcare]
 *                                a session holding the mount disposition
 *                                that answers mount events as told and
 *                                prints every event, "serve: TYPE token
 *                                TOKEN" (data events with their offset and
 *                                length, attribute, close and destroy
 *                                events with the file's inode number, a
 *                                destroy with the return-on-destroy name
 *                                and the copy's length and bytes, unmount
 *                                events with their mode and return code);
 *                                lines "answer TOKEN continue|abort
 *                                ERR" on standard input answer the others
 *   dmtest userevent SID MSG     dm_create_userevent (MSG text, or @N for N
 *                                bytes): the token and its word 2's parity
 *   dmtest find SID TOKEN LEN    dm_find_eventmsg with a buffer of LEN
 *   dmtest tokens SID N          dm_getall_tokens with room for N tokens
 *   dmtest move SRC TOKEN TARGET dm_move_event: the token it gives, or
 *                                "untouched"
 *   dmtest respond SID TOKEN [RESPONSE [CODE]]
 *                                dm_respond_event (TOKEN "none", "invalid"
 *                                or as printed)
 *   dmtest sendmsg SID TYPE MSG [COUNT]
 *                                dm_send_msg (TYPE sync, async or a number)
 *   dmtest get SID LEN [MAXMSGS [wait]]
 *                                dm_get_events into LEN bytes: length, the
 *                                number of messages, a line each
 *   dmtest answer SID RESPONSE CODE [HOLD|- [COUNT]]
 *                                takes COUNT events as they come, a line
 *                                each, answering those that wait once the
 *                                file HOLD exists
 *   dmtest bad SID               the refusals of bad input, a line each
 *   dmtest getbadlen SID LEN     dm_get_events into LEN bytes with a result
 *                                length no process can write
 *   dmtest respondall SID RESPONSE
 *                                answers every outstanding event
 *   dmtest file SID FSID INO GEN ...  the calls on one file (dmtestfile.c)
 *   dmtest allocinfo|bulk|dirattrs|attrloc ...  the scans and allocation
 *                                information (dmtestscan.c)
 *   dmtest mountrec SID FSID LEN  dm_get_mountinfo's record, part by part
 *   dmtest rod SID FSID NAME ENABLE [file|real]
 *                                dm_set_return_on_destroy (dmtestfile.c)
 *   dmtest data PATH OP ...      invisible I/O and holes (dmtestdata.c)
 *   dmtest migrate FILE STORE    a file's data moved into STORE
 *   dmtest serve --recall STORE  brings migrated data back (dmtesthsm.c)
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tests/dmapi/dmapi.h"
#include "tests/dmapi/dmtestfile.h"
#include "tests/dmapi/dmtesthsm.h"
#include "tests/dmapi/dmtestscan.h"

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

/* One call whose argument block cannot be read: at address 0, or on a
 * page the process may not read. */
static int cmdCallUnreadable(int n, const char *where)
{
  void *page = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED)
    return 1;
  char what[48];
  snprintf(what, sizeof(what), "call %d %s", n, where);
  rawResult(what, dm_call((uint32_t)n, strcmp(where, "null") == 0 ? NULL : page));
  munmap(page, 4096);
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
  dm_fsid_t fsid = parseFsid(fsidText);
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

/* The parts of the handle of FSID, INO and GEN, of its long form with a
 * high word in the inode number, and of the constant handles; the
 * file-system handles of FSID and of id 0. */
static void printParts(const char *what, void *h, size_t len)
{
  dm_fsid_t fsid = 0;
  dm_igen_t gen = 0;
  dm_ino_t ino = 0;
  printf("dm_handle_hash %s: 0x%X\n", what, dm_handle_hash(h, len));
  if (dm_handle_to_fsid(h, len, &fsid) != 0)
    printf("dm_handle_to_fsid %s: error %d\n", what, errno);
  else
    printf("dm_handle_to_fsid %s: 0 0x%016llX\n", what, (unsigned long long)fsid);
  if (dm_handle_to_igen(h, len, &gen) != 0)
    printf("dm_handle_to_igen %s: error %d\n", what, errno);
  else
    printf("dm_handle_to_igen %s: 0 0x%08X\n", what, gen);
  if (dm_handle_to_ino(h, len, &ino) != 0)
    printf("dm_handle_to_ino %s: error %d\n", what, errno);
  else
    printf("dm_handle_to_ino %s: 0 %lld\n", what, (long long)ino);
}

static int cmdHandleParts(char **argv)
{
  void *h = NULL;
  size_t len = 0;
  if (makeHandle(argv[0], argv[1], argv[2], &h, &len) != 0)
  {
    failed("dm_make_handle");
    return 0;
  }
  printParts("made", h, len);
  /* The long form: the inode number's high word set. */
  unsigned char longForm[20];
  dm_fsid_t fsid = parseFsid(argv[0]);
  uint64_t ino = 0x100000000ull | (uint32_t)strtoul(argv[1], NULL, 0);
  memcpy(longForm, &fsid, 8);
  for (int i = 0; i < 8; i++)
    longForm[8 + i] = (unsigned char)(ino >> (56 - 8 * i));
  memcpy(longForm + 16, (const unsigned char *)h + 12, 4);
  for (int i = 0; i < 2; i++)
  {
    unsigned char t = longForm[16 + i];
    longForm[16 + i] = longForm[19 - i];
    longForm[19 - i] = t;
  }
  printParts("long", longForm, sizeof(longForm));
  printParts("global", DM_GLOBAL_HANP, 0);
  printParts("short", h, 7);
  if (dm_handle_to_fsid(h, len, NULL) != 0)
    printf("dm_handle_to_fsid null: error %d\n", errno);
  void *fs = NULL;
  size_t fsLen = 0;
  if (dm_make_fshandle(&fsid, &fs, &fsLen) != 0)
    failed("dm_make_fshandle");
  else
  {
    printHandle("dm_make_fshandle", fs, fsLen);
    printParts("fs", fs, fsLen);
    dm_handle_free(fs, fsLen);
  }
  dm_fsid_t zero = 0;
  if (dm_make_fshandle(&zero, &fs, &fsLen) != 0)
    failed("dm_make_fshandle 0");
  else
    printHandle("dm_make_fshandle 0", fs, fsLen);
  if (dm_make_fshandle(NULL, &fs, &fsLen) != 0)
    failed("dm_make_fshandle null");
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

/* "@N:PATH": PATH with slashes put before it to make N characters. */
static const char *pathArg(const char *text, char *buf, size_t size)
{
  const char *colon = strchr(text, ':');
  if (text[0] != '@' || colon == NULL)
    return text;
  size_t n = strtoul(text + 1, NULL, 10);
  const size_t tail = strlen(colon + 1);
  if (n >= size)
    n = size - 1;
  if (n < tail)
    n = tail;
  memset(buf, '/', n - tail);
  memcpy(buf + n - tail, colon + 1, tail + 1);
  return buf;
}

static int cmdPath(const char *text)
{
  static char longPath[4096];
  const char *path = pathArg(text, longPath, sizeof(longPath));
  void *h = NULL, *fs = NULL, *fromFd = NULL, *fsOfH = NULL;
  size_t len = 0, fsLen = 0, fdLen = 0, fsOfHLen = 0;
  if (dm_path_to_handle((char *)path, &h, &len) != 0)
    failed("dm_path_to_handle");
  else
    printHandle("dm_path_to_handle", h, len);
  if (dm_path_to_fshandle((char *)path, &fs, &fsLen) != 0)
    failed("dm_path_to_fshandle");
  else
    printHandle("dm_path_to_fshandle", fs, fsLen);
  const int fd = open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0)
    printf("open: error %d %s\n", errno, strerror(errno));
  else if (dm_fd_to_handle(fd, &fromFd, &fdLen) != 0)
    failed("dm_fd_to_handle");
  else
    printHandle("dm_fd_to_handle", fromFd, fdLen);
  if (fd >= 0)
    close(fd);
  if (h != NULL && fromFd != NULL)
    printf("dm_handle_cmp path fd: %d\n", dm_handle_cmp(h, len, fromFd, fdLen));
  if (h != NULL && dm_handle_to_fshandle(h, len, &fsOfH, &fsOfHLen) == 0 && fs != NULL)
    printf("dm_handle_cmp fshandle: %d\n", dm_handle_cmp(fs, fsLen, fsOfH, fsOfHLen));
  if (dm_path_to_handle((char *)path, NULL, &len) != 0)
    failed("dm_path_to_handle no address");
  if (dm_path_to_fshandle((char *)path, &fs, NULL) != 0)
    failed("dm_path_to_fshandle no length");
  if (dm_fd_to_handle(-1, &fromFd, &fdLen) != 0)
    failed("dm_fd_to_handle -1");
  return 0;
}

/* "topath FSID DIRINO DIRGEN TARGINO TARGGEN BUFLEN": the target's path
 * below the mount point, through a buffer of BUFLEN bytes. */
static int cmdToPath(char **argv)
{
  void *d = NULL, *t = NULL;
  size_t dLen = 0, tLen = 0;
  dm_fsid_t fsid = parseFsid(argv[0]);
  dm_ino_t dIno = strtoull(argv[1], NULL, 0), tIno = strtoull(argv[3], NULL, 0);
  dm_igen_t dGen = (dm_igen_t)strtoul(argv[2], NULL, 0), tGen = (dm_igen_t)strtoul(argv[4], NULL, 0);
  if (dm_make_handle(&fsid, &dIno, &dGen, &d, &dLen) != 0 || dm_make_handle(&fsid, &tIno, &tGen, &t, &tLen) != 0)
  {
    failed("dm_make_handle");
    return 0;
  }
  size_t buflen = strtoull(argv[5], NULL, 0);
  char *buf = malloc(buflen + 1);
  size_t rlen = 12345;
  if (buf == NULL)
    return 1;
  memset(buf, '#', buflen + 1);
  if (dm_handle_to_path(d, dLen, t, tLen, buflen, buf, &rlen) != 0)
    printf("dm_handle_to_path: error %d %s rlen %zu\n", errno, strerror(errno), rlen);
  else
    printf("dm_handle_to_path: 0 rlen %zu \"%.*s\" next '%c'\n", rlen, (int)rlen, buf, rlen < buflen ? buf[rlen] : '-');
  free(buf);
  return 0;
}

/* "initservice [null]": the version text, or a call without a place for it. */
static int cmdInitService(int null)
{
  char *text = NULL;
  if (dm_init_service(null ? NULL : &text) != 0)
    failed("dm_init_service");
  else if (text == NULL)
    printf("dm_init_service: 0 no text\n");
  else
    printf("dm_init_service: 0 \"%s\"\n", text);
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

/* The printed name of an event type. */
static const char *const eventNames[] = {"INVALID", "CLOSE", "MOUNT", "PREUNMOUNT", "UNMOUNT", "NOSPACE",
                                         "DEBUT", "CREATE", "POSTCREATE", "REMOVE", "POSTREMOVE", "RENAME",
                                         "POSTRENAME", "SYMLINK", "POSTSYMLINK", "LINK", "POSTLINK", "READ",
                                         "WRITE", "TRUNCATE", "ATTRIBUTE", "CANCEL", "DESTROY", "USER"};

/* An event set: a number, or event names joined by commas. */
static int parseEvents(const char *text, dm_eventset_t *setP)
{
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
      if (strcmp(tok, eventNames[t]) == 0)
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

/* The event list of the file system FSID: set to EVENTS when given, then
 * read back with its number of elements. */
static int cmdFsEventlist(const char *sidText, const char *fsidText, const char *events)
{
  const dm_sessid_t sid = strtoull(sidText, NULL, 0);
  unsigned char fs[16];
  encodeHandle(parseFsid(fsidText), 0, 0xFFFFFFFF, fs);
  if (events != NULL)
  {
    dm_eventset_t set = 0;
    if (parseEvents(events, &set) != 0)
      return 2;
    callResult("dm_set_eventlist", "fs", dm_set_eventlist(sid, fs, sizeof(fs), DM_NO_TOKEN, &set, 23));
  }
  dm_eventset_t got = 0;
  uint32_t n = 0;
  if (dm_get_eventlist(sid, fs, sizeof(fs), DM_NO_TOKEN, 23, &got, &n) != 0)
    callResult("dm_get_eventlist", "fs", -1);
  else
    printf("dm_get_eventlist fs: 0x%X %u\n", got, n);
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

/* The inode number of the file handle whose offset and length are at
 * `at` of the event's part, "?" when there is none. */
static const char *handleIno(const unsigned char *part, size_t partMax, size_t at)
{
  static char text[16];
  uint32_t off, len;
  memcpy(&off, part + at, 4);
  memcpy(&len, part + at + 4, 4);
  if (len < 16 || off >= partMax || len > partMax - off)
    return "?";
  const unsigned char *h = part + off;
  snprintf(text, sizeof(text), "%u", (unsigned)h[8] << 24 | (unsigned)h[9] << 16 | (unsigned)h[10] << 8 | h[11]);
  return text;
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

static void printToken(const char *what, const dm_token_t *t);
static int parseToken(const char *text, dm_token_t *t);

/* The answers of a serving session, one a line on standard input:
 * "answer TOKEN continue|abort ERR"; each call's result is printed. */
static void *serveAnswers(void *arg)
{
  const dm_sessid_t sid = *(const dm_sessid_t *)arg;
  char line[256];
  while (fgets(line, sizeof(line), stdin) != NULL)
  {
    char tokenText[64], answerText[16];
    int code = 0;
    dm_token_t t;
    if (sscanf(line, "answer %63s %15s %d", tokenText, answerText, &code) < 2 || parseToken(tokenText, &t) != 0)
    {
      printf("serve: bad answer line %s", line);
      continue;
    }
    if (dm_respond_event(sid, t, answerOf(answerText), code, 0, NULL) != 0)
      printf("serve: answer %s: error %d %s\n", tokenText, errno, strerror(errno));
    else
      printf("serve: answer %s: 0\n", tokenText);
  }
  return NULL;
}

/* One event's line; a mount event is answered at once as told. */
static void serveEvent(dm_sessid_t sid, const unsigned char *msg, size_t max, dm_response_t answer)
{
  dm_eventmsg_t m;
  memcpy(&m, msg, sizeof(m));
  const unsigned char *part = msg + sizeof(m);
  const size_t partMax = max - sizeof(m);
  dm_token_t token;
  memcpy(&token, m.ev_token, sizeof(token));
  if (m.ev_type == DM_EVENT_MOUNT && partMax >= 44)
  {
    printf("serve: MOUNT %s %s\n", partName(part, partMax, 20), partName(part, partMax, 28));
    if (dm_respond_event(sid, token, answer, 0, 0, NULL) != 0)
      failed("dm_respond_event");
    return;
  }
  printf("serve: %s", m.ev_type < 24 ? eventNames[m.ev_type] : "?");
  printToken(" token ", &token);
  if ((m.ev_type == DM_EVENT_READ || m.ev_type == DM_EVENT_WRITE || m.ev_type == DM_EVENT_TRUNCATE) &&
      partMax >= 24)
  {
    int64_t offset;
    uint64_t length;
    memcpy(&offset, part + 8, 8);
    memcpy(&length, part + 16, 8);
    printf(" offset %lld length %llu", (long long)offset, (unsigned long long)length);
  }
  if ((m.ev_type == DM_EVENT_PREUNMOUNT || m.ev_type == DM_EVENT_UNMOUNT) && partMax >= 40)
  {
    uint32_t mode;
    int32_t retcode;
    memcpy(&mode, part, 4);
    memcpy(&retcode, part + 36, 4);
    printf(" mode 0x%x retcode %d", mode, retcode);
  }
  if (m.ev_type >= DM_EVENT_CREATE && m.ev_type <= DM_EVENT_POSTLINK && partMax >= 40)
  {
    uint32_t mode, len2;
    int32_t retcode;
    memcpy(&mode, part, 4);
    memcpy(&len2, part + 32, 4);
    memcpy(&retcode, part + 36, 4);
    printf(" name1 %s", partName(part, partMax, 20));
    if (len2 != 0)
      printf(" name2 %s", partName(part, partMax, 28));
    printf(" mode 0%o retcode %d", mode, retcode);
  }
  if ((m.ev_type == DM_EVENT_ATTRIBUTE || m.ev_type == DM_EVENT_CLOSE) && partMax >= 40)
    printf(" ino %s", handleIno(part, partMax, 4));
  if (m.ev_type == DM_EVENT_DESTROY && partMax >= 24)
  {
    printf(" ino %s", handleIno(part, partMax, 0));
    /* The attribute name (8 bytes, NUL-padded) and its copy in hex. */
    char name[9] = {0};
    uint32_t off, len;
    memcpy(name, part + 8, 8);
    memcpy(&off, part + 16, 4);
    memcpy(&len, part + 20, 4);
    printf(" attrname \"%s\" copy %u", name, len);
    if (len > 0 && off < partMax && len <= partMax - off)
    {
      printf(" ");
      for (uint32_t i = 0; i < len && i < 32; i++)
        printf("%02x", part[off + i]);
    }
  }
  printf("\n");
}

/* A session that takes the mount disposition and answers each mount
 * event as told, printing one line per event (with its token), until it
 * is killed; other events wait for their answers on standard input. */
static void serveOneAnswered(dm_sessid_t sid, const unsigned char *msg, size_t max, const void *answer)
{
  serveEvent(sid, msg, max, *(const dm_response_t *)answer);
}

static int cmdServe(const char *info, const char *answerText)
{
  static dm_sessid_t sid = 0;
  if (dmtestServeSession(info, &sid) != 0)
    return 1;
  static dm_response_t answer;
  answer = answerOf(answerText);
  pthread_t answers;
  if (pthread_create(&answers, NULL, serveAnswers, &sid) != 0)
  {
    printf("serve: no thread for the answers\n");
    return 1;
  }
  return dmtestServeEvents(sid, serveOneAnswered, &answer);
}

/* ---- Tokens and user events -------------------------------------------- */

static void printToken(const char *what, const dm_token_t *t)
{
  printf("%s0x%08x:%08x:%08x:%08x", what, t->word[0], t->word[1], t->word[2], t->word[3]);
}

static int parseToken(const char *text, dm_token_t *t)
{
  if (strcmp(text, "none") == 0)
  {
    *t = DM_NO_TOKEN;
    return 0;
  }
  if (strcmp(text, "invalid") == 0)
  {
    *t = DM_INVALID_TOKEN;
    return 0;
  }
  if (sscanf(text, "0x%8x:%8x:%8x:%8x", &t->word[0], &t->word[1], &t->word[2], &t->word[3]) == 4)
    return 0;
  fprintf(stderr, "dmtest: bad token %s\n", text);
  return -1;
}

/* A message: TEXT, or @N for N bytes of 'x'; null for @0. */
static char *messageOf(const char *text, size_t *lenP)
{
  static char buf[8192];
  if (text[0] == '@')
  {
    size_t n = strtoul(text + 1, NULL, 0);
    if (n > sizeof(buf))
      n = sizeof(buf);
    memset(buf, 'x', n);
    *lenP = n;
    return n > 0 ? buf : NULL;
  }
  *lenP = strlen(text);
  snprintf(buf, sizeof(buf), "%s", text);
  return buf;
}

/* One message of a get-events or find buffer: its type, token and, for a
 * user event, the first 16 bytes of its message and its length. */
static void printMessage(const char *prefix, const unsigned char *msg, size_t max)
{
  dm_eventmsg_t m;
  memcpy(&m, msg, sizeof(m));
  printf("%s%u", prefix, m.ev_type);
  dm_token_t t;
  memcpy(&t, m.ev_token, sizeof(t));
  printToken(" token ", &t);
  if (m.ev_type == DM_EVENT_USER && m.ev_data_offset == sizeof(m) && m.ev_data_length <= max - sizeof(m))
  {
    size_t shown = m.ev_data_length < 16 ? m.ev_data_length : 16;
    printf(" msg %u \"%.*s\"", m.ev_data_length, (int)shown, (const char *)msg + sizeof(m));
  }
  printf("\n");
}

static int cmdUserevent(const char *sidText, const char *text)
{
  size_t len = 0;
  char *msg = messageOf(text, &len);
  dm_token_t t = DM_NO_TOKEN;
  if (dm_create_userevent(strtoull(sidText, NULL, 0), len, msg, &t) != 0)
  {
    failed("dm_create_userevent");
    return 0;
  }
  printToken("dm_create_userevent: ", &t);
  printf(" %s\n", (t.word[2] & 1) == 0 ? "even" : "odd");
  return 0;
}

static int cmdFind(const char *sidText, const char *tokenText, const char *lenText)
{
  dm_token_t t;
  if (parseToken(tokenText, &t) != 0)
    return 2;
  static unsigned char buf[65536];
  long want = strtol(lenText, NULL, 0);
  size_t len = 0;
  int r = dm_find_eventmsg(strtoull(sidText, NULL, 0), t, (size_t)want, buf, &len);
  if (r != 0)
  {
    int e = errno;
    printf("dm_find_eventmsg: error %d %s length %zu\n", e, strerror(e), len);
    return 0;
  }
  printf("dm_find_eventmsg: 0 length %zu\n", len);
  if (len >= sizeof(dm_eventmsg_t) && len <= sizeof(buf))
    printMessage("  event ", buf, len);
  return 0;
}

static int cmdTokens(const char *sidText, const char *nText)
{
  dm_token_t tokens[64];
  int n = atoi(nText);
  uint32_t got = 0;
  if (dm_getall_tokens(strtoull(sidText, NULL, 0), (uint32_t)n, n > 0 && n <= 64 ? tokens : NULL, &got) != 0)
  {
    int e = errno;
    printf("dm_getall_tokens: error %d %s count %u\n", e, strerror(e), got);
    return 0;
  }
  printf("dm_getall_tokens: %u\n", got);
  for (uint32_t i = 0; i < got && i < 64; i++)
  {
    printToken("  ", &tokens[i]);
    printf("\n");
  }
  return 0;
}

static int cmdMove(const char *srcText, const char *tokenText, const char *targetText)
{
  dm_token_t t;
  if (parseToken(tokenText, &t) != 0)
    return 2;
  dm_token_t out = {{0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA}};
  if (dm_move_event(strtoull(srcText, NULL, 0), t, strtoull(targetText, NULL, 0), &out) != 0)
  {
    failed("dm_move_event");
    return 0;
  }
  if (out.word[0] == 0xAAAAAAAA && out.word[3] == 0xAAAAAAAA)
    printf("dm_move_event: 0 untouched\n");
  else
  {
    printToken("dm_move_event: 0 ", &out);
    printf("\n");
  }
  return 0;
}

static int cmdRespond(char **args, int nArgs)
{
  dm_token_t t;
  if (parseToken(args[1], &t) != 0)
    return 2;
  const dm_response_t answer = nArgs > 2 ? answerOf(args[2]) : DM_RESP_CONTINUE;
  const int code = nArgs > 3 ? atoi(args[3]) : 0;
  callResult("dm_respond_event", "", dm_respond_event(strtoull(args[0], NULL, 0), t, answer, code, 0, NULL));
  return 0;
}

/* dm_send_msg: TYPE sync, async or a number; the message COUNT times. */
static int cmdSendmsg(char **args, int nArgs)
{
  const char *typeText = args[1];
  dm_msgtype_t type = strcmp(typeText, "sync") == 0    ? DM_MSGTYPE_SYNC
                      : strcmp(typeText, "async") == 0 ? DM_MSGTYPE_ASYNC
                                                       : (dm_msgtype_t)atoi(typeText);
  size_t len = 0;
  char *msg = messageOf(args[2], &len);
  const int count = nArgs > 3 ? atoi(args[3]) : 1;
  char what[64];
  snprintf(what, sizeof(what), "dm_send_msg %s", typeText);
  for (int i = 0; i < count; i++)
    callResult(what, "", dm_send_msg(strtoull(args[0], NULL, 0), type, len, msg));
  return 0;
}

/* dm_get_events into a buffer of LEN bytes, at most MAXMSGS messages,
 * waiting with "wait": its length, its number of messages and a line per
 * message. */
static int cmdGet(char **args, int nArgs)
{
  static unsigned char buf[1 << 20];
  size_t room = strtoul(args[1], NULL, 0);
  if (room > sizeof(buf))
    room = sizeof(buf);
  const uint32_t maxmsgs = nArgs > 2 ? (uint32_t)strtoul(args[2], NULL, 0) : 0;
  const uint32_t flags = nArgs > 3 && strcmp(args[3], "wait") == 0 ? DM_EV_WAIT : 0;
  size_t len = 0;
  if (dm_get_events(strtoull(args[0], NULL, 0), maxmsgs, flags, room, buf, &len) != 0)
  {
    int e = errno;
    printf("dm_get_events: error %d %s length %zu\n", e, strerror(e), len);
    return 0;
  }
  int n = 0;
  for (size_t at = 0; at + sizeof(dm_eventmsg_t) <= len; n++)
  {
    uint64_t next;
    memcpy(&next, buf + at, sizeof(next));
    if (next == 0 || next > len - at)
    {
      n++;
      break;
    }
    at += next;
  }
  printf("dm_get_events: 0 length %zu msgs %d\n", len, n);
  for (size_t at = 0; at + sizeof(dm_eventmsg_t) <= len;)
  {
    printMessage("  event ", buf + at, len - at);
    uint64_t next;
    memcpy(&next, buf + at, sizeof(next));
    if (next == 0 || next > len - at)
      break;
    at += next;
  }
  return 0;
}

/* dm_get_events as cmdGet, its result length to an address no process
 * can write: the call's answer. */
static int cmdGetBadLength(const char *sidText, const char *lenText)
{
  static unsigned char buf[1 << 20];
  size_t room = strtoul(lenText, NULL, 0);
  struct
  {
    dm_sessid_t sid;
    uint32_t maxmsgs, flags;
    uint64_t buflen, bufp, rlenp;
  } b = {strtoull(sidText, NULL, 0), 0, 0, room < sizeof(buf) ? room : sizeof(buf), (uint64_t)(uintptr_t)buf, 8};
  rawResult("dm_get_events bad length address", dm_call(17, &b));
  return 0;
}

/* Answers every outstanding event of session SID. */
static int cmdRespondAll(const char *sidText, const char *answerText)
{
  dm_sessid_t sid = strtoull(sidText, NULL, 0);
  static dm_token_t tokens[1024];
  uint32_t n = 0;
  if (dm_getall_tokens(sid, 1024, tokens, &n) != 0)
  {
    failed("dm_getall_tokens");
    return 0;
  }
  int answered = 0;
  for (uint32_t i = 0; i < n && i < 1024; i++)
    answered += dm_respond_event(sid, tokens[i], answerOf(answerText), 0, 0, NULL) == 0;
  printf("dm_respond_event: %d of %u\n", answered, n);
  return 0;
}

/* Takes COUNT events of session SID as they come, one line each, and
 * answers each that waits with RESPONSE and CODE, once the file HOLD
 * exists when one is named. */
static int cmdAnswer(char **args, int nArgs)
{
  dm_sessid_t sid = strtoull(args[0], NULL, 0);
  const dm_response_t answer = answerOf(args[1]);
  const int code = atoi(args[2]);
  const char *hold = nArgs > 3 && strcmp(args[3], "-") != 0 ? args[3] : NULL;
  int left = nArgs > 4 ? atoi(args[4]) : 1;
  static unsigned char buf[65536];
  while (left > 0)
  {
    size_t len = 0;
    if (dm_get_events(sid, 1, DM_EV_WAIT, sizeof(buf), buf, &len) != 0)
    {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      failed("dm_get_events");
      return 1;
    }
    if (len < sizeof(dm_eventmsg_t))
      continue;
    left--;
    dm_eventmsg_t m;
    memcpy(&m, buf, sizeof(m));
    dm_token_t t;
    memcpy(&t, m.ev_token, sizeof(t));
    const int waits = !(t.word[0] == 0 && t.word[1] == 0 && t.word[2] == 1 && t.word[3] == 0);
    printMessage(waits ? "answer: sync " : "answer: async ", buf, len);
    if (!waits)
      continue;
    while (hold != NULL && access(hold, F_OK) != 0)
      usleep(20000);
    callResult("answer: dm_respond_event", "", dm_respond_event(sid, t, answer, code, 0, NULL));
  }
  return 0;
}

/* The calls' refusals of bad input on session SID, one line each. */
static int cmdBad(const char *sidText)
{
  dm_sessid_t sid = strtoull(sidText, NULL, 0);
  const dm_sessid_t unknown = 0x77700000001ull;
  static char big[4097];
  dm_token_t t;
  dm_token_t made = DM_NO_TOKEN;
  unsigned char buf[256];
  size_t len = 0;
  uint32_t n = 0;
  const dm_token_t stranger = {{0x7F000001, 0, 6, 0}};
  callResult("dm_create_userevent", "unknown session", dm_create_userevent(unknown, 1, "x", &t));
  callResult("dm_create_userevent", "4097 bytes", dm_create_userevent(sid, 4097, big, &t));
  callResult("dm_create_userevent", "4096 bytes", dm_create_userevent(sid, 4096, big, &made));
  callResult("dm_create_userevent", "no buffer", dm_create_userevent(sid, 8, NULL, &t));
  callResult("dm_create_userevent", "no token address", dm_create_userevent(sid, 1, "x", NULL));
  callResult("dm_find_eventmsg", "no token", dm_find_eventmsg(sid, DM_NO_TOKEN, sizeof(buf), buf, &len));
  callResult("dm_find_eventmsg", "invalid token", dm_find_eventmsg(sid, DM_INVALID_TOKEN, sizeof(buf), buf, &len));
  callResult("dm_find_eventmsg", "unknown token", dm_find_eventmsg(sid, stranger, sizeof(buf), buf, &len));
  callResult("dm_find_eventmsg", "negative length", dm_find_eventmsg(sid, made, (size_t)-1, buf, &len));
  callResult("dm_find_eventmsg", "unknown session", dm_find_eventmsg(unknown, made, sizeof(buf), buf, &len));
  callResult("dm_respond_event", "no token", dm_respond_event(sid, DM_NO_TOKEN, DM_RESP_CONTINUE, 0, 0, NULL));
  callResult("dm_respond_event", "unknown token", dm_respond_event(sid, stranger, DM_RESP_CONTINUE, 0, 0, NULL));
  callResult("dm_respond_event", "bad response", dm_respond_event(sid, made, (dm_response_t)9, 0, 0, NULL));
  callResult("dm_getall_tokens", "negative count", dm_getall_tokens(sid, (uint32_t)-1, NULL, &n));
  callResult("dm_getall_tokens", "2^27 count", dm_getall_tokens(sid, 1u << 27, NULL, &n));
  callResult("dm_getall_tokens", "unknown session", dm_getall_tokens(unknown, 0, NULL, &n));
  callResult("dm_move_event", "no token", dm_move_event(sid, DM_NO_TOKEN, sid, &t));
  callResult("dm_move_event", "unknown target", dm_move_event(sid, made, unknown, &t));
  callResult("dm_move_event", "unknown source", dm_move_event(unknown, made, sid, &t));
  callResult("dm_send_msg", "type 0", dm_send_msg(sid, (dm_msgtype_t)0, 1, "x"));
  callResult("dm_send_msg", "type 3", dm_send_msg(sid, (dm_msgtype_t)3, 1, "x"));
  callResult("dm_send_msg", "4097 bytes", dm_send_msg(sid, DM_MSGTYPE_ASYNC, 4097, big));
  callResult("dm_send_msg", "no buffer", dm_send_msg(sid, DM_MSGTYPE_ASYNC, 8, NULL));
  callResult("dm_send_msg", "unknown session", dm_send_msg(unknown, DM_MSGTYPE_ASYNC, 1, "x"));
  callResult("dm_respond_event", "the 4096-byte event",
             dm_respond_event(sid, made, DM_RESP_CONTINUE, 0, 0, NULL));
  return 0;
}

int main(int argc, char **argv)
{
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc == 2 && strcmp(argv[1], "calls") == 0)
    return cmdCalls(0, 68);
  if (argc == 3 && strcmp(argv[1], "call") == 0)
    return cmdCalls(atoi(argv[2]), atoi(argv[2]));
  if (argc == 4 && strcmp(argv[1], "call") == 0 && (strcmp(argv[3], "null") == 0 || strcmp(argv[3], "noread") == 0))
    return cmdCallUnreadable(atoi(argv[2]), argv[3]);
  if (argc == 2 && strcmp(argv[1], "config") == 0)
    return cmdConfig();
  if (argc == 6 && strcmp(argv[1], "handle") == 0 && strcmp(argv[2], "make") == 0)
    return cmdHandleMake(argv + 3);
  if (argc == 6 && strcmp(argv[1], "handle") == 0 && strcmp(argv[2], "parts") == 0)
    return cmdHandleParts(argv + 3);
  if (argc == 7 && strcmp(argv[1], "handle") == 0 && strcmp(argv[2], "cmp") == 0)
    return cmdHandleCmp(argv + 3);
  if (argc == 3 && strcmp(argv[1], "handle") == 0 && strcmp(argv[2], "import") == 0)
    return cmdHandleImport();
  if (argc == 8 && strcmp(argv[1], "topath") == 0)
    return cmdToPath(argv + 2);
  if ((argc == 2 || argc == 3) && strcmp(argv[1], "initservice") == 0)
    return cmdInitService(argc == 3 && strcmp(argv[2], "null") == 0);
  if (argc == 3 && strcmp(argv[1], "path") == 0)
    return cmdPath(argv[2]);
  if (argc == 4 && strcmp(argv[1], "session") == 0 && strcmp(argv[2], "create") == 0)
    return cmdSessionCreate(argv[3]);
  if (argc >= 3 && strcmp(argv[1], "session") == 0 && cmdSession(argv[2], argv + 3, argc - 3) == 0)
    return 0;
  if (argc == 6 && strcmp(argv[1], "disp") == 0 && strcmp(argv[2], "set") == 0)
    return cmdDispSet(argv[3], argv[4], argv[5]);
  if ((argc == 4 || argc == 5) && strcmp(argv[1], "fseventlist") == 0)
    return cmdFsEventlist(argv[2], argv[3], argc == 5 ? argv[4] : NULL);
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
  if (argc >= 3 && dmtestScan(argv[1], argv + 2, argc - 2) == 0)
    return 0;
  if (argc >= 2 && strcmp(argv[1], "file") == 0 && dmtestFile(argc - 2, argv + 2) == 0)
    return 0;
  if (argc >= 3 && strcmp(argv[1], "data") == 0 && dmtestData(argc - 2, argv + 2) == 0)
    return 0;
  if (argc == 4 && strcmp(argv[1], "migrate") == 0)
    return dmtestMigrate(argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "serve") == 0 && strcmp(argv[2], "--recall") == 0)
    return dmtestServeRecall(argv[3]);
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "serve") == 0)
    return cmdServe(argv[2], argc == 4 ? argv[3] : "continue");
  if (argc == 4 && strcmp(argv[1], "userevent") == 0)
    return cmdUserevent(argv[2], argv[3]);
  if (argc == 5 && strcmp(argv[1], "find") == 0)
    return cmdFind(argv[2], argv[3], argv[4]);
  if (argc == 4 && strcmp(argv[1], "tokens") == 0)
    return cmdTokens(argv[2], argv[3]);
  if (argc == 5 && strcmp(argv[1], "move") == 0)
    return cmdMove(argv[2], argv[3], argv[4]);
  if (argc >= 4 && argc <= 6 && strcmp(argv[1], "respond") == 0)
    return cmdRespond(argv + 2, argc - 2);
  if ((argc == 5 || argc == 6) && strcmp(argv[1], "sendmsg") == 0)
    return cmdSendmsg(argv + 2, argc - 2);
  if (argc >= 4 && argc <= 6 && strcmp(argv[1], "get") == 0)
    return cmdGet(argv + 2, argc - 2);
  if (argc >= 5 && argc <= 7 && strcmp(argv[1], "answer") == 0)
    return cmdAnswer(argv + 2, argc - 2);
  if (argc == 4 && strcmp(argv[1], "getbadlen") == 0)
    return cmdGetBadLength(argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "respondall") == 0)
    return cmdRespondAll(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "bad") == 0)
    return cmdBad(argv[2]);
  fprintf(stderr, "usage: dmtest calls | call N | config | handle make|parts FSID INO GEN |\n"
                  "       handle cmp FSID INO1 INO2 GEN | handle import | path PATH |\n"
                  "       topath FSID DIRINO DIRGEN TARGINO TARGGEN BUFLEN | initservice [null] |\n"
                  "       session create INFO | session assume SID INFO | session destroy SID |\n"
                  "       session query SID LEN |"
                  " session list N | disp SID FSID | mountdisp SID SET |\n"
                  "       disp set SID FSID EVENTS | disp all SID LEN | fseventlist SID FSID [EVENTS] |\n"
                  "       mountinfo SID FSID | events SID | serve INFO [continue|abort|dontcare] |\n"
                  "       userevent SID MSG | find SID TOKEN LEN | tokens SID N | move SRC TOKEN TARGET |\n"
                  "       respond SID TOKEN [RESPONSE [CODE]] | sendmsg SID TYPE MSG [COUNT] |\n"
                  "       get SID LEN [MAXMSGS [wait]] | answer SID RESPONSE CODE [HOLD|- [COUNT]] | bad SID |\n"
                  "       getbadlen SID LEN | respondall SID RESPONSE |\n"
                  "       file SID FSID INO GEN [-t TOKEN] attr|region|fileattr|eventlist|right|sync|allocinfo ... |\n"
                  "       mountrec SID FSID LEN | rod SID FSID NAME ENABLE [file|real] |\n"
                  "       allocinfo FILE [OFF NELEM] | bulk SID FSID MASK BUFLEN [-n NAME|-z] [-c COOKIE] [-t T] |\n"
                  "       dirattrs SID PATH MASK BUFLEN [-c COOKIE] [-t T] | attrloc SID |\n"
                  "       data PATH writefrom|readto|call|partial|probe|punch|refusals ... |\n"
                  "       migrate FILE STORE | serve --recall STORE\n");
  return 2;
}

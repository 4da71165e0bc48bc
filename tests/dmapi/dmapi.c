/* The tests' DMAPI library (see dmapi.h): argument blocks laid out as the
 * module reads them and command 102 on the control device. */
#define _GNU_SOURCE
#include "tests/dmapi/dmapi.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "qx/cxi/ctlFrame.h"

#define DM_COMMAND 102

/* Every pointer and size is an 8-byte field, every 32-bit value 4 bytes,
 * each at the next offset aligned to its size. */
typedef uint64_t dmField;

/* One connection per thread: a reply goes to the connection that asked. */
static __thread int ctlFd = -1;
static __thread uint32_t ctlSeq;

static int ctlOpen(void)
{
  if (ctlFd >= 0)
    return 0;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  struct sockaddr_un a;
  memset(&a, 0, sizeof(a));
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, CTL_DEVICE_PATH);
  if (connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0)
  {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  ctlFd = fd;
  return 0;
}

long dm_call(uint32_t fn, const void *block)
{
  return kova_ctl_call(DM_COMMAND, fn, (uint64_t)(uintptr_t)block);
}

long kova_ctl_call(uint32_t cmd, uint64_t w0, uint64_t w1)
{
  if (ctlOpen() != 0)
    return -errno;
  CtlRequest req;
  memset(&req, 0, sizeof(req));
  req.kind = CTL_REQUEST;
  req.seq = ++ctlSeq;
  req.cmd = cmd;
  req.flags = CTL_REQ_BLOCK_FORM | CTL_REQ_BLOCK_PREFETCHED;
  req.tid = (int32_t)syscall(SYS_gettid);
  req.block[0] = w0;
  req.block[1] = w1;
  req.arg = (uint64_t)(uintptr_t)req.block;
  while (send(ctlFd, &req, sizeof(req), MSG_NOSIGNAL) < 0)
    if (errno != EINTR)
      return -errno;
  for (;;)
  {
    CtlReply rep;
    ssize_t n = recv(ctlFd, &rep, sizeof(rep), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n != (ssize_t)sizeof(rep))
      return n < 0 ? -errno : -ECONNRESET;
    if (rep.kind == CTL_REPLY && rep.seq == req.seq)
      return (long)rep.result;
  }
}

/* The module's answer as the standard's calls give it. */
static int dmResult(long r)
{
  if (r < 0)
  {
    errno = (int)-r;
    return -1;
  }
  return (int)r;
}

static dmField A(const void *p)
{
  return (dmField)(uintptr_t)p;
}

/* ---- Sessions ---------------------------------------------------------- */

struct blkCreateSession
{
  dm_sessid_t oldsid;
  dmField sessinfop, newsidp;
};
_Static_assert(sizeof(struct blkCreateSession) == 24, "create_session");

int dm_create_session(dm_sessid_t oldsid, char *sessinfop, dm_sessid_t *newsidp)
{
  struct blkCreateSession b = {oldsid, A(sessinfop), A(newsidp)};
  return dmResult(dm_call(3, &b));
}

int dm_destroy_session(dm_sessid_t sid)
{
  dm_sessid_t b = sid;
  return dmResult(dm_call(5, &b));
}

struct blkBuffer
{
  dm_sessid_t sid;
  dmField buflen, bufp, rlenp;
};
_Static_assert(sizeof(struct blkBuffer) == 32, "sid, buffer");

int dm_query_session(dm_sessid_t sid, size_t buflen, void *bufp, size_t *rlenp)
{
  uint32_t len = 0;
  struct blkBuffer b = {sid, buflen, A(bufp), rlenp != NULL ? A(&len) : 0};
  int r = dmResult(dm_call(50, &b));
  if (rlenp != NULL)
    *rlenp = len;
  return r;
}

struct blkGetallSessions
{
  uint32_t nelem;
  uint32_t pad;
  dmField sidbufp, nelemp;
};
_Static_assert(sizeof(struct blkGetallSessions) == 24, "getall_sessions");

int dm_getall_sessions(uint32_t nelem, dm_sessid_t *sidbufp, uint32_t *nelemp)
{
  struct blkGetallSessions b = {nelem, 0, A(sidbufp), A(nelemp)};
  return dmResult(dm_call(24, &b));
}

/* ---- Dispositions and event lists -------------------------------------- */

struct blkHandleTokenSet
{
  dm_sessid_t sid;
  dmField hanp, hlen;
  dm_token_t token;
  dmField eventsetp;
  uint32_t maxevent;
  uint32_t pad;
};
_Static_assert(sizeof(struct blkHandleTokenSet) == 56, "set_disp, set_eventlist");
_Static_assert(offsetof(struct blkHandleTokenSet, token) == 24, "token");
_Static_assert(offsetof(struct blkHandleTokenSet, maxevent) == 48, "maxevent");

int dm_set_disp(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_eventset_t *eventsetp,
                uint32_t maxevent)
{
  struct blkHandleTokenSet b = {sid, A(hanp), hlen, token, A(eventsetp), maxevent, 0};
  return dmResult(dm_call(57, &b));
}

int dm_set_eventlist(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_eventset_t *eventsetp,
                     uint32_t maxevent)
{
  struct blkHandleTokenSet b = {sid, A(hanp), hlen, token, A(eventsetp), maxevent, 0};
  return dmResult(dm_call(59, &b));
}

int dm_getall_disp(dm_sessid_t sid, size_t buflen, void *bufp, size_t *rlenp)
{
  uint32_t len = 0;
  struct blkBuffer b = {sid, buflen, A(bufp), rlenp != NULL ? A(&len) : 0};
  int r = dmResult(dm_call(21, &b));
  if (rlenp != NULL)
    *rlenp = len;
  return r;
}

/* ---- Mount information ------------------------------------------------- */

struct blkHandleTokenBuffer
{
  dm_sessid_t sid;
  dmField hanp, hlen;
  dm_token_t token;
  dmField buflen, bufp, rlenp;
};
_Static_assert(sizeof(struct blkHandleTokenBuffer) == 64, "get_mountinfo");
_Static_assert(offsetof(struct blkHandleTokenBuffer, buflen) == 40, "buflen");

int dm_get_mountinfo(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, size_t buflen, void *bufp,
                     size_t *rlenp)
{
  uint32_t len = 0;
  struct blkHandleTokenBuffer b = {sid, A(hanp), hlen, token, buflen, A(bufp), rlenp != NULL ? A(&len) : 0};
  int r = dmResult(dm_call(19, &b));
  if (rlenp != NULL)
    *rlenp = len;
  return r;
}

/* The prefix record of the calls that take one: field 0 of their block. */
struct dmPrefix
{
  dm_sessid_t sid;
  dmField hanp, hlen;
  dm_token_t token;
};
_Static_assert(sizeof(struct dmPrefix) == 40 && offsetof(struct dmPrefix, token) == 24, "prefix");

int dm_get_eventlist(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, uint32_t nelem,
                     dm_eventset_t *eventsetp, uint32_t *nelemp)
{
  struct dmPrefix p = {sid, A(hanp), hlen, token};
  dmField b[4] = {A(&p), nelem, A(eventsetp), A(nelemp)};
  return dmResult(dm_call(16, b));
}

/* ---- Configuration ----------------------------------------------------- */

struct blkGetConfig
{
  dmField hanp, hlen;
  uint32_t flagname;
  uint32_t pad;
  dmField retvalp;
};
_Static_assert(sizeof(struct blkGetConfig) == 32, "get_config");

int dm_get_config(void *hanp, size_t hlen, dm_config_t flagname, dm_size_t *retvalp)
{
  struct blkGetConfig b = {A(hanp), hlen, (uint32_t)flagname, 0, A(retvalp)};
  return dmResult(dm_call(12, &b));
}

struct blkGetConfigEvents
{
  dmField hanp, hlen;
  uint32_t nelem;
  uint32_t pad;
  dmField eventsetp, nelemp;
};
_Static_assert(sizeof(struct blkGetConfigEvents) == 40, "get_config_events");

int dm_get_config_events(void *hanp, size_t hlen, uint32_t nelem, dm_eventset_t *eventsetp,
                         uint32_t *nelemp)
{
  struct blkGetConfigEvents b = {A(hanp), hlen, nelem, 0, A(eventsetp), A(nelemp)};
  return dmResult(dm_call(13, &b));
}

/* ---- Handles -------------------------------------------------------------
 * A produced handle lives in storage of the library's own, which the
 * module fills and dm_handle_free gives back. */

/* The storage the library handed out, which only dm_handle_free frees. */
struct ownedStorage
{
  void *p;
  struct ownedStorage *next;
};
static struct ownedStorage *owned;

static void own(void *p)
{
  struct ownedStorage *o = malloc(sizeof(*o));
  if (o == NULL)
    return; /* never freed: a leak, not a fault */
  o->p = p;
  o->next = owned;
  owned = o;
}

static int disown(void *p)
{
  for (struct ownedStorage **oP = &owned; *oP != NULL; oP = &(*oP)->next)
    if ((*oP)->p == p)
    {
      struct ownedStorage *o = *oP;
      *oP = o->next;
      free(o);
      return 1;
    }
  return 0;
}

/* Runs a call whose last field is the handle storage; the handle's
 * address and length are written through 8-byte and 4-byte results. */
static int producingCall(uint32_t fn, dmField *block, int storageField, void **hanpp, size_t *hlenp)
{
  void *storage = calloc(1, DM_HANDLE_STORAGE);
  if (storage == NULL)
  {
    errno = ENOMEM;
    return -1;
  }
  uint64_t hanp = 0;
  uint32_t hlen = 0;
  block[storageField - 2] = hanpp != NULL ? A(&hanp) : 0;
  block[storageField - 1] = hlenp != NULL ? A(&hlen) : 0;
  block[storageField] = A(storage);
  int r = dmResult(dm_call(fn, block));
  if (r != 0 || hlen == 0)
    free(storage);
  else
    own(storage);
  if (r == 0)
  {
    *hanpp = (void *)(uintptr_t)hanp;
    *hlenp = hlen;
  }
  return r;
}

int dm_make_handle(dm_fsid_t *fsidp, dm_ino_t *inop, dm_igen_t *igenp, void **hanpp, size_t *hlenp)
{
  dmField b[6] = {A(fsidp), A(inop), A(igenp)};
  return producingCall(38, b, 5, hanpp, hlenp);
}

int dm_handle_to_fshandle(void *hanp, size_t hlen, void **fshanpp, size_t *fshlenp)
{
  dmField b[5] = {A(hanp), hlen};
  return producingCall(30, b, 4, fshanpp, fshlenp);
}

/* The module answers the hash as a 32-bit word (0xFFFFFFFF for its own
 * refusals); a failure before it, a negated error number, is that hash
 * too. */
uint32_t dm_handle_hash(void *hanp, size_t hlen)
{
  dmField b[2] = {A(hanp), hlen};
  long r = dm_call(28, b);
  return r < 0 && r >= -4095 ? 0xFFFFFFFFu : (uint32_t)r;
}

int dm_handle_to_fsid(void *hanp, size_t hlen, dm_fsid_t *fsidp)
{
  dmField b[3] = {A(hanp), hlen, A(fsidp)};
  return dmResult(dm_call(31, b));
}

int dm_handle_to_igen(void *hanp, size_t hlen, dm_igen_t *igenp)
{
  dmField b[3] = {A(hanp), hlen, A(igenp)};
  return dmResult(dm_call(32, b));
}

int dm_handle_to_ino(void *hanp, size_t hlen, dm_ino_t *inop)
{
  dmField b[3] = {A(hanp), hlen, A(inop)};
  return dmResult(dm_call(33, b));
}

int dm_make_fshandle(dm_fsid_t *fsidp, void **hanpp, size_t *hlenp)
{
  dmField b[4] = {A(fsidp)};
  return producingCall(37, b, 3, hanpp, hlenp);
}

int dm_handle_to_path(void *dirhanp, size_t dirhlen, void *targhanp, size_t targhlen, size_t buflen, char *pathbufp,
                      size_t *rlenp)
{
  dmField b[7] = {A(dirhanp), dirhlen, A(targhanp), targhlen, buflen, A(pathbufp), A(rlenp)};
  return dmResult(dm_call(34, b));
}

int dm_init_service(char **versionstrpp)
{
  static char text[129];
  dmField b[2] = {A(versionstrpp), A(text)};
  return dmResult(dm_call(36, b));
}

int dm_path_to_handle(char *path, void **hanpp, size_t *hlenp)
{
  dmField b[4] = {A(path)};
  return producingCall(45, b, 3, hanpp, hlenp);
}

int dm_path_to_fshandle(char *path, void **hanpp, size_t *hlenp)
{
  dmField b[4] = {A(path)};
  return producingCall(44, b, 3, hanpp, hlenp);
}

/* The descriptor is a 4-byte field; the next field starts at 8. */
int dm_fd_to_handle(int fd, void **hanpp, size_t *hlenp)
{
  dmField b[4] = {(uint32_t)fd};
  return producingCall(7, b, 3, hanpp, hlenp);
}

int dm_handle_cmp(void *hanp1, size_t hlen1, void *hanp2, size_t hlen2)
{
  dmField b[4] = {A(hanp1), hlen1, A(hanp2), hlen2};
  return (int)dm_call(26, b);
}

dm_boolean_t dm_handle_is_valid(void *hanp, size_t hlen)
{
  dmField b[2] = {A(hanp), hlen};
  return dm_call(29, b) == 1;
}

void dm_handle_free(void *hanp, size_t hlen)
{
  dmField b[2] = {A(hanp), hlen};
  if (dm_call(27, b) == 0 && disown(hanp))
    free(hanp);
}

/* ---- Events ------------------------------------------------------------ */

struct blkGetEvents
{
  dm_sessid_t sid;
  uint32_t maxmsgs, flags;
  dmField buflen, bufp, rlenp;
};
_Static_assert(sizeof(struct blkGetEvents) == 40, "get_events");

int dm_get_events(dm_sessid_t sid, uint32_t maxmsgs, uint32_t flags, size_t buflen, void *bufp, size_t *rlenp)
{
  uint32_t len = 0;
  struct blkGetEvents b = {sid, maxmsgs, flags, buflen, A(bufp), rlenp != NULL ? A(&len) : 0};
  int r = dmResult(dm_call(17, &b));
  if (rlenp != NULL)
    *rlenp = len;
  return r;
}

struct blkRespond
{
  dm_sessid_t sid;
  dm_token_t token;
  uint32_t response;
  int32_t reterror;
  dmField buflen, respbufp;
};
_Static_assert(sizeof(struct blkRespond) == 48, "respond_event");

int dm_respond_event(dm_sessid_t sid, dm_token_t token, dm_response_t response, int reterror, size_t buflen,
                     void *respbufp)
{
  struct blkRespond b = {sid, token, (uint32_t)response, reterror, buflen, A(respbufp)};
  return dmResult(dm_call(55, &b));
}

struct blkFindEventmsg
{
  dm_sessid_t sid;
  dm_token_t token;
  dmField buflen, bufp, rlenp;
};
_Static_assert(sizeof(struct blkFindEventmsg) == 48, "find_eventmsg");

int dm_find_eventmsg(dm_sessid_t sid, dm_token_t token, size_t buflen, void *bufp, size_t *rlenp)
{
  uint32_t len = 0;
  struct blkFindEventmsg b = {sid, token, buflen, A(bufp), rlenp != NULL ? A(&len) : 0};
  int r = dmResult(dm_call(8, &b));
  if (rlenp != NULL)
    *rlenp = len;
  return r;
}

struct blkCreateUserevent
{
  dm_sessid_t sid;
  dmField msglen, msgdatap, tokenp;
};
_Static_assert(sizeof(struct blkCreateUserevent) == 32, "create_userevent");

int dm_create_userevent(dm_sessid_t sid, size_t msglen, void *msgdatap, dm_token_t *tokenp)
{
  struct blkCreateUserevent b = {sid, msglen, A(msgdatap), A(tokenp)};
  return dmResult(dm_call(4, &b));
}

struct blkSidCount
{
  dm_sessid_t sid;
  uint32_t n;
  uint32_t pad;
  dmField bufp, nelemp;
};
_Static_assert(sizeof(struct blkSidCount) == 32, "sid, count, buffer");

int dm_getall_tokens(dm_sessid_t sid, uint32_t nelem, dm_token_t *tokenbufp, uint32_t *nelemp)
{
  struct blkSidCount b = {sid, nelem, 0, A(tokenbufp), A(nelemp)};
  return dmResult(dm_call(25, &b));
}

struct blkMoveEvent
{
  dm_sessid_t srcsid;
  dm_token_t token;
  dm_sessid_t targetsid;
  dmField rtokenp;
};
_Static_assert(sizeof(struct blkMoveEvent) == 40, "move_event");

int dm_move_event(dm_sessid_t srcsid, dm_token_t token, dm_sessid_t targetsid, dm_token_t *rtokenp)
{
  struct blkMoveEvent b = {srcsid, token, targetsid, A(rtokenp)};
  return dmResult(dm_call(40, &b));
}

struct blkSendMsg
{
  dm_sessid_t sid;
  uint32_t msgtype;
  uint32_t pad;
  dmField buflen, bufp;
};
_Static_assert(sizeof(struct blkSendMsg) == 32, "send_msg");

int dm_send_msg(dm_sessid_t targetsid, dm_msgtype_t msgtype, size_t buflen, void *bufp)
{
  struct blkSendMsg b = {targetsid, (uint32_t)msgtype, 0, buflen, A(bufp)};
  return dmResult(dm_call(56, &b));
}

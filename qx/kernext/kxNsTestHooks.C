// Test hooks of the module's name-space entries (see kxTestHooks.C): the
// entries called as the layer calls them, on the first mount with a root,
// with the attributes of the new node and of its parent.  A test build
// only.
#include <errno.h>

#include "qx/kernext/BRV.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxLookup.h"
#include "qx/kernext/kxNamespace.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/kxTestHooks.h"
#include "qx/kernext/mbKernel.h"

namespace {

// A credential of user and group 0 with ngroups groups 1000, 1001, ...
const int kMaxHookGroups = 64;
const int kMaxHookTarget = 1100;
// A symbolic link target the hook makes: past the longest a link takes.
const int kMaxHookLinkTarget = 4200;
struct HookCred
{
  ext_cred_t cred;
  uint32_t moreGroups[kMaxHookGroups - EXT_CRED_MAX_GROUPS];
};

void putNlink(char *out, int outLen, const char *label, kovaVfsData_t *v, kovaNode_t *nodeP)
{
  cxiVattr_t va = {};
  int rc = kovaGetattr(v, nodeP, &va, 0);
  kxHookPutSigned(out, outLen, label, rc == 0 ? va.va_nlink : -rc);
}

// The rmdir, remove and link entries on the node of inode ino and the
// name `name` in the root: "before P sent Q rc R nlink N parent P" (N the
// node's link count after).
int existingHook(const char *op, const char *name, long ino, long ngroups, char *out, int outLen)
{
  kovaVfsData_t *v = kxHookFirstMount();
  if (v == nullptr || ngroups < 0 || ngroups > kMaxHookGroups || ino <= 0)
    return v == nullptr ? ENOENT : EINVAL;
  HookCred hc = {};
  hc.cred.ngroups = static_cast<uint16_t>(ngroups);
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  {
    KernelOperation kop;
    Errno err = kop.kBegin(v, KOP_CHECK_ACTIVE, PudDeclNone, 1);
    const FileUID id = FileUID::anyGeneration(static_cast<int32_t>(ino), 0, v->gnRootP->fileId.filesetId);
    if (err == E_OK)
      err = kovaNode_t::findOrCreateWithAttrs(&kop, v, id, &osNodeP, &nodeP, nullptr);
    if (err != E_OK)
    {
      kxHookPutSigned(out, outLen, "node ", err);
      return 0;
    }
  }
  putNlink(out, outLen, "before ", v, v->gnRootP);
  MailboxState *st = mailboxState();
  const int32_t taken = st != nullptr ? st->allocSuccesses[MBKernelWorker] : 0;
  // A rename's two names: "FROM/TO".
  char from[kMaxHookTarget + 1];
  const char *to = __builtin_strchr(name, '/');
  const bool renameSame = kxHookIs(op, "renamesame");
  if (kxHookIs(op, "rename") || renameSame)
  {
    int n = to != nullptr ? static_cast<int>(to - name) : -1;
    if (n < 0 || n > kMaxHookTarget)
    {
      (void)kovaRele(v, nodeP, osNodeP, nullptr);
      return EINVAL;
    }
    __builtin_memcpy(from, name, static_cast<unsigned long>(n));
    from[n] = '\0';
    to++;
  }
  int rc = kxHookIs(op, "rmdir")    ? kovaRmdir(v, nodeP, v->gnRootP, name, &hc.cred)
           : kxHookIs(op, "remove") ? kovaRemove(v, nodeP, v->gnRootP, name, &hc.cred)
           : kxHookIs(op, "link")   ? kovaLink(v, nodeP, v->gnRootP, nullptr, name, &hc.cred)
                                    : kovaRename(v, nodeP, v->gnRootP, from, renameSame ? nodeP : nullptr, v->gnRootP,
                                                 to, &hc.cred);
  kxHookPutSigned(out, outLen, " sent ", st != nullptr ? st->allocSuccesses[MBKernelWorker] - taken : -1);
  kxHookPutSigned(out, outLen, " rc ", rc);
  putNlink(out, outLen, " nlink ", v, nodeP);
  (void)kovaRele(v, nodeP, osNodeP, nullptr);
  putNlink(out, outLen, " parent ", v, v->gnRootP);
  return 0;
}

// kovaCreate of `name` in the root with the mode and the module's open
// flags as user uid (group uid too), then, when it opened the file, the
// open's close: "sent Q rc R ino I opens O inuse U size S close C" (Q the
// worker records the create took, O the messages 1 sent meanwhile, U the
// record's in-use mark, S the file's size).
int createHook(const char *name, long mode, long flags, long uid, char *out, int outLen)
{
  kovaVfsData_t *v = kxHookFirstMount();
  if (v == nullptr)
    return ENOENT;
  if (uid < 0 || uid > 0xFFFFFFFFl)
    return EINVAL;
  HookCred hc = {};
  hc.cred.uid = static_cast<uint32_t>(uid);
  hc.cred.gid = static_cast<uint32_t>(uid);
  MailboxState *st = mailboxState();
  const int32_t taken = st != nullptr ? st->allocSuccesses[MBKernelWorker] : 0;
  const uint32_t opens = kOpenStats.daemonOpens;
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  BRIXVInfo *vinfoP = nullptr;
  int ino = -1;
  int rc = kovaCreate(v, v->gnRootP, &ino, 0xFFFFFFFFu, static_cast<int>(flags), nullptr, name,
                      static_cast<int>(mode), 0, &hc.cred, &osNodeP, &nodeP, &vinfoP);
  kxHookPutSigned(out, outLen, "sent ", st != nullptr ? st->allocSuccesses[MBKernelWorker] - taken : -1);
  kxHookPutSigned(out, outLen, " rc ", rc);
  kxHookPutSigned(out, outLen, " ino ", ino);
  kxHookPutSigned(out, outLen, " opens ", static_cast<int32_t>(kOpenStats.daemonOpens - opens));
  kxHookPutSigned(out, outLen, " inuse ", vinfoP != nullptr ? vinfoP->viInUse : -1);
  if (nodeP != nullptr)
  {
    cxiVattr_t va = {};
    int grc = kovaGetattr(v, nodeP, &va, 0);
    kxHookPutSigned(out, outLen, " size ", grc == 0 ? static_cast<int32_t>(va.va_size[0]) : -grc);
  }
  if (vinfoP != nullptr)
    kxHookPutSigned(out, outLen, " close ", kovaClose(v, nodeP, static_cast<int>(flags), vinfoP, 1));
  if (nodeP != nullptr)
    (void)kovaRele(v, nodeP, osNodeP, nullptr);
  return 0;
}

// kovaLookup of name in the root as if the root belonged to fileset
// filesetId (a copy of the root's node carries it; the root's own node is
// left alone): "rc R fetches F made M" (the fetches sent meanwhile and the
// objects the module built or had the daemon make), the found node
// released again.
int lookupInHook(const char *name, long filesetId, char *out, int outLen)
{
  kovaVfsData_t *v = kxHookFirstMount();
  if (v == nullptr)
    return ENOENT;
  alignas(kovaNode_t) unsigned char copy[sizeof(kovaNode_t)];
  __builtin_memcpy(copy, static_cast<const void *>(v->gnRootP), sizeof copy);
  auto *dirP = reinterpret_cast<kovaNode_t *>(copy);
  dirP->fileId.filesetId = static_cast<int32_t>(filesetId);
  const uint32_t fetches = kShHashStats.sent[kShHashStatIndex(MB_HASH_FETCH)];
  const uint32_t made = kShHashStats.sent[kShHashStatIndex(MB_HASH_LOOKUP)] + kShHashStats.builtFromFree;
  ext_cred_t cred = {};
  void *osNodeP = nullptr, *nodeP = nullptr;
  int ino = -1;
  int rc = kovaLookup(v, nullptr, dirP, nullptr, name, nullptr, &cred, &osNodeP, &nodeP, &ino, nullptr, nullptr);
  kxHookPutSigned(out, outLen, "rc ", rc);
  kxHookPutSigned(out, outLen, " fetches ",
                  static_cast<long>(kShHashStats.sent[kShHashStatIndex(MB_HASH_FETCH)] - fetches));
  kxHookPutSigned(
      out, outLen, " made ",
      static_cast<long>(kShHashStats.sent[kShHashStatIndex(MB_HASH_LOOKUP)] + kShHashStats.builtFromFree - made));
  if (rc == 0 && nodeP != nullptr)
    (void)kovaRele(v, static_cast<kovaNode_t *>(nodeP), osNodeP, nullptr);
  return 0;
}

}  // namespace

// ns lookupin NAME FILESET: kovaLookup as lookupInHook says.
// ns create NAME MODE FLAGS UID: kovaCreate as createHook says.
// ns mkdir|mknod NAME MODE NGROUPS, ns symlink NAME TARGETLEN NGROUPS (a
// target of that many 't'): "before P sent Q rc R ino I nlink N mode M
// same S parent P" (P the parent's link count, Q the worker records
// taken), the new node released again.  ns rmdir|remove|link NAME INO
// NGROUPS, ns rename FROM/TO INO NGROUPS (no file named TO), ns renamesame
// FROM/TO INO NGROUPS (TO another link of the same file): the entry on
// the node of that inode.
int kxNsTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  const bool mkdir = argc == 5 && kxHookIs(argv[1], "mkdir");
  const bool mknod = argc == 5 && kxHookIs(argv[1], "mknod");
  const bool symlink = argc == 5 && kxHookIs(argv[1], "symlink");
  if (argc == 5 && (kxHookIs(argv[1], "rmdir") || kxHookIs(argv[1], "remove") || kxHookIs(argv[1], "link") ||
                    kxHookIs(argv[1], "rename") || kxHookIs(argv[1], "renamesame")))
    return existingHook(argv[1], argv[2], kxHookNum(argv[3]), kxHookNum(argv[4]), out, outLen);
  if (argc == 4 && kxHookIs(argv[1], "lookupin"))
    return lookupInHook(argv[2], kxHookNum(argv[3]), out, outLen);
  if (argc == 6 && kxHookIs(argv[1], "create"))
    return createHook(argv[2], kxHookNum(argv[3]), kxHookNum(argv[4]), kxHookNum(argv[5]), out, outLen);
  if (!mkdir && !mknod && !symlink)
    return kxHookNoMatch;
  const long arg = kxHookNum(argv[3]);
  long ngroups = kxHookNum(argv[4]);
  if (ngroups < 0 || ngroups > kMaxHookGroups || (symlink && (arg < 0 || arg > kMaxHookLinkTarget)))
    return EINVAL;
  kovaVfsData_t *v = kxHookFirstMount();
  if (v == nullptr)
    return ENOENT;
  HookCred hc = {};
  hc.cred.ngroups = static_cast<uint16_t>(ngroups);
  for (long i = 0; i < ngroups; i++)
    hc.cred.groups[i] = static_cast<uint32_t>(1000 + i);
  static char target[kMaxHookLinkTarget + 1];
  if (symlink)
  {
    __builtin_memset(target, 't', static_cast<unsigned long>(arg));
    target[arg] = '\0';
  }
  putNlink(out, outLen, "before ", v, v->gnRootP);
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  int ino = 0;
  MailboxState *st = mailboxState();
  const int32_t taken = st != nullptr ? st->allocSuccesses[MBKernelWorker] : 0;
  int rc;
  if (mkdir)
    rc = kovaMkdir(v, v->gnRootP, nullptr, argv[2], static_cast<int>(arg), 0, &hc.cred, &osNodeP, &nodeP, &ino);
  else if (mknod)
    rc = kovaMknod(v, v->gnRootP, &ino, nullptr, argv[2], static_cast<int>(arg), 0, 0, 0, &hc.cred, &osNodeP,
                   &nodeP);
  else
    rc = kovaSymlink(v, v->gnRootP, nullptr, argv[2], target, &hc.cred, &osNodeP, &nodeP, &ino);
  kxHookPutSigned(out, outLen, " sent ", st != nullptr ? st->allocSuccesses[MBKernelWorker] - taken : -1);
  kxHookPutSigned(out, outLen, " rc ", rc);
  kxHookPutSigned(out, outLen, " ino ", ino);
  if (rc == 0 && nodeP != nullptr)
  {
    cxiVattr_t va = {};
    int grc = kovaGetattr(v, nodeP, &va, 0);
    kxHookPutSigned(out, outLen, " nlink ", grc == 0 ? va.va_nlink : -grc);
    kxHookPut(out, outLen, " mode ", va.va_mode, true);
    kxHookPutSigned(out, outLen, " same ", osNodeP == nodeP ? 1 : 0);
    (void)kovaRele(v, nodeP, osNodeP, nullptr);
  }
  putNlink(out, outLen, " parent ", v, v->gnRootP);
  return 0;
}

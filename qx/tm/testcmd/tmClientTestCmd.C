// Test-build commands of the token client (debug command "test"): a file
// system of test files whose inodes are locked through the lock manager,
// so that tokens are acquired and revoked between daemons.  Compiled only
// into builds with test hooks.
//
//   test tmfiles SERVERS    the file system "tmtest" with its token domain
//                           (servers separated by commas)
//   test tmlock INO MODE    a thread locks the inode (and keeps the lock)
//   test tmunlock INO       that thread lets the lock go
//   test tmshow INO         the lock's and the token's state
//   test tmhold FIRST N     the inodes FIRST.. keep an ro token and a hold
//   test tmrevperf FIRST N  times xw locks of those inodes, each of which
//                           revokes the token another node holds
//   test tmbrlock INO MODE START END
//                           a thread takes a byte-range lock (ro, xw, sx)
//                           on the file's bytes START..END and keeps it
//   test tmbrunlock INO       that thread lets its byte-range locks go
//   test tmbrshow INO         the ranges of the file's byte-range token held
//                           here and the byte-range locks
//   test tmbracq INO MODE START END DSTART DEND
//                           a thread acquires the file's byte-range token
//                           (ro, xw) on START..END, asking for DSTART..DEND
//                           (DEND "inf": to the end), without a lock, and
//                           keeps its hold on the file until tmbrunlock
//   test tmbrhold INO N     N ranges of 4096 bytes, 8192 apart, of the
//                           file's byte-range token in ro, kept cached
//   test tmstats            the file system's token domain counters
//   test tmmnode INO MODE FLAGS
//                           one attempt to become the file's metanode
//                           (MNodeToken::tryToBecomeMnode, MODE ww or xw)
//   test tmmnshow INO       the file's metanode state and dump line
//   test tmphase ...        one phase of token recovery, tmsrvshow INO the
//                           server's holders of a test file (see
//                           tmRecoveryTestCmd.C)
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/BR/OpenFileBRT.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/tmStripeGroupSeam.h"
#include "qx/tm/token/BRTree.h"

int tmTestNodeList(const char *text, NodeAddr (*resolveP)(const char *), NodeAddr *listP, int max);

namespace {

const MutexName ClientTestMutexName = 90;     // "Test mutex"
const CondvarName ClientTestCondName = 64;    // "test condvar"
const ThreadName ClientTestThreadName = 113;  // "Test thread"
const int WaitTmLock = 0x2005;
const DiskUID fileUid = {{0x0100007Fu, 0x454C4946u}};
const int MAX_HELD = 16;
// The test files' block size: byte-range tokens are asked for in whole
// blocks.
const int64_t TEST_BLOCK_SIZE = 4096;

// A file as the lock manager expects one, laid out as the file-system
// layer registers the lock objects of cached files, with its byte-range
// locks.
struct TmTestFile : OpenFile
{
  BRL brl;
  TmTestFile() : OpenFile(47), brl(this) {}  // "InodeCacheObj"
};

class TmTestTable : public SharedHashTab
{
 public:
  TmTestTable() : SharedHashTab(objClassFile, 1, 64, 16, 0) {}
  [[nodiscard]] Errno fetch(CacheObj *cP, int otype, int, int, void *, int) override
  {
    if (cP->mutex.kAcquire() != E_OK)
      return E_PANIC;
    cP->lkObjP(otype)->obj_status = LkObj::valid;
    cP->mutex.release();
    return E_OK;
  }
  CacheObj *new_entry() override
  {
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(TmTestFile), mdShort, muGeneral, nullptr, "test file");
    return p == nullptr ? nullptr : new (p) TmTestFile();
  }
  void delete_entry(CacheObj *cP) override
  {
    static_cast<TmTestFile *>(cP)->~TmTestFile();
    shSeg()->unpinnedMallocPool.shFree(cP, muGeneral);
  }
};

enum HeldState
{
  hsFree = 0,
  hsWaiting = 1,
  hsLocked = 2,
  hsFailed = 3,
};

struct Held
{
  int state = hsFree;
  uint32_t ino = 0;
  int mode = lm_nl;
  Errno rc = E_OK;
  bool letGo = false;
  bool byteRange = false;  // a byte-range lock over `range`
  ByteRange range{0, 0};
  bool tokenOnly = false;  // an acquire of the range token, asking `desired`
  ByteRange desired{0, 0};
  ByteRange granted{0, 0};
};

struct TmFiles
{
  ThMutex mutex{ClientTestMutexName};
  ThCond cond{&mutex, ClientTestCondName};
  StripeGroup *sgP = nullptr;
  TmTestTable *tableP = nullptr;
  Held held[MAX_HELD];
};
TmFiles *files = nullptr;

ObjKey keyOf(uint32_t ino)
{
  return ObjKey{{fileUid.word[0], fileUid.word[1], ino, 0}};
}

int modeByName(const char *name)
{
  for (int m = 0; m < 64; m++)
    if (lockmode_names[m] != nullptr && strcmp(lockmode_names[m], name) == 0)
      return m;
  return -1;
}

void brLockHolder(void *argP)
{
  Held *h = static_cast<Held *>(argP);
  CacheObj *cP = nullptr;
  Errno err = files->tableP->lookupAndHold(&cP, keyOf(h->ino), files->sgP, LO_CREAT);
  BRL *brlP = nullptr;
  BRLock *lockP = nullptr;
  if (err == E_OK)
  {
    brlP = &static_cast<TmTestFile *>(cP)->brl;
    brlP->InitBRL(cP, files->sgP->tokenDomainP.get());
    static_cast<TmTestFile *>(cP)->inodeLk.obj_status = LkObj::valid;
    if (h->tokenOnly)
    {
      int got = 0;
      err = cP->brObjP(objTypeBR)->crtAcquire(cP, h->mode, &got, 0, h->range, h->desired, &h->granted, nullptr, 0,
                                              nullptr);
      cP->mutex.release();
    }
    else
    {
      cP->mutex.release();
      err = brlP->brLock(h->range, h->mode, &lockP, 0, 0, nullptr);
    }
  }
  files->mutex.acquire();
  h->rc = err;
  h->state = err == E_OK ? hsLocked : hsFailed;
  files->cond.broadcast(E_OK);
  while (err == E_OK && !h->letGo)
    (void)files->cond.wait(WaitTmLock, "test lock held");
  files->mutex.release();
  if (cP == nullptr)
    return;
  if (err == E_OK && !h->tokenOnly)
    brlP->brUnlock(h->range, h->mode, lockP);
  if (cP->mutex.kAcquire() == E_OK)
    cP->cacheObjReleM();
  files->mutex.acquire();
  h->state = hsFree;
  files->cond.broadcast(E_OK);
  files->mutex.release();
}

void lockHolder(void *argP)
{
  Held *h = static_cast<Held *>(argP);
  CacheObj *cP = nullptr;
  Errno err = files->tableP->lookupAndHold(&cP, keyOf(h->ino), files->sgP, LO_CREAT);
  if (err == E_OK)
  {
    LkObj *loP = cP->lkObjP(objTypeInode);
    loP->obj_status = LkObj::valid;
    int got = lm_nl;
    err = loP->change_lock_pelix_m(cP, lm_nl, h->mode, &got, 0, 0);
    cP->mutex.release();
  }
  files->mutex.acquire();
  h->rc = err;
  h->state = err == E_OK ? hsLocked : hsFailed;
  files->cond.broadcast(E_OK);
  while (err == E_OK && !h->letGo)
    (void)files->cond.wait(WaitTmLock, "test lock held");
  files->mutex.release();
  if (cP == nullptr)
    return;
  if (err == E_OK)
    cP->lkObjP(objTypeInode)->unlock_pelix(cP, h->mode);
  if (cP->mutex.kAcquire() == E_OK)
    cP->cacheObjReleM();
  files->mutex.acquire();
  h->state = hsFree;
  files->cond.broadcast(E_OK);
  files->mutex.release();
}

Errno (*realUseStripeGroupP)(const DiskUID &uid) = nullptr;

int setUp(const char *rest, NodeAddr (*resolveP)(const char *))
{
  // The servers of the test files' domain: names separated by commas.
  char names[257] = "";
  NodeAddr list[8];
  int nServers = sscanf(rest, "%256s", names) == 1 ? tmTestNodeList(names, resolveP, list, 8) : -1;
  if (nServers <= 0)
    return -1;
  if (files != nullptr)
  {
    dprintf("tmfiles: ready\n");
    return 0;
  }
  ClusterConfiguration *cc = myClusterCfg();
  Errno err = E_OK;
  // The file-system layer's table of files creates none yet: the test
  // files take its place, and its revoke tables' place.
  if (SharedHashTab::tableOf(objClassFile) != nullptr)
    SharedHashTab::tableOf(objClassFile)->withdraw();
  else
  {
    alignas(TmTestFile) static char probe[sizeof(TmTestFile)];
    auto *tP = reinterpret_cast<TmTestFile *>(probe);
    auto offset = [](const void *member) {
      return static_cast<int>(static_cast<const char *>(member) - probe);
    };
    err = SharedHashTab::registerObjType(objClassFile, objTypeInode, offset(&tP->inodeLk), 0);
    if (err == E_OK)
      err = SharedHashTab::registerObjType(objClassFile, objTypeBR, offset(&tP->brLk), 1);
    if (err == E_OK)
      err = SharedHashTab::registerObjType(objClassFile, objTypeFcntl, offset(&tP->fcntlLk), 1);
    if (err == E_OK)
      err = SharedHashTab::registerObjType(objClassFile, objTypeMnode, offset(&tP->mnodeLk), 0);
    SharedHashTab::registerCallbacks(objTypeMnode, nullptr, MNodeToken::token_revoke);
  }
  auto *sgP = err == E_OK ? new StripeGroup("tmtest", cc, &err) : nullptr;
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(TmTestTable), mdPermanent, muGeneral, nullptr, "test table");
  TokenClass *tcP = err == E_OK ? AddNewDomainUid(nullptr, fileUid, cc, nServers, list) : nullptr;
  if (err != E_OK || sgP == nullptr || p == nullptr || tcP == nullptr)
  {
    dprintf("tmfiles: failed, rc %d\n", err);
    return 0;
  }
  SharedHashTab::registerCallbacks(objTypeInode, LkObj::change_token, nullptr);
  openFileBRT.brlOf = [](CacheObj *cP) { return &static_cast<TmTestFile *>(cP)->brl; };
  openFileBRT.dataBytesPerFileBlock = [](CacheObj *cP) {
    return static_cast<TmTestFile *>(cP)->inodeLk.obj_status == LkObj::valid ? TEST_BLOCK_SIZE : int64_t{-1};
  };
  // A test file is a lock-manager object with no inode and no block map:
  // taking its range token is all there is, where a file system's file
  // also fetches the granted range's block addresses from its metanode.
  openFileBRT.acquireBRT = [](CacheObj *cP, ByteRange required, ByteRange desired, int mode) {
    ByteRange granted = required;
    return static_cast<TmTestFile *>(cP)->brl.AcquireBRToken(required, desired, &granted, mode, 0, nullptr);
  };
  // The test file system is in no stripe group table: the holdings that
  // token recovery tells again are taken for it as for a mounted one.
  realUseStripeGroupP = tmUseStripeGroupP;
  tmUseStripeGroupP = [](const DiskUID &uid) -> Errno {
    if (uid.word[0] == fileUid.word[0] && uid.word[1] == fileUid.word[1])
      return E_OK;
    return realUseStripeGroupP != nullptr ? realUseStripeGroupP(uid) : 19;  // ENODEV
  };
  sgP->useCount = 1;
  // A file system's token domain carries its uid, as the keys of its files.
  sgP->sgUid = fileUid;
  sgP->tokenDomainP = tcP;
  tcP->sgP = sgP;
  files = new TmFiles;
  files->sgP = sgP;
  files->tableP = new (p) TmTestTable();
  dprintf("tmfiles: ready\n");
  return 0;
}

const char *mnodeStatusName(int status)
{
  switch (status)
  {
    case MN_NOT: return "NOT_MN";
    case MN_BECOMING: return "BECOMING_MN";
    case MN_ACTIVE: return "ACTIVE_MN";
    default: return "???";
  }
}

// The test file of the metanode commands, with the object mutex held, or
// null.  The first use takes a hold that stays, so the file and its
// metanode token stay cached; the test files have no disks, so each is
// set up as a file whose inode is read and whose takeover was under way
// with its queued updates applied: the real takeover then completes
// without reading a disk.
TmTestFile *mnodeFile(uint32_t ino, bool *keptP)
{
  CacheObj *cP = nullptr;
  if (files->tableP->lookupAndHold(&cP, keyOf(ino), files->sgP, LO_CREAT) != E_OK)
    return nullptr;
  auto *ofP = static_cast<TmTestFile *>(cP);
  *keptP = ofP->cached == 0;
  if (*keptP)
  {
    ofP->cached = 1;
    ofP->metadata.inode.hdrComplete = civHeader;
    ofP->metadata.indirectUpdateMergeWasInProgress = 1;
  }
  return ofP;
}

void showMnode(const char *what, uint32_t ino, TmTestFile *ofP, Errno rc)
{
  StripeGroup *sgP = files->sgP;
  MNodeToken &mn = ofP->mnodeLk;
  NodeAddr a = mn.currMnodeAddr(sgP);
  char addrText[64] = "unknown";
  if (a.value() != MN_NODE_UNKNOWN)
    (void)a.tostring(addrText);
  char line[256];
  (void)mn.xcdb(sgP, line, sizeof line);
  dprintf("%s: ino %u rc %d status %s token %s addr %s revokeNext %d fromReply %d\n%s: ino %u dump%s", what, ino, rc,
          mnodeStatusName(mn.getMetanodeStatus(sgP)), lockmode_tostring(mn.eff_token_mode), addrText,
          mn.revokeOnNextTry, mn.addrFromTokenReply, what, ino, line);
}

}  // namespace

int tmLkTestCommand(const char *rest);
int tmRecoveryTestCommand(const char *rest, NodeAddr (*resolveP)(const char *));

TokenClass *tmTestFilesDomain()
{
  return files != nullptr ? files->sgP->tokenDomainP.get() : nullptr;
}

uint32_t tmTestFilesUidWord(int i)
{
  return fileUid.word[i];
}

namespace {

// A free slot for a holder thread, set to `want` and marked waiting, or
// null.
Held *takeHeldSlot(const Held &want)
{
  files->mutex.acquire();
  Held *h = nullptr;
  for (Held &x : files->held)
    if (x.state == hsFree)
    {
      h = &x;
      *h = want;
      h->state = hsWaiting;
      break;
    }
  files->mutex.release();
  return h;
}

// Lets the holder threads of the inode go (byte-range or inode locks):
// their count.
int letGo(uint32_t ino, bool byteRange)
{
  files->mutex.acquire();
  int n = 0;
  for (Held &x : files->held)
    if (x.state != hsFree && x.ino == ino && x.byteRange == byteRange)
    {
      x.letGo = true;
      n++;
    }
  files->cond.broadcast(E_OK);
  files->mutex.release();
  return n;
}

int lockCommand(const char *rest, NodeAddr (*)(const char *))
{
  unsigned ino = 0;
  char modeName[16] = "";
  if (sscanf(rest, "tmlock %u %15s", &ino, modeName) != 2)
    return -1;
  int mode = modeByName(modeName);
  if (mode <= 0)
    return -1;
  Held want;
  want.ino = ino;
  want.mode = mode;
  Held *h = takeHeldSlot(want);
  if (h == nullptr || newThread(ClientTestThreadName, lockHolder, h) == nullptr)
  {
    dprintf("tmlock: ino %u not started\n", ino);
    if (h != nullptr)
      h->state = hsFree;
    return 0;
  }
  dprintf("tmlock: ino %u %s started\n", ino, modeName);
  return 0;
}

// A byte-range lock (tmbrlock), or an acquire of the range token alone
// (tmbracq, tokenOnly).
int brLockCommand(const char *rest, bool tokenOnly)
{
  unsigned ino = 0;
  char modeName[16] = "";
  unsigned long long brStart = 0, brEnd = 0, desStart = 0;
  char desEnd[24] = "";
  if (tokenOnly ? sscanf(rest, "tmbracq %u %15s %llu %llu %llu %23s", &ino, modeName, &brStart, &brEnd, &desStart,
                         desEnd) != 6
                : sscanf(rest, "tmbrlock %u %15s %llu %llu", &ino, modeName, &brStart, &brEnd) != 4)
    return -1;
  const char *what = tokenOnly ? "tmbracq" : "tmbrlock";
  int mode = strcmp(modeName, "ro") == 0 ? BRLock::ro : strcmp(modeName, "xw") == 0 ? BRLock::xw
           : strcmp(modeName, "sx") == 0 && !tokenOnly ? BRLock::sx : -1;
  ByteRange desired{0, 0};
  if (tokenOnly)
  {
    char *endP = nullptr;
    desired = ByteRange{desStart, strcmp(desEnd, "inf") == 0 ? BR_INF : strtoull(desEnd, &endP, 10)};
    if (endP != nullptr && *endP != '\0')
      return -1;
    if (desired.end < desired.start || desired.start > brStart || desired.end < brEnd)
      return -1;
  }
  if (mode < 0 || brEnd < brStart)
    return -1;
  Held want;
  want.ino = ino;
  want.mode = mode;
  want.byteRange = true;
  want.range = ByteRange{brStart, brEnd};
  want.tokenOnly = tokenOnly;
  want.desired = desired;
  Held *h = takeHeldSlot(want);
  if (h == nullptr || newThread(ClientTestThreadName, brLockHolder, h) == nullptr)
  {
    dprintf("%s: ino %u not started\n", what, ino);
    if (h != nullptr)
      h->state = hsFree;
    return 0;
  }
  dprintf("%s: ino %u %s started\n", what, ino, modeName);
  return 0;
}

int brLockOnlyCommand(const char *rest, NodeAddr (*)(const char *))
{
  return brLockCommand(rest, false);
}

int brAcquireCommand(const char *rest, NodeAddr (*)(const char *))
{
  return brLockCommand(rest, true);
}

// One attempt to become the metanode (tmmnode), or the metanode state
// alone (tmmnshow).
int mnodeCommand(const char *rest, NodeAddr (*)(const char *))
{
  unsigned ino = 0;
  char modeName[16] = "";
  int mnFlags = 0;
  if (!(sscanf(rest, "tmmnode %u %15s %i", &ino, modeName, &mnFlags) == 3 || sscanf(rest, "tmmnshow %u", &ino) == 1))
    return -1;
  bool attempt = strncmp(rest, "tmmnode ", 8) == 0;
  int mode = modeByName(modeName);
  if (attempt && mode != lm_ww && mode != lm_xw)
    return -1;
  bool kept = false;
  TmTestFile *ofP = mnodeFile(ino, &kept);
  if (ofP == nullptr)
  {
    dprintf("%s: ino %u not found\n", attempt ? "tmmnode" : "tmmnshow", ino);
    return 0;
  }
  Errno rc = E_OK;
  if (attempt)
  {
    ofP->mutex.release();
    rc = ofP->mnodeLk.tryToBecomeMnode(ofP, mode, mnFlags);
    ofP->mutex.acquire();
  }
  showMnode(attempt ? "tmmnode" : "tmmnshow", ino, ofP, rc);
  if (kept)
    ofP->mutex.release();
  else
    ofP->cacheObjReleM();
  return 0;
}

int statsCommand(const char *rest, NodeAddr (*)(const char *))
{
  if (strcmp(rest, "tmstats") != 0)
    return -1;
  dprintf("tmstats:\n");
  files->sgP->tokenDomainP.get()->dump();
  dprintf("tmstats: end\n");
  return 0;
}

int brUnlockCommand(const char *rest, NodeAddr (*)(const char *))
{
  unsigned ino = 0;
  if (sscanf(rest, "tmbrunlock %u", &ino) != 1)
    return -1;
  int n = letGo(ino, true);
  dprintf("tmbrunlock: ino %u %d locks let go\n", ino, n);
  return 0;
}

int unlockCommand(const char *rest, NodeAddr (*)(const char *))
{
  unsigned ino = 0;
  if (sscanf(rest, "tmunlock %u", &ino) != 1)
    return -1;
  int n = letGo(ino, false);
  dprintf("tmunlock: ino %u %d locks let go\n", ino, n);
  return 0;
}

// The byte-range locks and token acquires of the inode's holder threads.
int brLocksText(uint32_t ino, char *locks, size_t size)
{
  int at = 0;
  files->mutex.acquire();
  for (const Held &x : files->held)
    if (x.state != hsFree && x.ino == ino && x.byteRange && at < 400)
    {
      // An acquire of the token alone shows what it was granted.
      std::string state = x.state == hsWaiting ? "waiting" : x.state != hsLocked ? "failed:" + std::to_string(x.rc)
                        : !x.tokenOnly ? "locked"
                        : "granted:" + std::to_string(x.granted.start) + "-" +
                            (x.granted.end == BR_INF ? std::string("inf") : std::to_string(x.granted.end));
      at += snprintf(locks + at, size - static_cast<size_t>(at), " %s%s:%llu-%llu:%s", x.tokenOnly ? "token " : "",
                     BRLock::lockModeToString(x.mode), static_cast<unsigned long long>(x.range.start),
                     static_cast<unsigned long long>(x.range.end), state.c_str());
    }
  files->mutex.release();
  return at;
}

int brShowCommand(const char *rest, NodeAddr (*)(const char *))
{
  unsigned ino = 0;
  if (sscanf(rest, "tmbrshow %u", &ino) != 1)
    return -1;
  char locks[512] = "";
  int at = brLocksText(ino, locks, sizeof locks);
  CacheObj *cP = nullptr;
  if (files->tableP->lookupAndHold(&cP, keyOf(ino), files->sgP, LO_CREAT) != E_OK)
  {
    dprintf("tmbrshow: ino %u not found\n", ino);
    return 0;
  }
  char ranges[512] = "";
  int rat = 0;
  BrObj *brP = cP->brObjP(objTypeBR);
  BRTree *tP = brP->treeP.get();
  int16_t me = files->sgP->tokenDomainP.get()->getnodeid();
  if (tP != nullptr && tP->root() != tP->nil())
    for (BRTreeNode *nP = tP->btMinimum(tP->root()); nP != nullptr && nP != tP->nil() && rat < 400;
         nP = tP->btSuccessor(nP))
    {
      unsigned long long e = nP->btnEnd;
      rat += snprintf(ranges + rat, sizeof ranges - static_cast<size_t>(rat), " %llu-%s%s:%s",
                      static_cast<unsigned long long>(nP->btnStart), e == BR_INF ? "" : std::to_string(e).c_str(),
                      e == BR_INF ? "inf" : "", BRLock::lockModeToString(nP->btnGetMode(me)));
    }
  dprintf("tmbrshow: ino %u ranges%s locks%s\n", ino, rat > 0 ? ranges : " none", at > 0 ? locks : " none");
  cP->cacheObjReleM();
  return 0;
}

// The first inode and the count of a command over a run of inodes: false
// when they are not there or the count is 0 or over 100000.
bool inodeRun(const char *rest, const char *format, unsigned *inoP, unsigned *nP)
{
  return sscanf(rest, format, inoP, nP) == 2 && *nP > 0 && *nP <= 100000;
}

int holdCommand(const char *rest, NodeAddr (*)(const char *))
{
  unsigned ino = 0, n = 0;
  if (!inodeRun(rest, "tmhold %u %u", &ino, &n))
    return -1;
  unsigned held = 0;
  for (unsigned i = 0; i < n; i++)
  {
    CacheObj *cP = nullptr;
    if (files->tableP->lookupAndHold(&cP, keyOf(ino + i), files->sgP, LO_CREAT) != E_OK)
      break;
    LkObj *loP = cP->lkObjP(objTypeInode);
    loP->obj_status = LkObj::valid;
    int got = lm_nl;
    if (loP->lock_pelix_m(cP, lm_ro, &got, 0, 0) == E_OK)
    {
      // The lock goes, the hold (and with it the token) stays.
      loP->unlock_pelix_m(cP, lm_ro);
      held++;
    }
    cP->mutex.release();
  }
  dprintf("tmhold: %u of %u held\n", held, n);
  return 0;
}

int brHoldCommand(const char *rest, NodeAddr (*)(const char *))
{
  unsigned ino = 0, n = 0;
  if (!inodeRun(rest, "tmbrhold %u %u", &ino, &n))
    return -1;
  CacheObj *cP = nullptr;
  unsigned got = 0;
  Errno err = files->tableP->lookupAndHold(&cP, keyOf(ino), files->sgP, LO_CREAT);
  if (err == E_OK)
  {
    static_cast<TmTestFile *>(cP)->brl.InitBRL(cP, files->sgP->tokenDomainP.get());
    static_cast<TmTestFile *>(cP)->inodeLk.obj_status = LkObj::valid;
    for (unsigned i = 0; i < n && err == E_OK; i++)
    {
      ByteRange r{static_cast<uint64_t>(i) * 8192, static_cast<uint64_t>(i) * 8192 + 4095};
      ByteRange granted = r;
      int mode = br_nl;
      err = cP->brObjP(objTypeBR)->crtAcquire(cP, br_ro, &mode, 0, r, r, &granted, nullptr, 0, nullptr);
      got += err == E_OK ? 1 : 0;
    }
    // The hold stays, and with it the ranges.
    cP->mutex.release();
  }
  dprintf("tmbrhold: ino %u %u of %u ranges rc %d\n", ino, got, n, err);
  return 0;
}

int revokePerfCommand(const char *rest, NodeAddr (*)(const char *))
{
  unsigned ino = 0, n = 0;
  if (!inodeRun(rest, "tmrevperf %u %u", &ino, &n))
    return -1;
  double secs = 0;
  unsigned done = 0;
  Errno err = E_OK;
  for (unsigned i = 0; i < n && err == E_OK; i++)
  {
    CacheObj *cP = nullptr;
    err = files->tableP->lookupAndHold(&cP, keyOf(ino + i), files->sgP, LO_CREAT);
    if (err != E_OK)
      break;
    LkObj *loP = cP->lkObjP(objTypeInode);
    loP->obj_status = LkObj::valid;
    int got = lm_nl;
    HiResTime start = HiResTime::now();
    err = loP->lock_pelix_m(cP, lm_xw, &got, 0, 0);
    secs += static_cast<double>(HiResTime::now() - start);
    if (err == E_OK)
    {
      loP->unlock_pelix_m(cP, lm_xw);
      done++;
    }
    cP->cacheObjReleM();
  }
  if (done != n)
    dprintf("tmrevperf failed: %u of %u, rc %d\n", done, n, err);
  else
    dprintf("tmrevperf: %u conflicting acquires in %.6f sec\n", done, secs);
  return 0;
}

int showCommand(const char *rest, NodeAddr (*)(const char *))
{
  unsigned ino = 0;
  if (sscanf(rest, "tmshow %u", &ino) != 1)
    return -1;
  char locks[256] = "";
  int at = 0;
  files->mutex.acquire();
  for (const Held &x : files->held)
    if (x.state != hsFree && x.ino == ino && !x.byteRange)
      at += snprintf(locks + at, sizeof locks - static_cast<size_t>(at), " %s:%s", lockmode_tostring(x.mode),
                     x.state == hsWaiting ? "waiting" : x.state == hsLocked ? "locked" : "failed");
  files->mutex.release();
  CacheObj *cP = nullptr;
  if (files->tableP->lookupAndHold(&cP, keyOf(ino), files->sgP, LO_CREAT) != E_OK)
  {
    dprintf("tmshow: ino %u not found\n", ino);
    return 0;
  }
  LkObj *loP = cP->lkObjP(objTypeInode);
  dprintf("tmshow: ino %u token %s eff %s vfs %s state %d revoke %s locks%s\n", ino,
          lockmode_tostring(loP->token.mode), lockmode_tostring(loP->eff_token_mode),
          lockmode_tostring(loP->vfs_token_mode), loP->token.state,
          loP->revokeReq != 0 ? "waiting" : (loP->lock_flags & lfRevokePending) ? "pending" : "none",
          at > 0 ? locks : " none");
  cP->cacheObjReleM();
  return 0;
}

int lkCommand(const char *rest, NodeAddr (*)(const char *))
{
  return tmLkTestCommand(rest);
}

int filesCommand(const char *rest, NodeAddr (*resolveP)(const char *))
{
  return setUp(rest + 8, resolveP);
}

// The sub-commands, by the text they begin with (none begins another's).
struct SubCommand
{
  const char *prefix;
  bool needsFiles;  // only once "tmfiles" set the test files up
  int (*run)(const char *rest, NodeAddr (*resolveP)(const char *));
};
const SubCommand subCommands[] = {
  {"tmlk", false, lkCommand},
  {"tmfiles ", false, filesCommand},
  {"tmphase ", true, tmRecoveryTestCommand},
  {"tmsrvshow ", true, tmRecoveryTestCommand},
  {"tmlock", true, lockCommand},
  {"tmbracq", true, brAcquireCommand},
  {"tmbrlock", true, brLockOnlyCommand},
  {"tmmnode", true, mnodeCommand},
  {"tmmnshow", true, mnodeCommand},
  {"tmstats", true, statsCommand},
  {"tmbrunlock", true, brUnlockCommand},
  {"tmbrshow", true, brShowCommand},
  {"tmunlock", true, unlockCommand},
  {"tmhold", true, holdCommand},
  {"tmbrhold", true, brHoldCommand},
  {"tmrevperf", true, revokePerfCommand},
  {"tmshow", true, showCommand},
};

}  // namespace

int tmClientTestCommand(const char *rest, NodeAddr (*resolveP)(const char *))
{
  for (const SubCommand &c : subCommands)
    if (strncmp(rest, c.prefix, strlen(c.prefix)) == 0)
      return c.needsFiles && files == nullptr ? -1 : c.run(rest, resolveP);
  return -1;
}

// The SAN file-sharing calls of control command 118 (kxSanCalls.h).
#include "qx/kernext/kxSanCalls.h"

#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kxCallerCred.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/kxMmapService.h"
#include "qx/kernext/kxSanRequests.h"
#include "qx/kernext/nfs.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/pagemgr/pools/MemoryPool.h"

namespace {

// The caller context of every SAN call's kernel operation.
const cxiContext_t SanCallContext = 3;
const int SanPathBytes = 1024;
const Errno E_SAN_NO_DAEMON = 46;
const Errno E_SAN_NAME_TOO_LONG = 86;
const Errno E_SAN_MAP_CUT = 713;  // the map was cut short by the buffer

// A handle as the caller gives it: 32 bytes at a caller address.  Address
// all ones is the invalid handle only with length 0, which no call gives.
template <class H>
Errno importHandle(uint64_t addr, H *hP)
{
  if (addr == 0)
    return E_FAULT;
  if (addr == ~0ull)
    return E_INVAL;
  uint8_t area[SAN_USER_HANDLE_BYTES];
  int rc = cxiCopyIn(reinterpret_cast<const void *>(addr), area, sizeof area);
  if (rc != 0)
    return KovaErrno(rc);
  __builtin_memcpy(hP, area, sizeof(H));
  return E_OK;
}

// The caller's form of a handle: its 16 bytes and 16 zero bytes; the
// invalid handle is 32 zero bytes.
template <class H>
void exportHandle(const H &h, bool invalid, uint8_t (&area)[SAN_USER_HANDLE_BYTES])
{
  __builtin_memset(area, 0, sizeof area);
  if (!invalid)
    __builtin_memcpy(area, &h, sizeof(H));
}

Errno copyOut(const void *src, uint64_t addr, unsigned long len)
{
  int rc = cxiCopyOut(src, reinterpret_cast<void *>(addr), len);
  return rc == 0 ? E_OK : KovaErrno(rc);
}

// Whether a daemon is registered: the segment can outlive a daemon that
// died, until the next one takes it over.
bool daemonRegistered()
{
  return __atomic_load_n(&DaemonPID, __ATOMIC_ACQUIRE) > 0;
}

// A kernel operation without a mount begun, a daemon there to answer.
Errno beginBare(KernelOperation &op)
{
  if (!daemonRegistered() || op.kBegin(nullptr, 0, PudDeclNone, SanCallContext) != E_OK)
    return E_SAN_NO_DAEMON;
  return E_OK;
}

// The daemon must be there: a kernel operation without a mount, ended at
// once.
Errno daemonCheck()
{
  KernelOperation op;
  return beginBare(op);
}

// A request the daemon did not live to answer: as if it had not been
// there.
Errno fromDaemon(Errno err)
{
  return err == E_DAEMON_DEATH ? E_SAN_NO_DAEMON : err;
}

// The file a caller's path names, held while the call runs: its mount
// (with the call's kernel operation begun on it) and its node.
class SanPath
{
 public:
  SanPath() = default;
  ~SanPath()
  {
    if (refP != nullptr)
      cxiPathRel(refP);
    if (bufP != nullptr)
      cxiFreePinned(bufP);
  }
  SanPath(const SanPath &) = delete;
  SanPath &operator=(const SanPath &) = delete;

  Errno lookup(uint64_t pathAddr, KernelOperation &op)
  {
    if (pathAddr == 0)
      return E_NOENT;
    bufP = static_cast<char *>(cxiMallocPinned(SanPathBytes));
    if (bufP == nullptr)
      return E_NOMEM;
    unsigned long copied = 0;
    int rc = cxiCopyInstr(reinterpret_cast<const void *>(pathAddr), bufP, SanPathBytes, &copied);
    if (rc == ENAMETOOLONG || rc == E2BIG)
      return E_SAN_NAME_TOO_LONG;
    if (rc != 0)
      return KovaErrno(rc);
    void *vfsV = nullptr, *nodeV = nullptr;
    rc = cxiPathToVfsP(bufP, &vfsV, &nodeV, &refP);
    if (rc != 0)
      return KovaErrno(rc);
    vfsP = static_cast<kovaVfsData_t *>(vfsV);
    nodeP = static_cast<kovaNode_t *>(nodeV);
    Errno err = op.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, SanCallContext);
    if (err != E_OK)
      return err == E_STALE ? E_BADF : err;
    __builtin_memcpy(&fsId, &vfsP->sgUid, sizeof fsId);
    if (nodeP == nullptr || nodeP->fileId.gen.get() == AnyGeneration)
      return E_BADF;
    return E_OK;
  }

  kovaVfsData_t *vfsP = nullptr;
  kovaNode_t *nodeP = nullptr;
  DiskUID fsId = {};

 private:
  char *bufP = nullptr;
  void *refP = nullptr;
};

sanSGHandle sgHandleOf(const DiskUID &fsId, uint32_t cookie)
{
  sanSGHandle h;
  h.fsId = fsId;
  h.reserved = 0;
  h.volCookie = cookie;
  return h;
}

// 1 (path, file system handle out, file handle out).
Errno sanGetCookies(const uint64_t *a)
{
  Errno err = daemonCheck();
  if (err != E_OK)
    return err;
  if (a[0] != 0 && (a[1] == 0 || a[2] == 0))
    return E_INVAL;
  KernelOperation op;
  SanPath path;
  err = path.lookup(a[0], op);
  if (err != E_OK)
    return err;
  const uint32_t ino = static_cast<uint32_t>(path.nodeP->fileId.inodeNum);
  const uint32_t gen = path.nodeP->fileId.gen.get();
  sanFileHandle probe = {};
  probe.inodeNum = ino;
  probe.genNum = gen;
  uint32_t cookie = 0;
  err = fromDaemon(kPVXSanGetCookies(&op, path.fsId, &cookie, probe));
  if (err != E_OK && err != E_BADF)
    return err;
  // A snapshot's file is no file a SAN client may use either.
  const bool unusable = err == E_BADF || path.nodeP->fileId.snapId != 0;
  uint8_t sgArea[SAN_USER_HANDLE_BYTES], fileArea[SAN_USER_HANDLE_BYTES];
  exportHandle(sgHandleOf(path.fsId, cookie), false, sgArea);
  sanFileHandle fh;
  fh.fsId = path.fsId;
  fh.inodeNum = ino;
  fh.genNum = gen;
  exportHandle(fh, unusable, fileArea);
  err = copyOut(sgArea, a[1], sizeof sgArea);
  if (err != E_OK)
    return err;
  return copyOut(fileArea, a[2], sizeof fileArea);
}

// 3 (not used, first lease out, second lease out).
Errno sanGetMaxLeases(const uint64_t *a)
{
  KernelOperation op;
  if (beginBare(op) != E_OK)
    return E_SAN_NO_DAEMON;
  int32_t first = 0, second = 0;
  Errno err = fromDaemon(kPVXSanGetMaxLeases(&op, &first, &second));
  if (err == E_OK)
    err = copyOut(&first, a[1], sizeof first);
  if (err == E_OK)
    err = copyOut(&second, a[2], sizeof second);
  return err;
}

// 4: the version, or -1.
int sanGetVersion()
{
  KernelOperation op;
  if (beginBare(op) != E_OK)
    return -1;
  int32_t version = -1;
  if (kPVXSanGetVersion(&op, &version) != E_OK)
    return -1;
  return version;
}

// The caller's length word: positive and at most the cap.
Errno copyInLength(uint64_t addr, int32_t *lenP)
{
  if (addr == 0)
    return E_INVAL;
  int rc = cxiCopyIn(reinterpret_cast<const void *>(addr), lenP, sizeof *lenP);
  if (rc != 0)
    return KovaErrno(rc);
  if (*lenP <= 0)
    return E_INVAL;
  return *lenP > SAN_MAX_RESULT_BYTES ? E_NOMEM : E_OK;
}

// 5 (file system handle, result buffer, length word in and out).
Errno sanGetVolByCookie(const uint64_t *a)
{
  Errno err = daemonCheck();
  int32_t len = 0;
  if (err == E_OK)
    err = copyInLength(a[2], &len);
  if (err == E_OK && (a[0] == 0 || a[1] == 0))
    err = E_INVAL;
  sanSGHandle sgh = {};
  if (err == E_OK)
    err = importHandle(a[0], &sgh);
  if (err == E_OK && !sgh.isValid())
    err = E_INVAL;
  kovaVfsData_t *vfsP = nullptr;
  uint64_t uid = 0;
  __builtin_memcpy(&uid, &sgh.fsId, sizeof uid);
  int reason = 0;
  if (err == E_OK && getVfsBySgUid(uid, &vfsP, &reason) != E_OK)
    err = E_STALE;
  KernelOperation op;
  if (err == E_OK && op.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, SanCallContext) != E_OK)
    err = E_STALE;
  if (err != E_OK)
    return err;
  MemoryPool *poolP = kEphemeralPool();
  void *bufP = poolP != nullptr ? poolP->shAlloc(len, mdTemp, muGeneral, &err, "sanVolList") : nullptr;
  if (bufP == nullptr)
    return E_NOMEM;
  int32_t needed = 0;
  err = fromDaemon(kPVXSanGetVolByCookie(&op, sgh, len, bufP, &needed));
  if (err == E_OK || err == E_NOMEM)
  {
    Errno copied = copyOut(&needed, a[2], sizeof needed);
    if (len < needed)
      err = copied == E_OK ? E_NOMEM : copied;
    else if (err == E_OK)
      err = copied == E_OK && needed > 0 ? copyOut(bufP, a[1], static_cast<unsigned long>(needed)) : copied;
  }
  poolP->shFree(bufP, muGeneral);
  return err;
}

// 6 (path, file system handle out).
Errno sanGetVolCookie(const uint64_t *a)
{
  Errno err = daemonCheck();
  if (err != E_OK)
    return err;
  if (a[0] != 0 && a[1] == 0)
    return E_INVAL;
  KernelOperation op;
  SanPath path;
  err = path.lookup(a[0], op);
  uint32_t cookie = 0;
  if (err == E_OK)
    err = fromDaemon(kPVXSanGetVolCookie(&op, path.fsId, &cookie));
  if (err != E_OK)
    return err;
  uint8_t area[SAN_USER_HANDLE_BYTES];
  exportHandle(sgHandleOf(path.fsId, cookie), false, area);
  return copyOut(area, a[1], sizeof area);
}

// 7.
Errno sanInit()
{
  KernelOperation op;
  if (beginBare(op) != E_OK)
    return E_SAN_NO_DAEMON;
  int32_t state = 0;
  return fromDaemon(kPVXSanInit(&op, &state));
}

// The file of calls 2, 8 and 9 and what the call holds of it: the handles
// read, the mount of the file handle's file system with the call's kernel
// operation begun on it, the file's node, its cached NFS open, and the
// open's lock while the daemon is asked.  Each step stops the call at its
// first failure; the destructor gives back what was taken.
class SanFile
{
 public:
  SanFile() = default;
  ~SanFile()
  {
    if (locked)
      vinfoUnlock(vinfoP);
    if (borrowed)
      (void)ReleaseNFS(osNodeP);
    if (osNodeP != nullptr)
      cxiPutOSNode(osNodeP);
  }
  SanFile(const SanFile &) = delete;
  SanFile &operator=(const SanFile &) = delete;

  // The handles: a file handle that cannot be read stays the invalid one,
  // whose file system is found nowhere (9).
  Errno checkHandles(uint64_t sgAddr, uint64_t fileAddr)
  {
    if (sgAddr == 0 || fileAddr == 0)
      return E_INVAL;
    Errno err = importHandle(sgAddr, &sgh);
    if (err != E_OK)
      return err;
    fh.fsId.word[0] = fh.fsId.word[1] = 0;
    fh.inodeNum = fh.genNum = SAN_INVALID_WORD;
    sanFileHandle read = {};
    if (importHandle(fileAddr, &read) == E_OK)
      fh = read;
    return sgh.isValid() ? E_OK : E_INVAL;
  }

  // The file handle's file (san_init_file_structures): a regular file of
  // a live mount.
  Errno lookup()
  {
    uint64_t uid = 0;
    __builtin_memcpy(&uid, &fh.fsId, sizeof uid);
    int reason = 0;
    if (uid == 0 || getVfsBySgUid(uid, &vfsP, &reason) != E_OK)
      return E_BADF;
    Errno err = op.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, SanCallContext);
    if (err != E_OK)
      return err == E_STALE ? E_BADF : err;
    cxiIGetArg_t arg = {};
    arg.inodeNum = fh.inodeNum;
    arg.snapId = 0;
    arg.filesetId = -1;
    int rc = kovaNFSIget(vfsP, &arg, fh.genNum, &osNodeP);
    if (rc != 0)
    {
      osNodeP = nullptr;
      err = KovaErrno(rc);
      return err == E_STALE ? E_BADF : err;
    }
    nodeP = static_cast<kovaNode_t *>(osNodeP);
    return nodeP->nType == kNodeRegularType ? E_OK : E_INVAL;
  }

  // The node's cached open for read and write, the caller's credentials.
  Errno borrowOpen()
  {
    int32_t flags = 3;
    Errno err = GetNFS(osNodeP, &vinfoP, &flags);
    if (err != E_OK)
      return err;
    borrowed = true;
    openFlags = flags;
    return cred.capture();
  }

  // The open made for the cached entry when it has none; a file mapped
  // anywhere is not handed to SAN clients (16); the open must be of the
  // mount's current version (52), and stays locked until the answer.
  Errno openAndLock()
  {
    Errno err = E_OK;
    if (vinfoP->oiP == 0)
      err = openNFS(&op, vfsP, nodeP, vinfoP, openFlags, cred.get(), 1);
    if (err != E_OK)
      return err;
    FileUID id = nodeP->fileId;
    id.snapId = 0;
    id.filesetId = -1;
    if (mmIsFileMapped(&op, id) != 0)
      return E_BUSY;
    vinfoLock(vinfoP);
    locked = true;
    const int32_t slot = vinfoP->openMountIndex;
    if (slot < 0 || slot >= MOUNT_VERSIONS || vinfoP->openMountVersion != vfsP->mountVersion[slot])
      return E_STALE;
    return E_OK;
  }

  KernelOperation op;
  sanSGHandle sgh = {};
  sanFileHandle fh = {};
  CallerCred cred;

 private:
  kovaVfsData_t *vfsP = nullptr;
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  BRIXVInfo *vinfoP = nullptr;
  int32_t openFlags = 0;
  bool borrowed = false;
  bool locked = false;
};

// What the caller finds in its buffer when the file is memory-mapped or
// its open stale: the status at byte 20 and the reason at byte 64, as far
// as the buffer reaches.
const char SanMapRefusedText[] = "File is memory mapped or mount point is stale";
const int32_t SanMapRefusedBytes = 64 + sizeof SanMapRefusedText;
static_assert(sizeof SanMapRefusedText == 46 && SanMapRefusedBytes == 110);

void fillRefusal(uint8_t *bufP, int32_t len, Errno why)
{
  uint8_t rec[142] = {};
  const int32_t status = why;
  __builtin_memcpy(rec + 20, &status, sizeof status);
  __builtin_memcpy(rec + 64, SanMapRefusedText, sizeof SanMapRefusedText);
  __builtin_memset(bufP, 0, static_cast<unsigned long>(len));
  __builtin_memcpy(bufP, rec, static_cast<unsigned long>(len < 142 ? len : 142));
}

// 2 (handles, offset, length, flags, buffer, length word).
Errno sanGetLockedMap(const uint64_t *a)
{
  Errno err = daemonCheck();
  int32_t len = 0;
  if (err == E_OK)
    err = copyInLength(a[6], &len);
  if (err == E_OK && a[5] == 0)
    err = E_INVAL;
  SanFile f;
  if (err == E_OK)
    err = f.checkHandles(a[0], a[1]);
  if (err == E_OK)
    err = f.lookup();
  if (err == E_OK)
    err = f.borrowOpen();
  if (err != E_OK)
    return err;
  MemoryPool *poolP = kEphemeralPool();
  auto *bufP = static_cast<uint8_t *>(poolP != nullptr ? poolP->shAlloc(len, mdTemp, muGeneral, &err, "sanMapBuf")
                                                       : nullptr);
  if (bufP == nullptr)
    return E_NOMEM;
  int32_t needed = 0;
  Errno refused = f.openAndLock();
  if (refused == E_BUSY || refused == E_STALE)
  {
    fillRefusal(bufP, len, refused);
    needed = 142;
    err = E_OK;
  }
  else if ((err = refused) == E_OK)
    err = fromDaemon(kPVXSanGetLockedMap(&f.op, f.sgh, f.fh, f.cred.get(), static_cast<int64_t>(a[2]),
                                         static_cast<int64_t>(a[3]), static_cast<uint32_t>(a[4]), len, bufP,
                                         &needed));
  const Errno daemonErr = err;
  if (err == E_OK || err == E_NOMEM || err == E_SAN_MAP_CUT)
  {
    err = copyOut(bufP, a[5], static_cast<unsigned long>(len));
    Errno copied = copyOut(&needed, a[6], sizeof needed);
    if (err == E_OK)
      err = len < needed ? E_NOMEM : copied;
  }
  poolP->shFree(bufP, muGeneral);
  if (daemonErr == E_SAN_MAP_CUT)
    return daemonErr;
  if (refused == E_BUSY || refused == E_STALE)
    return refused;
  return err;
}

// 8 (handles, flags, three sizes).
Errno sanSetFileSizes(const uint64_t *a)
{
  Errno err = daemonCheck();
  SanFile f;
  if (err == E_OK)
    err = f.checkHandles(a[0], a[1]);
  if (err == E_OK)
    err = f.lookup();
  if (err == E_OK)
    err = f.borrowOpen();
  if (err == E_OK)
    err = f.openAndLock();
  if (err != E_OK)
    return err;
  const int64_t sizes[3] = {static_cast<int64_t>(a[3]), static_cast<int64_t>(a[4]), static_cast<int64_t>(a[5])};
  return fromDaemon(kPVXSanSetFileSizes(&f.op, f.sgh, f.fh, f.cred.get(), static_cast<uint32_t>(a[2]), sizes));
}

// 9 (handles).
Errno sanUnlockMap(const uint64_t *a)
{
  Errno err = daemonCheck();
  SanFile f;
  if (err == E_OK)
    err = f.checkHandles(a[0], a[1]);
  if (err == E_OK)
    err = f.lookup();
  if (err == E_OK)
    err = f.borrowOpen();
  if (err == E_OK)
    err = f.openAndLock();
  if (err != E_OK)
    return err;
  return fromDaemon(kPVXSanUnlockMap(&f.op, f.sgh, f.fh, f.cred.get()));
}

}  // namespace

int kxFluxarApiCall(kxWord callW, kxWord vecW)
{
  if (callW < 1 || callW > 9)
    return -1;
  const int call = static_cast<int>(callW);
  if (!cxiIsSuperUser())
    return PelixToSanErrno(1);
  uint64_t a[9] = {};
  const int n = SAN_CALL_WORDS[call];
  if (n > 0)
  {
    int rc = vecW == 0 ? EFAULT : cxiCopyIn(reinterpret_cast<const void *>(vecW), a, sizeof(uint64_t) * n);
    if (rc != 0)
      return call == 4 ? -1 : PelixToSanErrno(KovaErrno(rc));
  }
  switch (call)
  {
    case 1: return PelixToSanErrno(sanGetCookies(a));
    case 2: return PelixToSanErrno(sanGetLockedMap(a));
    case 3: return PelixToSanErrno(sanGetMaxLeases(a));
    case 4: return sanGetVersion();
    case 5: return PelixToSanErrno(sanGetVolByCookie(a));
    case 6: return PelixToSanErrno(sanGetVolCookie(a));
    case 7: return PelixToSanErrno(sanInit());
    case 8: return PelixToSanErrno(sanSetFileSizes(a));
    default: return PelixToSanErrno(sanUnlockMap(a));
  }
}

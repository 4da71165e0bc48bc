// Test hooks of the module's NFS entries (see kxTestHooks.C): the open
// cache and its watch process, borrowers of stand-in nodes and of a
// mount's nodes, the opens NFS records make, the grace period and the
// turn of a file handle into a node.  A test build only.
#include "qx/kernext/kxTestHooks.h"

#include <errno.h>

#include "qx/classes/basic/GenNum.h"
#include "qx/fs/GlobalFS.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kovaops.h"
#include "qx/kernext/kxRecLock.h"
#include "qx/kernext/kxRead.h"
#include "qx/kernext/kxRemap.h"
#include "qx/kernext/kxTruncate.h"
#include "qx/kernext/kxWrite.h"
#include "qx/kernext/linux/swapd.h"
#include "qx/kernext/nfs.h"

namespace {

int hookNfscache(int argc, const char *const *, char *out, int outLen)
{
  if (argc != 1)
    return kxHookNoMatch;
  // The NFS open cache: its count, the entries on the list, the watch
  // process.
  unsigned long listed = 0;
  brix_nfs_lock();
  for (const NFSData *n = NFSLRUHead.nextP; n != nullptr && n != &NFSLRUHead; n = n->nextP)
    listed++;
  kxHookPut(out, outLen, "entries ", static_cast<unsigned long>(NumNFSDataObjects));
  kxHookPut(out, outLen, " listed ", listed);
  brix_nfs_unlock();
  kxHookPutSigned(out, outLen, " watch ", NFSKProc.pid > 0 ? 1 : 0);
  return 0;
}

// grace [V]: the layer's start of an NFS grace period with V (slot 61),
// then "word W retries R": the node's grace word and the daemon's asks
// to retry the record-lock recoveries so far.
int hookGrace(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc > 2)
    return kxHookNoMatch;
  if (argc == 2)
    kovaGrace(static_cast<int>(kxHookNum(argv[1])));
  DaemonSegHold hold;
  GlobalFS *g = hold.err == E_OK ? gblFS() : nullptr;
  if (g == nullptr)
  {
    kxHookAppend(out, outLen, "no daemon");
    return 0;
  }
  kxHookPutSigned(out, outLen, "word ", __atomic_load_n(&g->graceWord, __ATOMIC_ACQUIRE));
  kxHookPut(out, outLen, " retries ", static_cast<unsigned long>(__atomic_load_n(&kxRecoverRetries, __ATOMIC_RELAXED)));
  return 0;
}

// nfsiget INO GEN: the layer's turn of an NFS file handle into an OS node
// on the first mount (slot 59): "rc R created C nlink N", the node given
// back at once.
int hookNfsiget(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 3)
    return kxHookNoMatch;
  kovaVfsData_t *v = kxHookFirstMount();
  if (v == nullptr)
  {
    kxHookAppend(out, outLen, "no mount");
    return 0;
  }
  cxiVattr_t va = {};
  cxiIGetArg_t arg = {0, static_cast<uint32_t>(kxHookNum(argv[1])), 0, v->gnRootP->fileId.filesetId, &va, 0, 0};
  const unsigned long created = kovaNodeStats[2];
  void *osNodeP = nullptr;
  const int rc = kovaNFSIget(v, &arg, static_cast<uint32_t>(kxHookNum(argv[2])), &osNodeP);
  kxHookPutSigned(out, outLen, "rc ", rc);
  kxHookPut(out, outLen, " created ", kovaNodeStats[2] - created);
  kxHookPut(out, outLen, " nlink ", arg.attrsValid != 0 ? va.va_nlink : 0);
  if (osNodeP != nullptr)
    (void)kovaNode_t::rele(nullptr, v, osNodeP, 0);
  return 0;
}

// Stand-ins for the OS nodes of NFS requests: addresses no mount holds, so
// that the layer keeps no hold on them and their closes close nothing.
const int kNfsTestNodes = 2048;
char nfsTestNodes[kNfsTestNodes];

NFSData *nfsTestEntry(long n)
{
  return static_cast<NFSData *>(cxiGetNfsP(&nfsTestNodes[n]));
}

// The hold the next openNFS passes, and whether an open is held in it.
char openNFSHoldArg[8];
int32_t openNFSHeld;
void openNFSHold()
{
  __atomic_store_n(&openNFSHeld, 1, __ATOMIC_RELEASE);
  kxHookHoldFor(openNFSHoldArg);
  __atomic_store_n(&openNFSHeld, 0, __ATOMIC_RELEASE);
}

// nfs openino INO FLAGS [HOLD]: the layer's open (slot 60) of the record
// of the entry of the first mount's node of INO, held inside with the
// record locked when HOLD (milliseconds or gN) is given: "rc R".
int nfsOpenOfInode(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc == 5 && (!kxHookValidHold(argv[4]) || __builtin_strlen(argv[4]) >= sizeof openNFSHoldArg))
    return EINVAL;
  kovaVfsData_t *v = nullptr;
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  int rc = kxHookFirstMountNode(argv[2], &v, &osNodeP, &nodeP, out, outLen);
  if (rc < 0)
    return 0;
  if (rc == 0)
  {
    brix_nfs_lock();
    auto *entryP = static_cast<NFSData *>(cxiGetNfsP(osNodeP));
    brix_nfs_unlock();
    rc = ENOENT;
    if (entryP != nullptr)
    {
      if (argc == 5)
      {
        __builtin_strcpy(openNFSHoldArg, argv[4]);
        __atomic_store_n(&openNFSHoldP, &openNFSHold, __ATOMIC_RELEASE);
      }
      ext_cred_t cred = {};
      rc = kovaOpenNFS(v, nodeP, static_cast<int>(kxHookNum(argv[3])), &entryP->vinfo, &cred);
    }
    cxiPutOSNode(osNodeP);
  }
  kxHookPutSigned(out, outLen, "rc ", rc);
  return 0;
}

// The first mount's node of INO as an NFS server turns a file handle
// into one: the node the kernel holds, or one made again when the kernel
// forgot it (it may, at any time, once no process holds the file).  0
// with a reference of the layer's (nfsPutNode gives it back); an errno
// (ENOENT: no such file); -1 without a mount (out says so).
int nfsNodeOfHandle(const char *inoArg, kovaVfsData_t **vP, void **osNodePP, kovaNode_t **nodePP, char *out,
                    int outLen)
{
  *osNodePP = nullptr;
  *nodePP = nullptr;
  *vP = kxHookFirstMount();
  if (*vP == nullptr || (*vP)->gnRootP == nullptr)
  {
    kxHookAppend(out, outLen, "no mount");
    return -1;
  }
  cxiIGetArg_t arg = {0, static_cast<uint32_t>(kxHookNum(inoArg)), 0, (*vP)->gnRootP->fileId.filesetId, nullptr, 0, 0};
  const int rc = kovaNFSIget(*vP, &arg, AnyGeneration, osNodePP);
  if (rc == 0)
    *nodePP = static_cast<kovaNode_t *>(*osNodePP);
  return rc;
}

// The reference nfsNodeOfHandle took; the last one lets the node go, and
// the daemon learns that no kernel node holds the file any more.
void nfsPutNode(kovaVfsData_t *vP, void *osNodeP)
{
  (void)kovaNode_t::rele(nullptr, vP, osNodeP, 1);
}

// nfs readino|writeino INO OFFSET COUNT: a read (or a write of COUNT
// bytes 'n') of file INO of the first mount as an NFS server thread
// makes it: its node as the server gets it from the file's handle,
// through the node's NFS record (a borrower taken and given
// back), opened by the layer's NFS open, so that the module's data path
// sees an NFS request (its events get the NFS event time-out): "rc R
// resid N" and, for a read, " data D" (the bytes read, at most 64).
int nfsDataOfInode(bool write, const char *const *argv, char *out, int outLen)
{
  static char data[64];
  const long count = kxHookNum(argv[4]);
  const long offset = kxHookNum(argv[3]);
  if (count < 0 || count > static_cast<long>(sizeof data) || offset < 0)
    return EINVAL;
  kovaVfsData_t *v = nullptr;
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  int rc = nfsNodeOfHandle(argv[2], &v, &osNodeP, &nodeP, out, outLen);
  if (rc < 0)
    return 0;
  cxiUio_t uio = {};
  if (rc == 0)
  {
    BRIXVInfo *vinfoP = nullptr;
    int32_t flags = write ? 2 : 1;
    rc = GetNFS(osNodeP, &vinfoP, &flags);
    ext_cred_t cred = {};
    if (rc == 0)
      rc = kovaOpenNFS(v, nodeP, write ? 2 : 1, vinfoP, &cred);
    if (rc == 0)
    {
      __builtin_memset(data, write ? 'n' : 0, sizeof data);
      cxiIovec_t iov{data, static_cast<unsigned long>(count)};
      uio.uio_iov = &iov;
      uio.uio_iovcnt = 1;
      uio.uio_resid = static_cast<int32_t>(count);
      uio.uio_offset = offset;
      rc = (write ? kovaWrite : kovaRead)(v, nullptr, nodeP, write ? 2 : 1, &uio, vinfoP, nullptr, nullptr, &cred, 0,
                                          0);
    }
    if (vinfoP != nullptr)
      (void)ReleaseNFS(osNodeP);
    nfsPutNode(v, osNodeP);
  }
  kxHookPutSigned(out, outLen, "rc ", rc);
  kxHookPutSigned(out, outLen, " resid ", uio.uio_resid);
  if (!write && rc == 0)
  {
    const long got = count - uio.uio_resid;
    if (outLen > 0)
    {
      const int used = static_cast<int>(__builtin_strlen(out));
      const char head[] = " data ";
      if (used + static_cast<int>(sizeof head) + got < outLen)
      {
        __builtin_memcpy(out + used, head, sizeof head - 1);
        __builtin_memcpy(out + used + sizeof head - 1, data, static_cast<size_t>(got));
        out[used + static_cast<int>(sizeof head) - 1 + got] = '\0';
      }
    }
  }
  return 0;
}

// nfs truncino INO SIZE: a truncate of file INO of the first mount to
// SIZE as an NFS server thread makes it (its node from the handle, as
// for a read), through the node's NFS record
// (its events get the NFS event time-out): "rc R".
int nfsTruncOfInode(const char *const *argv, char *out, int outLen)
{
  const long size = kxHookNum(argv[3]);
  if (size < 0)
    return EINVAL;
  kovaVfsData_t *v = nullptr;
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  int rc = nfsNodeOfHandle(argv[2], &v, &osNodeP, &nodeP, out, outLen);
  if (rc < 0)
    return 0;
  if (rc == 0)
  {
    BRIXVInfo *vinfoP = nullptr;
    int32_t flags = 2;
    rc = GetNFS(osNodeP, &vinfoP, &flags);
    ext_cred_t cred = {};
    if (rc == 0)
      rc = kovaOpenNFS(v, nodeP, 2, vinfoP, &cred);
    if (rc == 0)
      rc = kovaFtrunc(v, nodeP, 2, size, vinfoP, &cred, 1);
    if (vinfoP != nullptr)
      (void)ReleaseNFS(osNodeP);
    nfsPutNode(v, osNodeP);
  }
  kxHookPutSigned(out, outLen, "rc ", rc);
  return 0;
}

// nfs getino INO FLAGS, nfs releaseino INO: one borrower, or its
// release, of the first mount's node of INO, which the kernel holds.
int nfsOfInode(int argc, const char *const *argv, char *out, int outLen)
{
  kovaVfsData_t *v = nullptr;
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  int rc = kxHookFirstMountNode(argv[2], &v, &osNodeP, &nodeP, out, outLen);
  if (rc < 0)
    return 0;
  if (rc == 0)
  {
    BRIXVInfo *vinfoP = nullptr;
    int32_t flags = argc == 4 ? static_cast<int32_t>(kxHookNum(argv[3])) : 0;
    rc = argc == 4 ? GetNFS(osNodeP, &vinfoP, &flags) : ReleaseNFS(osNodeP);
    cxiPutOSNode(osNodeP);
  }
  kxHookPutSigned(out, outLen, "rc ", rc);
  return 0;
}

// nfs get|release N [FLAGS]: one borrower of stand-in node N (-1 for
// none); nfs fill FROM COUNT FLAGS, nfs drop FROM COUNT: one borrower or
// release of each of those nodes; nfs rights|oi|age FROM COUNT V: what the layer and the first data
// operation set on those entries (the rights, the open instance) and
// release times V seconds ago; nfs pass: one pass of the watch process;
// nfs pause 1|0; nfs show N; nfs opens: the opens NFS records made,
// those the module closed itself and whether one is held in openNFS; nfs bump SLOT: the first mount's slot
// one version on; nfs getino|releaseino: see nfsOfInode; nfs openino:
// see nfsOpenOfInode; nfs readino|writeino|truncino: the data operations
// of an NFS server thread.
int hookNfs(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc == 2 && kxHookIs(argv[1], "pass"))
  {
    int32_t n = 0;
    const int over = NFSWatchPass(&n);
    kxHookPut(out, outLen, "counted ", static_cast<unsigned long>(n));
    kxHookPut(out, outLen, " overlimit ", static_cast<unsigned long>(over));
    kxHookPut(out, outLen, " interval ", static_cast<unsigned long>(NFSNextInterval(n, over, 0)));
    kxHookPut(out, outLen, " entries ", static_cast<unsigned long>(NumNFSDataObjects));
    return 0;
  }
  if (argc == 2 && kxHookIs(argv[1], "opens"))
  {
    kxHookPut(out, outLen, "opens ", __atomic_load_n(&kNFSOpenStats.opens, __ATOMIC_RELAXED));
    kxHookPut(out, outLen, " here ", __atomic_load_n(&kNFSOpenStats.closedHere, __ATOMIC_RELAXED));
    kxHookPut(out, outLen, " held ", static_cast<unsigned long>(__atomic_load_n(&openNFSHeld, __ATOMIC_ACQUIRE)));
    return 0;
  }
  if (argc == 3 && kxHookIs(argv[1], "bump"))
  {
    // What the daemon's invalidation of a snapshot does to the first
    // mount's slot: every open of that slot goes stale.
    kovaVfsData_t *v = kxHookFirstMount();
    const long slot = kxHookNum(argv[2]);
    if (v == nullptr || slot < 0 || slot >= MOUNT_VERSIONS)
      return EINVAL;
    __atomic_add_fetch(&v->mountVersion[slot], 1, __ATOMIC_SEQ_CST);
    kxHookPut(out, outLen, "version ", static_cast<unsigned long>(v->mountVersion[slot]));
    return 0;
  }
  if (argc == 3 && kxHookIs(argv[1], "pause"))
  {
    __atomic_store_n(&NFSWatchPaused, static_cast<int32_t>(kxHookNum(argv[2])), __ATOMIC_RELEASE);
    return 0;
  }
  if ((argc == 4 && kxHookIs(argv[1], "getino")) || (argc == 3 && kxHookIs(argv[1], "releaseino")))
    return nfsOfInode(argc, argv, out, outLen);
  if ((argc == 4 || argc == 5) && kxHookIs(argv[1], "openino"))
    return nfsOpenOfInode(argc, argv, out, outLen);
  if (argc == 5 && (kxHookIs(argv[1], "readino") || kxHookIs(argv[1], "writeino")))
    return nfsDataOfInode(kxHookIs(argv[1], "writeino"), argv, out, outLen);
  if (argc == 4 && kxHookIs(argv[1], "truncino"))
    return nfsTruncOfInode(argv, out, outLen);
  if (argc < 3)
    return kxHookNoMatch;
  const long n = kxHookNum(argv[2]);
  if (n < -1 || n >= kNfsTestNodes)
    return EINVAL;
  void *nodeP = n < 0 ? nullptr : &nfsTestNodes[n];
  if (argc == 4 && kxHookIs(argv[1], "get") && nodeP != nullptr)
  {
    BRIXVInfo *vinfoP = nullptr;
    int32_t flags = static_cast<int32_t>(kxHookNum(argv[3]));
    kxHookPutSigned(out, outLen, "rc ", GetNFS(nodeP, &vinfoP, &flags));
    kxHookPut(out, outLen, " vinfo ", reinterpret_cast<unsigned long>(vinfoP), true);
    kxHookPut(out, outLen, " flags ", static_cast<unsigned long>(flags), true);
    return 0;
  }
  if (argc == 3 && kxHookIs(argv[1], "release"))
  {
    kxHookPutSigned(out, outLen, "rc ", ReleaseNFS(nodeP));
    return 0;
  }
  if (argc == 3 && kxHookIs(argv[1], "show") && nodeP != nullptr)
  {
    brix_nfs_lock();
    const NFSData *e = nfsTestEntry(n);
    kxHookPut(out, outLen, "entry ", e != nullptr ? 1 : 0);
    if (e != nullptr)
    {
      kxHookPutSigned(out, outLen, " refs ", e->refCount);
      kxHookPut(out, outLen, " flags ", static_cast<unsigned long>(e->modeFlags), true);
      kxHookPut(out, outLen, " vinfo ", reinterpret_cast<unsigned long>(&e->vinfo), true);
    }
    brix_nfs_unlock();
    return 0;
  }
  if ((argc != 5 && !(argc == 4 && kxHookIs(argv[1], "drop"))) || nodeP == nullptr)
    return kxHookNoMatch;
  const long count = kxHookNum(argv[3]);
  const long v = argc == 5 ? kxHookNum(argv[4]) : 0;
  if (count < 0 || n + count > kNfsTestNodes)
    return EINVAL;
  // Many borrowers or releases at once: the number that answered 0.
  if (kxHookIs(argv[1], "fill") || kxHookIs(argv[1], "drop"))
  {
    unsigned long ok = 0;
    for (long i = n; i < n + count; i++)
    {
      BRIXVInfo *vinfoP = nullptr;
      int32_t flags = static_cast<int32_t>(v);
      ok += (argc == 5 ? GetNFS(&nfsTestNodes[i], &vinfoP, &flags) : ReleaseNFS(&nfsTestNodes[i])) == 0 ? 1 : 0;
    }
    kxHookPut(out, outLen, "ok ", ok);
    return 0;
  }
  const bool rights = kxHookIs(argv[1], "rights"), oi = kxHookIs(argv[1], "oi"), age = kxHookIs(argv[1], "age");
  if (!rights && !oi && !age)
    return kxHookNoMatch;
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  unsigned long set = 0;
  brix_nfs_lock();
  for (long i = n; i < n + count; i++)
  {
    NFSData *e = nfsTestEntry(i);
    if (e == nullptr)
      continue;
    set++;
    if (rights)
      e->vcmRights = static_cast<uint16_t>(v);
    else if (oi)
      e->vinfo.oiP = static_cast<uint32_t>(v + (i - n) * 0x100);
    else
      e->releaseTime = cxiTimeStruc_t{static_cast<uint32_t>(static_cast<long>(now.tv_sec) - v), now.tv_nsec};
  }
  brix_nfs_unlock();
  kxHookPut(out, outLen, "set ", set);
  return 0;
}

}  // namespace

int kxNfsTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (kxHookIs(argv[0], "nfs"))
    return hookNfs(argc, argv, out, outLen);
  if (kxHookIs(argv[0], "nfscache"))
    return hookNfscache(argc, argv, out, outLen);
  if (kxHookIs(argv[0], "nfsiget"))
    return hookNfsiget(argc, argv, out, outLen);
  if (kxHookIs(argv[0], "grace"))
    return hookGrace(argc, argv, out, outLen);
  return kxHookNoMatch;
}

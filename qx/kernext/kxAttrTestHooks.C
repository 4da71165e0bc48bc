// Test hooks of the module's attribute and size entries (see
// kxTestHooks.C): slots 19, 26, 27 and 31 and the preallocation request
// called with what the layer never passes, and the file-attribute values
// and the replication change, which nothing in the module calls yet.  A
// test build only.
#include <errno.h>

#include "qx/kernext/BRV.h"
#include "qx/kernext/kxAccess.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxAttrRequests.h"
#include "qx/kernext/kxFileset.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxSetattr.h"
#include "qx/kernext/kxTestHooks.h"
#include "qx/kernext/kxTruncate.h"
#include "qx/fs/metadata/FileMetadata.h"

namespace {

// Runs what(v, node, record) on inode ino opened with the module's open
// flags oflags, then closes it: "open R" and what puts after it.
template <class What>
int withOpenFile(long ino, long oflags, char *out, int outLen, What what)
{
  kovaVfsData_t *v = kxHookFirstMount();
  if (v == nullptr)
    return ENOENT;
  if (ino <= 0 || (oflags & ~static_cast<long>(KOPEN_READ | KOPEN_WRITE)) != 0)
    return EINVAL;
  kovaNode_t *nodeP = nullptr;
  void *osNodeP = nullptr;
  int nerr = kxHookNodeOfInode(v, ino, &nodeP, &osNodeP);
  if (nerr != E_OK)
  {
    kxHookPutSigned(out, outLen, "node ", nerr);
    return 0;
  }
  ext_cred_t cred = {};
  BRIXVInfo *vinfoP = nullptr;
  int rc = kovaOpen(v, nodeP, static_cast<int>(oflags), 0, 0, &vinfoP, &cred);
  kxHookPutSigned(out, outLen, "open ", rc);
  if (rc == 0 && vinfoP != nullptr)
  {
    what(v, nodeP, vinfoP, &cred);
    kxHookPutSigned(out, outLen, " close ", kovaClose(v, nodeP, static_cast<int>(oflags), vinfoP, 1));
  }
  if (osNodeP != nullptr)
    (void)kovaRele(v, nodeP, osNodeP, nullptr);
  return 0;
}

}  // namespace

// sa type INO TYPE: slot 19 of kind TYPE with values 0 as root: "rc R".
// sa access INO BITS: slot 31 with the access bits BITS as root: "rc R".
// sa clear INO OFLAGS OFFSET LENGTH, sa trunc INO OFLAGS SIZE and sa
// prealloc INO OFLAGS OFFSET LENGTH: the file opened with the module's
// open flags OFLAGS, slot 26, slot 27 or the preallocation request (43)
// through the open, the file closed: "open R rc R close C".
// sa qxget INO KIND BUFLEN: the file-attribute values of kind KIND with a
// buffer of BUFLEN bytes (at most 300): "rc R" and for 3001 " v D MD M MM
// flags F", for the names " len L" and after success " name N".
// sa fileset ID SNAP NOFETCH: the module's findFilesetById of fileset ID
// in snapshot SNAP on the first mount (NOFETCH 1: without asking the
// daemon), the fileset released again: "rc R fetches F made M" (the
// fetches sent meanwhile, and the objects the module built or had the
// daemon make) and after success " name N".
// sa qxset INO WHAT DATA MAXDATA META MAXMETA POOL: the file opened for
// writing, the replication change (17) with the pool name POOL ("-": none)
// and attribute flags 0, the file closed: "open R rc R reasons A B C close
// C".
int kxAttrTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc < 2)
    return kxHookNoMatch;
  if (argc == 5 && kxHookIs(argv[1], "qxget"))
  {
    char buf[300];
    const long bufLen = kxHookNum(argv[4]);
    if (bufLen < 0 || bufLen > static_cast<long>(sizeof buf))
      return EINVAL;
    kovaVfsData_t *v = kxHookFirstMount();
    if (v == nullptr)
      return ENOENT;
    kovaNode_t *nodeP = nullptr;
    void *osNodeP = nullptr;
    int nerr = kxHookNodeOfInode(v, kxHookNum(argv[2]), &nodeP, &osNodeP);
    if (nerr != E_OK)
    {
      kxHookPutSigned(out, outLen, "node ", nerr);
      return 0;
    }
    const int kind = static_cast<int>(kxHookNum(argv[3]));
    int32_t values[4] = {-1, -1, -1, -1}, flags = -1, len = static_cast<int32_t>(bufLen);
    Errno err;
    {
      KernelOperation kop;
      err = kop.kBegin(v, KOP_CHECK_ACTIVE, PudDeclNone, 1);
      if (err == E_OK)
        err = kPVXGetQXfattr(&kop, nodeP->fileId, kind, values, &flags, &len, buf);
    }
    kxHookPutSigned(out, outLen, "rc ", err);
    if (kind == QXFATTR_REPLICATION && err == E_OK)
    {
      kxHookPutSigned(out, outLen, " v ", values[0]);
      for (int i = 1; i < 4; i++)
        kxHookPutSigned(out, outLen, " ", values[i]);
      kxHookPut(out, outLen, " flags ", static_cast<uint32_t>(flags), true);
    }
    else if (kind != QXFATTR_REPLICATION)
      kxHookPutSigned(out, outLen, " len ", len);
    if (kind != QXFATTR_REPLICATION && err == E_OK)
    {
      const int at = static_cast<int>(__builtin_strlen(out));
      if (at + 6 + len <= outLen)
      {
        __builtin_memcpy(out + at, " name ", 6);
        __builtin_memcpy(out + at + 6, buf, static_cast<size_t>(len));
      }
    }
    if (osNodeP != nullptr)
      (void)kovaRele(v, nodeP, osNodeP, nullptr);
    return 0;
  }
  if (argc == 5 && kxHookIs(argv[1], "fileset"))
  {
    kovaVfsData_t *v = kxHookFirstMount();
    if (v == nullptr)
      return ENOENT;
    const uint32_t fetches = kShHashStats.sent[kShHashStatIndex(MB_HASH_FETCH)];
    const uint32_t made = kShHashStats.sent[kShHashStatIndex(MB_HASH_LOOKUP)] + kShHashStats.builtFromFree;
    char name[256];
    Errno err;
    {
      KernelOperation kop;
      err = kop.kBegin(v, KOP_CHECK_ACTIVE, PudDeclNone, 1);
      FilesetMDObj *fsP = nullptr;
      if (err == E_OK)
        err = findFilesetById(&kop, static_cast<int>(kxHookNum(argv[2])), static_cast<int>(kxHookNum(argv[3])),
                              &fsP, kxHookNum(argv[4]) != 0);
      if (fsP != nullptr)
      {
        err = kFilesetName(fsP, name, sizeof name);
        kReleaseFileset(fsP);
      }
    }
    kxHookPutSigned(out, outLen, "rc ", err);
    kxHookPutSigned(out, outLen, " fetches ",
                    static_cast<long>(kShHashStats.sent[kShHashStatIndex(MB_HASH_FETCH)] - fetches));
    kxHookPutSigned(
        out, outLen, " made ",
        static_cast<long>(kShHashStats.sent[kShHashStatIndex(MB_HASH_LOOKUP)] + kShHashStats.builtFromFree - made));
    if (err == E_OK)
    {
      const int at = static_cast<int>(__builtin_strlen(out));
      const int n = static_cast<int>(__builtin_strlen(name));
      if (at + 6 + n < outLen)
      {
        __builtin_memcpy(out + at, " name ", 6);
        __builtin_memcpy(out + at + 6, name, static_cast<size_t>(n) + 1);
      }
    }
    return 0;
  }
  if (argc == 9 && kxHookIs(argv[1], "qxset"))
  {
    int32_t a[5];
    for (int i = 0; i < 5; i++)
      a[i] = static_cast<int32_t>(kxHookNum(argv[3 + i]));
    const char *pool = kxHookIs(argv[8], "-") ? "" : argv[8];
    const int32_t poolLen = static_cast<int32_t>(__builtin_strlen(pool));
    return withOpenFile(kxHookNum(argv[2]), KOPEN_READ | KOPEN_WRITE, out, outLen,
                        [&](kovaVfsData_t *v, kovaNode_t *, BRIXVInfo *vinfoP, const ext_cred_t *credP) {
                          qxfattrReasonCodeInfo rc = {-1, -1, -1};
                          KernelOperation kop;
                          Errno err = kop.kBegin(v, KOP_CHECK_ACTIVE | KOP_CHECK_WRITE, PudDeclNone, 1);
                          if (err == E_OK)
                            err = kPVXSetQXfattr(&kop, vinfoP, a[0], 0, a[1], a[2], a[3], a[4], poolLen, pool, &rc,
                                                 credP);
                          kxHookPutSigned(out, outLen, " rc ", err);
                          kxHookPutSigned(out, outLen, " reasons ", rc.reason);
                          kxHookPutSigned(out, outLen, " ", rc.value);
                          kxHookPutSigned(out, outLen, " ", rc.limit);
                        });
  }
  const bool access = kxHookIs(argv[1], "access");
  if (argc == 4 && (kxHookIs(argv[1], "type") || access))
  {
    kovaVfsData_t *v = kxHookFirstMount();
    if (v == nullptr)
      return ENOENT;
    kovaNode_t *nodeP = nullptr;
    void *osNodeP = nullptr;
    int nerr = kxHookNodeOfInode(v, kxHookNum(argv[2]), &nodeP, &osNodeP);
    if (nerr != E_OK)
    {
      kxHookPutSigned(out, outLen, "node ", nerr);
      return 0;
    }
    ext_cred_t cred = {};
    const int arg = static_cast<int>(kxHookNum(argv[3]));
    kxHookPutSigned(out, outLen, "rc ",
                    access ? kovaAccess(v, nodeP, arg, 0, &cred) : kovaSetattr(v, nodeP, arg, 0, 0, 0, &cred));
    if (osNodeP != nullptr)
      (void)kovaRele(v, nodeP, osNodeP, nullptr);
    return 0;
  }
  const bool clear = kxHookIs(argv[1], "clear"), prealloc = kxHookIs(argv[1], "prealloc");
  if (argc == 6 && (clear || prealloc))
  {
    const long oflags = kxHookNum(argv[3]);
    const int64_t offset = kxHookNum(argv[4]), length = kxHookNum(argv[5]);
    return withOpenFile(kxHookNum(argv[2]), oflags, out, outLen,
                        [&](kovaVfsData_t *v, kovaNode_t *nodeP, BRIXVInfo *vinfoP, const ext_cred_t *credP) {
                          int rc;
                          if (clear)
                            rc = kovaFclear(v, nodeP, static_cast<int>(oflags), offset, length, vinfoP, credP);
                          else
                          {
                            KernelOperation kop;
                            Errno err = kop.kBegin(v, KOP_CHECK_ACTIVE | KOP_CHECK_WRITE, PudDeclNone, 1);
                            if (err == E_OK)
                              err = kPVXPreAlloc(&kop, vinfoP, static_cast<int>(oflags), offset, length, credP);
                            rc = err;
                          }
                          kxHookPutSigned(out, outLen, " rc ", rc);
                        });
  }
  if (argc == 5 && kxHookIs(argv[1], "trunc"))
  {
    const long oflags = kxHookNum(argv[3]);
    const int64_t size = kxHookNum(argv[4]);
    return withOpenFile(kxHookNum(argv[2]), oflags, out, outLen,
                        [&](kovaVfsData_t *v, kovaNode_t *nodeP, BRIXVInfo *vinfoP, const ext_cred_t *credP) {
                          kxHookPutSigned(out, outLen, " rc ",
                                          kovaFtrunc(v, nodeP, static_cast<int>(oflags), size, vinfoP, credP, 1));
                        });
  }
  return kxHookNoMatch;
}

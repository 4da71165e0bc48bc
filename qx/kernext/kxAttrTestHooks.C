// Test hooks of the module's attribute and size entries (see
// kxTestHooks.C): slots 19, 26, 27 and 31 and the preallocation request
// called with what the layer never passes.  A test build only.
#include <errno.h>

#include "qx/kernext/BRV.h"
#include "qx/kernext/kxAccess.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxAttrRequests.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxSetattr.h"
#include "qx/kernext/kxTestHooks.h"
#include "qx/kernext/kxTruncate.h"

namespace {

bool is(const char *a, const char *b)
{
  return __builtin_strcmp(a, b) == 0;
}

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
int kxAttrTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc < 2)
    return kxHookNoMatch;
  const bool access = is(argv[1], "access");
  if (argc == 4 && (is(argv[1], "type") || access))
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
  const bool clear = is(argv[1], "clear"), prealloc = is(argv[1], "prealloc");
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
  if (argc == 5 && is(argv[1], "trunc"))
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

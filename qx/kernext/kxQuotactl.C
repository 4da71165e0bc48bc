// Quota control in the module (see kxQuotactl.h).
#include "qx/kernext/kxQuotactl.h"

#include "qx/cxi/cxi.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/mbKernel.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/tasking/SharedSeg.h"

namespace {

const Errno kQuotactlPreset = E_STALE;
const Errno E_KQ_PERM = 1;
const Errno E_KQ_BADF = 9;
const Errno E_KQ_STALE = 52;

// The daemon's record: block amounts at 0, 8 and 16.
const int kBlockFields[] = {0, 8, 16};

void toBytes(char *recP)
{
  for (int at : kBlockFields)
  {
    int64_t v;
    __builtin_memcpy(&v, recP + at, sizeof v);
    // KB beyond what 64 bits hold as bytes stay at the largest amount.
    const int64_t kMax = INT64_MAX / 1024, kMin = INT64_MIN / 1024;
    v = v > kMax ? INT64_MAX : v < kMin ? INT64_MIN : v * 1024;
    __builtin_memcpy(recP + at, &v, sizeof v);
  }
}

}  // namespace

Errno kPVXQuotactl(KernelOperation *opP, int cmd, int id, void *bufferP, const ext_cred_t *credP)
{
  if (credP->ngroups > EXT_CRED_MAX_GROUPS)
    return E_INVAL;
  KernelMailbox *mbP;
  Errno err = KernelMailbox::getFree(opP, MBKernelWorker, true, &mbP, MB_QUOTACTL);
  if (err != E_OK)
    return err;
  auto *p = reinterpret_cast<MBQuotactlParms *>(mbP);
  StripeGroup *sgP = opP != nullptr ? opP->getSGP() : nullptr;
  p->sgP = sgP != nullptr ? kAddr(sgP) : 0;
  p->cmd = cmd;
  p->id = static_cast<uint32_t>(id);
  __builtin_memset(&p->cred, 0, sizeof p->cred);
  __builtin_memcpy(&p->cred, credP, extCredBytes(credP));
  p->credP = kAddr(&p->cred);
  p->bufferP = bufferP != nullptr ? kAddr(bufferP) : 0;
  p->result = kQuotactlPreset;
  err = mbP->sendToDaemonWithReply();
  if (err == E_OK)
    err = p->result;
  mbP->kFree();
  return err;
}

int kovaQuotactl(kovaVfsData_t *vfsP, int cmd, int id, void *userRecP, const ext_cred_t *credP)
{
  const int sub = static_cast<int>(static_cast<unsigned>(cmd) >> 8);
  if (vfsP == nullptr || credP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  if (!cxiIsSuperUser() && sub != Q_GETQUOTA)
    return PelixToVorixErrno(E_KQ_PERM);
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 3);
  if (err != E_OK)
    return PelixToVorixErrno(err == E_KQ_STALE ? E_KQ_BADF : err);
  char *recP = nullptr;
  MemoryPool *poolP = kEphemeralPool();
  if (userRecP != nullptr)
  {
    err = E_NOMEM;
    if (poolP != nullptr)
      recP = static_cast<char *>(poolP->shAlloc(QUOTACTL_RECORD_BYTES, mdTemp, muGeneral, &err, "quotactl buf"));
    if (recP == nullptr)
      return PelixToVorixErrno(E_NOMEM);
    __builtin_memset(recP, 0, QUOTACTL_RECORD_BYTES);
    if (sub == Q_SETQUOTA || sub == Q_SETUSE)
    {
      const int rc = cxiCopyIn(userRecP, recP, QUOTACTL_RECORD_BYTES);
      if (rc != 0)
      {
        poolP->shFree(recP, muGeneral);
        return rc;
      }
      toBytes(recP);
    }
  }
  err = kPVXQuotactl(&kop, cmd, id, recP, credP);
  // Only a read fills the record; a set's caller keeps its own numbers.
  if (recP != nullptr)
  {
    if (sub == Q_GETQUOTA && err == E_OK)
      (void)cxiCopyOut(recP, userRecP, QUOTACTL_RECORD_BYTES);
    poolP->shFree(recP, muGeneral);
  }
  return PelixToVorixErrno(err);
}

// The module's copy-on-write request (see kxCopyOnWrite.h).
#include "qx/kernext/kxCopyOnWrite.h"

#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxRequests.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBXVFSParms.h"

Errno kPVXCopyDataOnWrite(KernelOperation *kopP, const FileUID &fileId, int64_t firstBlock, int64_t lastBlock,
                          const ext_cred_t *credP)
{
  traceRequestEntry(MBCopyDataOnWrite, static_cast<uint32_t>(fileId.inodeNum), static_cast<uint32_t>(firstBlock),
                    static_cast<uint32_t>(lastBlock));
  if (kopP == nullptr || kopP->getSGP() == nullptr || firstBlock < 0 || lastBlock < firstBlock)
  {
    traceRequestExit(MBCopyDataOnWrite, kReqFailSend, E_INVAL);
    return E_INVAL;
  }
  KernelRequest req(kopP, MBCopyDataOnWrite);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBCopyDataOnWriteParms>();
    p->sgP = kopP->getSGP();
    p->fileUID.inodeNum = static_cast<uint32_t>(fileId.inodeNum);
    p->fileUID.genNum = fileId.gen.get();
    p->fileUID.snapId = static_cast<uint32_t>(fileId.snapId);
    p->fileUID.filesetId = static_cast<uint32_t>(fileId.filesetId);
    p->start = firstBlock;
    p->length = lastBlock;
    p->quotaFlags = credRootFlags(credP);
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBCopyDataOnWrite, req.failPoint(), err);
  return err;
}

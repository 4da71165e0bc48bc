// STAND-IN (see parallelInodeTraverseStandIn.h).
#include "qx/fs/parallelInodeTraverseStandIn.h"

#include <stdint.h>

#include "qx/fs/FileSystem.h"
#include "qx/fs/RepairFS.h"
#include "qx/fs/SyncFS.h"
#include "qx/fs/alloc/RepairPlacement.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

Errno pitContinue(StripeGroup *) { return E_OK; }

Errno waitForReplicatedWritesAndFlushNewInodes(StripeGroup *sgP)
{
  return sgP->fsP.isNull() ? E_OK : syncFS(sgP, 0, nullptr, nullptr);
}

Errno ParallelInodeTraverse(StripeGroup *sgP, const SGPoolIdList *pools, const SGPoolIdList *pools2, int purpose,
                            int repairFlags, const NodeAddr *, int nNodes, int priority, ErrorDetails *detailsP)
{
  FileSystem *fsP = sgP->fsP.get();
  LLOpenFile *fileP = fsP != nullptr ? fsP->inodeFileP : nullptr;
  const int perBlock = sgP->sgDesc.inodesPerBlock;
  if (fileP == nullptr || fileP->dataBytesPerFileBlock <= 0 || perBlock <= 0)
    return E_LLFILE_NOT_OPEN;
  Buffer *bufP = newBuffer(fileP->dataBytesPerFileBlock, btMetadata, 0, nullptr, 0, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  TRACE_X(TRACE_fs, 2, 0x50495431, "ParallelInodeTraverse: purpose %d flags 0x%x nodes %d priority %d\n", purpose,
          repairFlags, nNodes, priority);
  BrokenAddrMsg msg;
  Errno err = E_OK;
  // The inode file may grow meanwhile: its length is taken anew per block.
  for (int64_t b = 0; b < fileP->nBlocks() && err == E_OK; b++)
  {
    if (b * perBlock > INT32_MAX - perBlock)
      break;  // beyond the numbers an inode can have
    if (sgP->isPanicked())
    {
      err = E_PANIC;
      break;
    }
    int32_t start = static_cast<int32_t>(b * perBlock);
    const Errno rerr = RepairInodeRange(sgP, pools, pools2, &start, 0, perBlock, nullptr, nullptr, bufP,
                                        repairFlags | REPAIR_UNDER_TRAVERSAL, detailsP, &msg);
    // Each block's results are counted; only a panic ends the walk.
    if (rerr == E_PANIC)
      err = rerr;
  }
  delete bufP;
  return err;
}

// The blocks of a direct transfer in flight together (DirectPassWork.h).
#include "qx/fs/DirectPassWork.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/UnflushedWrites.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The helpers are the direct request's own ("Direct I/O handler", a name
// without a pool of its own) in the pool of threads nothing critical
// waits for.
const ThreadName DirectIOHandlerThread = 47;

}  // namespace

Errno (*DirectPassWork::blockGateP)(int index) = nullptr;

DirectPassWork::DirectPassWork(StripeGroup *sgP_, int isRead_, cxiXmem_t *xmemP_, int inodeNum_)
  : MultiThreadWork(sgP_, -1), sgP(sgP_), xmemP(xmemP_), isRead(isRead_), inodeNum(inodeNum_)
{
}

void DirectPassWork::add(const RepDiskAddr &rda, int nSectors, char *bufP, uint32_t bytes, int64_t blockNum)
{
  LOGASSERT_TEXT(nBlocks < DirectPassMaxBlocks, "nBlocks < DirectPassMaxBlocks");
  Block &b = blocks[nBlocks++];
  b.rda = rda;
  b.nSectors = nSectors;
  b.bufP = bufP;
  b.bytes = bytes;
  b.blockNum = blockNum;
  b.err = E_NOT_MOVED;
}

Errno DirectPassWork::doOneStep(int step)
{
  Block &b = blocks[step];
  Errno err = blockGateP != nullptr ? blockGateP(step) : E_OK;
  if (err == E_OK)
    err = sgP->directioFSDA(b.rda, b.nSectors, isRead, 2, b.bufP, xmemP, inodeNum, b.blockNum);
  if (err == E_OK && isRead == 0)
    UnflushedWrites::noteDataWrite(sgP, static_cast<uint32_t>(inodeNum), b.rda);
  b.err = err;
  return err;
}

void DirectPassWork::moveAll()
{
  const int n = nBlocks;
  if (n == 1)
    (void)doOneStep(0);
  else if (n > 1)
  {
    // The steps are handed out in file order, and every one handed out
    // has ended when doit returns: a block not reached keeps E_NOT_MOVED.
    init(0, n, 0);
    (void)doit(n < DirectPassThreads ? n : DirectPassThreads, DirectIOHandlerThread, ThPoolNonCritical);
  }
}

Errno DirectPassWork::run(uint32_t *bytesDoneP)
{
  moveAll();
  const int n = nBlocks;
  clear();
  for (int i = 0; i < n; i++)
  {
    if (blocks[i].err != E_OK)
      return blocks[i].err;
    *bytesDoneP += blocks[i].bytes;
  }
  return E_OK;
}

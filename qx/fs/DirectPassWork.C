// The blocks of a direct transfer in flight together (DirectPassWork.h).
#include "qx/fs/DirectPassWork.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const ThreadName DirectIOHandlerThread = 47;  // "Direct I/O handler"
// A block the pass has not reached: a failure before it stopped the
// handing out.
const Errno E_NOT_MOVED = -1;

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
  b.moved = 0;
}

Errno DirectPassWork::doOneStep(int step)
{
  Block &b = blocks[step];
  Errno err = blockGateP != nullptr ? blockGateP(step) : E_OK;
  if (err == E_OK)
    err = sgP->directioFSDA(b.rda, b.nSectors, isRead, 2, b.bufP, xmemP, inodeNum, b.blockNum);
  b.err = err;
  b.moved = 1;
  return err;
}

Errno DirectPassWork::run(uint32_t *bytesDoneP)
{
  const int n = nBlocks;
  nBlocks = 0;
  if (n == 0)
    return E_OK;
  Errno err;
  if (n == 1)
    err = doOneStep(0);
  else
  {
    init(0, n, 0);
    err = doit(n < DirectPassThreads ? n : DirectPassThreads, DirectIOHandlerThread);
  }
  // The steps are handed out in file order and every one handed out has
  // ended: the first block that did not succeed is a failure.
  for (int i = 0; i < n; i++)
  {
    if (blocks[i].moved == 0 || blocks[i].err != E_OK)
      return blocks[i].moved == 0 ? err : blocks[i].err;
    *bytesDoneP += blocks[i].bytes;
  }
  return E_OK;
}

// Runs of small blocks written back by a log wrap (see LogWrapRun.h).
#include "qx/log/LogWrapRun.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "qx/classes/basic/logAssert.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

uint64_t LogWrapRun::nRunWrites = 0;
uint64_t LogWrapRun::nRunBlocks = 0;

int64_t sectorOffsetIn(const RepDiskAddr &a, const RepDiskAddr &b)
{
  if (!a.isOK() || !b.isOK() || a.nValidDiskAddrs != b.nValidDiskAddrs)
    return -1;
  int64_t off = -1;
  for (int i = 0; i < a.nValidDiskAddrs; i++)
  {
    const DiskAddr96 x = a.extract(i), y = b.extract(i);
    if (x.getDiskNum() < 0 || x.getDiskNum() != y.getDiskNum() || x.getFlags() != y.getFlags() ||
        y.getSector() < x.getSector())
      return -1;
    const int64_t o = static_cast<int64_t>(y.getSector() - x.getSector());
    if (i > 0 && o != off)
      return -1;
    off = o;
  }
  return off;
}

LogWrapRun::LogWrapRun(StripeGroup *sgArgP) : sgP(sgArgP), sectorSize(LogFile::sgSectorSize(sgArgP)) {}

LogWrapRun::~LogWrapRun()
{
  LOGASSERT_TEXT(nBlocks == 0 && holdKeyP == nullptr, "nBlocks == 0 && holdKeyP == NULL");
  delete stageP;
  delete runP;
  free(blocksP);
  free(orderP);
}

char *LogWrapRun::room(int nSectors)
{
  const int bytes = nSectors * sectorSize;
  if (nSectors <= 0 || bytes > stageBytes || bytes > maxRunBytes)
    return nullptr;
  if (stageP == nullptr)
  {
    stageP = newUMALLOCBuffer(stageBytes, btLogWrap);
    runP = newUMALLOCBuffer(maxRunBytes, btLogWrap);
    blocksP = static_cast<Block *>(calloc(maxBlocks, sizeof(Block)));
    orderP = static_cast<int *>(calloc(maxBlocks, sizeof(int)));
    if (stageP == nullptr || runP == nullptr || blocksP == nullptr || orderP == nullptr)
    {
      delete stageP;
      delete runP;
      free(blocksP);
      free(orderP);
      stageP = runP = nullptr;
      blocksP = nullptr;
      orderP = nullptr;
      return nullptr;
    }
  }
  // The results of what goes out here reach their owners through their
  // own result words.
  if (used + bytes > stageBytes || nBlocks == maxBlocks)
    (void)writeOut();
  return dataOf(stageP) + used;
}

bool LogWrapRun::hold(void *keyP, AcquireRtn tryAcquire, ReleaseRtn release)
{
  if (holdKeyP == keyP)
    return true;
  if (holdKeyP != nullptr)
    (void)writeOut();
  if (!tryAcquire(keyP))
    return false;
  holdKeyP = keyP;
  holdRelease = release;
  return true;
}

void LogWrapRun::add(const RepDiskAddr &repDA, int nSectors, FinishRtn finish, void *argP, uint64_t cookie,
                     Errno *resultP)
{
  LOGASSERT_TEXT(stageP != nullptr && nBlocks < maxBlocks && used + nSectors * sectorSize <= stageBytes,
                 "room for the staged block");
  Block &b = blocksP[nBlocks];
  b.repDA = repDA;
  b.nSectors = nSectors;
  b.offset = used;
  b.finish = finish;
  b.argP = argP;
  b.cookie = cookie;
  b.resultP = resultP;
  orderP[nBlocks] = nBlocks;
  nBlocks++;
  used += nSectors * sectorSize;
}

void LogWrapRun::releaseHold()
{
  if (holdKeyP == nullptr)
    return;
  holdRelease(holdKeyP);
  holdKeyP = nullptr;
  holdRelease = nullptr;
}

Errno LogWrapRun::writeOut()
{
  // By the first replica's disk and sector; blocks of one address keep
  // the order they were staged in, each in a run of its own.
  std::stable_sort(orderP, orderP + nBlocks, [this](int x, int y) {
    const DiskAddr96 a = blocksP[x].repDA.extract(0), b = blocksP[y].repDA.extract(0);
    if (a.getDiskNum() != b.getDiskNum())
      return a.getDiskNum() < b.getDiskNum();
    return a.getSector() < b.getSector();
  });
  Errno result = E_OK;
  int first = 0;
  while (first < nBlocks)
  {
    int count = 1;
    int nSectors = blocksP[orderP[first]].nSectors;
    while (first + count < nBlocks)
    {
      const Block &next = blocksP[orderP[first + count]];
      if (sectorOffsetIn(blocksP[orderP[first]].repDA, next.repDA) != nSectors ||
          (nSectors + next.nSectors) * sectorSize > maxRunBytes)
        break;
      nSectors += next.nSectors;
      count++;
    }
    const Errno err = writeRun(first, count, nSectors);
    if (result == E_OK)
      result = err;
    first += count;
  }
  nBlocks = 0;
  used = 0;
  releaseHold();
  return result;
}

Errno LogWrapRun::writeRun(int first, int count, int nSectors)
{
  char *dst = dataOf(runP);
  for (int i = 0; i < count; i++)
  {
    const Block &b = blocksP[orderP[first + i]];
    memcpy(dst, dataOf(stageP) + b.offset, static_cast<size_t>(b.nSectors) * sectorSize);
    dst += static_cast<size_t>(b.nSectors) * sectorSize;
  }
  const Block &head = blocksP[orderP[first]];
  Errno err = sgP->writeRepDA(head.repDA, nSectors, runP, 0);
  if (err == E_DISK_UNAVAIL)
    err = E_OK;
  __atomic_fetch_add(&nRunWrites, 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&nRunBlocks, static_cast<uint64_t>(count), __ATOMIC_RELAXED);
  for (int i = 0; i < count; i++)
  {
    const Block &b = blocksP[orderP[first + i]];
    *b.resultP = err;
    b.finish(b.argP, dataOf(stageP) + b.offset, b.cookie, err);
  }
  return err;
}

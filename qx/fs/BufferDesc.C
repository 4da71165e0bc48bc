// Buffer descriptors: construction, the destructor's checks, the first
// disk address, the reservation of descriptors, and the buffer hash table.
#include "qx/fs/BufferDesc.h"

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenInstance.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSegment.h"

namespace {
const MutexName BufDescCacheObjName = 137;       // "BufDescCacheObj"
const MutexName BufferDescClassMutexName = 83;   // "BufferDesc class mutex"
const MutexName DirtyListMutexName = 115;        // "Dirty list mutex"
const CondvarName DescRsvCondName = 42;          // "wait for buffer desc reservation"
const CondvarName UpdateLoggerCondName = 61;     // "UpdateLoggerInstanceCondVar"
const int WaitBufDescReservation = 8207;         // "waiting for buf desc reservation"

StaticThCond descRsvCond;
}  // namespace

StaticThMutex BufferDesc::classMutex;
ThCond *BufferDesc::descRsvCondP = nullptr;
int32_t BufferDesc::nDescRsvCur = 0;

void BufferDesc::classInit()
{
  GlobalFS *gP = gblFS();
  LOGASSERT_TEXT(gP != nullptr, "Shared.gblFSP != NULL");
  classMutex.init(BufferDescClassMutexName);
  descRsvCond.init(&classMutex, DescRsvCondName);
  descRsvCondP = &descRsvCond;
  nDescRsvCur = 0;
  gP->dirtyListMutex.init(DirtyListMutexName);
  registerBufferStealRoutines();
  registerBufferBlockChecks();
}

BufferDesc::BufferDesc()
  : CacheObj(BufDescCacheObjName),
    smallBufferUse(0),
    bufLk(this, objTypeData),
    dataUpdate(BufferDesc::writeForLogWrap, this, UpdateLoggerCondName)
{
  addrValid = dataValid = addrDirty = synchedStale = mapped = mmapNeedFlush = 0;
  dirtyFrom = 0;
  dataDirty = 0;
  prefetched = writebehind = 0;
  dirtyTo = 0;
  ownerInstP = nullptr;
  ioState = BufferNoIO;
  dspbsP = nullptr;
  bufferdataBlockNum = -1;
  blockOffset = bufferOffset = validBufferLength = initializedDataLength = 0;
  synched = fsDiskAddr();
  assigned = fsDiskAddr();
  dataBufP = nullptr;
  ofP = nullptr;
  nextBgOnOpenFileP = prevBgOnOpenFileP = nullptr;
  nextBdOnDirtyP = prevBdOnDirtyP = nullptr;
  syncNum = 0;
  isOnDirtyList = 0;
  nextBdOnListP = prevBdOnListP = nullptr;
  whichBufList = noBufList;
  dataCopiedSnapId = 0;
  freshUntilWritten = 0;
  setPrefetched(0);
  setWritebehind(0);
}

bool BufferDesc::isSGPanicked() const
{
  StripeGroup *sgPtr = sgP.get();
  return sgPtr != nullptr && sgPtr->isPanicked();
}

BufferDesc::~BufferDesc()
{
  bool panicked = isSGPanicked();
  LOGASSERT_TEXT(getObjList() == LRU_NONE, "getObjList() == 0x0F");
  LOGASSERT_TEXT(!cached, "!cached");
  LOGASSERT_TEXT(nextBgOnOpenFileP.isNull(), "nextBgOnOpenFileP == __null");
  LOGASSERT_TEXT(prevBgOnOpenFileP.isNull(), "prevBgOnOpenFileP == __null");
  LOGASSERT_TEXT((!isPrefetch() && !isWritebehind()) || panicked,
                 "(!isPrefetch() && !isWritebehind()) || isSGPanicked");
  LOGASSERT_TEXT((!dataDirty && !addrDirty && !synchedStale) || panicked,
                 "(!dataDirty && !addrDirty && !synchedStale) || isSGPanicked");
  LOGASSERT_TEXT(ioState == BufferNoIO, "ioState == BufferNoIO");
  LOGASSERT_TEXT(dataBufP.isNull(), "dataBufP == __null");
  LOGASSERT_TEXT(whichBufList == noBufList, "whichBufList == noBufList");
  LOGASSERT_TEXT(nextBdOnListP.isNull(), "nextBdOnListP == __null");
  LOGASSERT_TEXT(prevBdOnListP.isNull(), "prevBdOnListP == __null");
  LOGASSERT_TEXT(ownerInstP.isNull(), "ownerInstP == __null");
  LOGASSERT_TEXT(dspbsP.isNull(), "dspbsP == __null");
  // dataUpdate, bufLk's conditions and the mutex go with the members.
}

const fsDiskAddr &BufferDesc::setAddr(const fsDiskAddr &da)
{
  if (addrValid || addrDirty || synchedStale)
    logAssertFailed(2, __FILE__, __LINE__, synchedStale * 100 + addrDirty * 10 + addrValid, 0, 0,
                    nullptr, "!addrValid && !addrDirty && !synchedStale");
  synched = da;
  synched.nSubblocks = da.nSubblocks;
  assigned = da;
  assigned.nSubblocks = da.nSubblocks;
  addrValid = 1;
  return assigned;
}

void BufferDesc::GetDescriptorReservation(int n)
{
  classMutex.acquire();
  while (nDescRsvCur + n > MAX_RESERVED_BUF_DESCRIPTORS)
    (void)descRsvCondP->wait(WaitBufDescReservation, "waiting for buf desc reservation");
  nDescRsvCur += n;
  classMutex.release();
}

void BufferDesc::ReleaseDescriptorReservation(int n)
{
  classMutex.acquire();
  LOGASSERT_TEXT(nDescRsvCur >= n, "nDescRsvCur >= n");
  nDescRsvCur -= n;
  descRsvCondP->broadcast(E_OK);
  classMutex.release();
}

// ---- The table

BufferHashTab::BufferHashTab(int64_t pagePoolBytes)
  : SharedHashTab(objClassData, 0, static_cast<int>(static_cast<uint32_t>(pagePoolBytes >> 14)), 32, 0)
{
}

void *BufferHashTab::operator new(size_t n) noexcept
{
  return shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(n), mdPermanent, muFsBufferDesc, nullptr,
                                            "BufferHashTab");
}

void BufferHashTab::operator delete(void *p)
{
  shSeg()->unpinnedMallocPool.shFree(p, muFsBufferDesc);
}

CacheObj *BufferHashTab::new_entry()
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(BufferDesc), mdPermanent, muFsBufferDesc, nullptr,
                                               "BufferDesc");
  return p == nullptr ? nullptr : new (p) BufferDesc();
}

void BufferHashTab::delete_entry(CacheObj *cP)
{
  if (cP == nullptr)
    return;
  static_cast<BufferDesc *>(cP)->~BufferDesc();
  shSeg()->unpinnedMallocPool.shFree(cP, muFsBufferDesc);
}

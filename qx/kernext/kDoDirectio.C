// The module's own part of direct I/O: the blocks of a direct transfer
// that this node reaches itself move between the caller's pinned buffer
// and the disks through the layer's disk I/O, on the calling thread,
// without a request to the daemon.  A block's address comes from the
// level-1 indirect block this node caches (the daemon is asked only when it
// is not cached or is busy), each block's transfer goes to one replica on
// a disk of this node, and the transfers of up to a batch of blocks are in
// flight together.  Everything else (a hole, a write of two replicas, a
// disk reached through a server or not available, a failed transfer, whose
// recovery is the daemon's) ends the kernel's part with the bytes of the
// leading blocks moved counted: 696 hands the rest to the daemon, 238 to
// the buffer cache.
#include "qx/disk/Disk.h"
#include "qx/disk/DiskSched.h"
#include "qx/fs/IndBlockKey.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxDirectIO.h"
#include "qx/kernext/kxFattr.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/kxXAttr.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The daemon's answer to request 121, checked before it is used: at most
// two replicas and no more subblocks than a block has.
Errno addrFromDaemon(KernelOperation *kopP, OpenFile *ofP, int64_t blockNum, fsDiskAddr *daP)
{
  uint8_t raw[32] = {};
  static_assert(sizeof(fsDiskAddr) <= sizeof raw);
  Errno err = kPVXRetrieveDiskAddr(kopP, ofP, blockNum, raw);
  if (err != E_OK)
    return err;
  __builtin_memcpy(static_cast<void *>(daP), raw, sizeof *daP);
  if (daP->nValidDiskAddrs > RepDiskAddr::MAX_REPLICAS ||
      daP->nSubblocks > ofP->metadata.subblocksPerFileBlock)
    return E_VALIDATE;
  return E_OK;
}

// The bytes of an indirect block's buffer: page-pool data lies at the same
// address here; a buffer of the segment is reached by its kernel form.
const char *indBufferData(Buffer *bufP)
{
  if (bufP == nullptr || bufP->getDataLen() <= 0)
    return nullptr;
  if (bufP->getMemArea() == Buffer::areaPagePool)
    return kPtr<const char>(bufP->getDataAddr());
  return daemonRecord<char>(reinterpret_cast<const void *>(static_cast<uintptr_t>(bufP->getDataAddr())),
                            static_cast<uint64_t>(bufP->getDataLen()));
}

// Whether every replica names a disk of the file system.
bool replicasNameDisks(const RepDiskAddr &rda, const StripeGroup *sgP)
{
  for (int i = 0; i < rda.nValidDiskAddrs; i++)
  {
    const int dn = rda.da[i].getDiskNum();
    if (dn <= 0 || dn > sgP->sgDesc.nDiskDataItems)
      return false;
  }
  return true;
}

// The descriptor record of disk number dn in the segment, or null.
const SGDiskData *diskRecord(const StripeGroup *sgP, int dn)
{
  if (dn < 1 || dn > sgP->sgDesc.nDiskDataItems || dn > MAX_DISKS_PER_SG)
    return nullptr;
  return daemonRecord<SGDiskData>(sgP->sgDesc.diskDataPP[dn - 1], sizeof(SGDiskData));
}

// The layer's name of a disk: a block device by its number, a disk file
// of this node by its inode number.
uint64_t kioDevice(const Disk *d)
{
  return d->devType == 'Z' ? (d->getDevId() | CXI_FILE_DISK_DEV) : d->getDevId();
}

// A transfer of the replica's sectors made ready on disk d: checked and
// counted in flight on the disk.  696 for a disk this node does not reach
// itself.
Errno readyOnDisk(StripeGroup *sgP, Disk *d, const DiskAddr96 &da, int nSectors, int isRead, uint32_t dataAddr,
                  const cxiXmem_t *xmemP, KDioTransfer *tP)
{
  // Only a device this node opened: a disk reached through a server, or
  // not open here, is the daemon's.
  if (d->lanAttached != 0 || d->fileHandle < 0 || d->online == 0 || (d->devType == 'Z' && d->devSubT != 'Z'))
    return E_DIRECT_NOT_HERE;
  const int ss = sectorSizeOrDefault(sgP->sgDesc.sectorSize);
  if (d->getSectorSize() != ss)
    return E_DIRECT_NOT_HERE;
  const int64_t sector = static_cast<int64_t>(da.getSector());
  // An address past the disk's end is the daemon's to refuse and log.
  if (sector < 0 || nSectors <= 0 || d->diskSize <= 0 || sector > d->diskSize - nSectors)
    return E_DIRECT_NOT_HERE;
  if (!isRead && sector == 0)
    return E_SECTOR_ZERO;
  DiskSched *s = d->getSched();
  if (s == nullptr || dataAddr < xmemP->attachment)
    return E_DIRECT_NOT_HERE;
  Errno err = s->dioStart(sgP->panicked != 0);
  if (err != E_OK)
    return err;
  tP->schedP = s;
  tP->bytes = static_cast<uint32_t>(nSectors) * static_cast<uint32_t>(ss);
  tP->req.dataAddr = xmemP->attachment;
  tP->req.isWrite = isRead ? 0 : 1;
  tP->req.dev = kioDevice(d);
  tP->req.sector = sector;
  tP->req.sectorSize = ss;
  tP->req.nSectors = nSectors;
  tP->req.bufOffset = static_cast<int32_t>(dataAddr - xmemP->attachment);
  tP->req.result = -EIO;
  return E_OK;
}

// The end of a transfer made ready, once the layer set its result: counted
// on its disk, no longer in flight there.  696 when it failed: the daemon
// makes it again and does the recovery.
Errno finishOnDisk(KDioTransfer *tP)
{
  DiskSched *s = tP->schedP;
  if (tP->req.result == 0)
  {
    // Counted as the scheduler counts a data write: durable at the next
    // flush point, fsync, sync or close, which flush every disk whose
    // count moved.
    if (tP->req.isWrite != 0)
    {
      __atomic_add_fetch(&s->dataWritesDone, 1, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&s->otherWritesDone, 1, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&s->writesDone, 1, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&s->nWritesDone, 1, __ATOMIC_RELAXED);
    }
    else
      __atomic_add_fetch(&s->nReadsDone, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&s->bytesTransferred, static_cast<int64_t>(tP->bytes), __ATOMIC_RELAXED);
    __atomic_add_fetch(&s->kernelDirectIOs, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&s->kernelDirectBytes, static_cast<uint64_t>(tP->bytes), __ATOMIC_SEQ_CST);
  }
  s->dioComplete();
  return tP->req.result == 0 ? E_OK : E_DIRECT_NOT_HERE;
}

// One piece of a pass: a block's address at the pass's first sector, and
// the bytes it moves.
struct DioPiece
{
  RepDiskAddr rda;
  uint32_t dataAddr;
  uint32_t bytes;
};

}  // namespace

Errno DiskSched::dioStart(bool sgPanicked)
{
  Errno err = mutex.kAcquire();
  if (err != E_OK)
    return err;
  if (ioState == ioQuiescing)
  {
    mutex.release();
    return sgPanicked ? E_PANIC : E_DISK_QUIESCING;
  }
  nDirectIOs++;
  mutex.release();
  return E_OK;
}

void DiskSched::dioComplete()
{
  if (mutex.kAcquire() != E_OK)
    return;
  if (nDirectIOs > 0)
    nDirectIOs--;
  if (nDirectIOs == 0)
    quiesceCond.broadcast(E_OK);
  mutex.release();
}

Errno StripeGroup::kDirectioFSDA(const RepDiskAddr &rda, int nSectors, int isRead, uint32_t dataAddr,
                                 cxiXmem_t *xmemP, KDioTransfer *tP)
{
  // A broken or ditto address: the daemon gives its answer and logs it.
  if (rda.isBroken() || rda.isDITTO() || rda.nValidDiskAddrs < 1 || rda.nValidDiskAddrs > RepDiskAddr::MAX_REPLICAS)
    return E_DIRECT_NOT_HERE;
  if (panicked != 0)
    return E_PANIC;
  // Replicated writes are the daemon's: it logs them first.
  if (!isRead && rda.nValidDiskAddrs > 1)
    return E_DIRECT_NOT_HERE;
  if (!replicasNameDisks(rda, this))
    return E_DIRECT_NOT_HERE;
  // The replicas whose disks are available, read under the descriptor's
  // mutex; a disk in recovery or down is the daemon's to judge.
  bool usable[RepDiskAddr::MAX_REPLICAS] = {false, false};
  Errno err = descMutex.kAcquire();
  if (err != E_OK)
    return err;
  for (int r = 0; r < rda.nValidDiskAddrs; r++)
  {
    const SGDiskData *rec = diskRecord(this, rda.da[r].getDiskNum());
    usable[r] = rec != nullptr && rec->availability == DiskAvailable &&
                (rec->status == InUse || rec->status == Replacement);
  }
  descMutex.release();
  for (int r = 0; r < rda.nValidDiskAddrs; r++)
  {
    if (!usable[r])
    {
      // A write must reach its one replica; a read may take the other.
      if (!isRead)
        return E_DIRECT_NOT_HERE;
      continue;
    }
    const int index = rda.da[r].getDiskNum() - 1;
    Disk *d = index >= 0 && index < MAX_DISKS_PER_SG ? diskPP[index].get() : nullptr;
    if (d == nullptr)
      return E_DIRECT_NOT_HERE;
    err = readyOnDisk(this, d, rda.da[r], nSectors, isRead, dataAddr, xmemP, tP);
    if (err != E_DIRECT_NOT_HERE || !isRead)
      return err;
  }
  return E_DIRECT_NOT_HERE;
}

Errno FileMetadata::kRetrieveDataBlockDiskAddr(KernelOperation *kopP, int64_t blockNum, fsDiskAddr *daP)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sgP = kopP->getSGP();
  daP->setNULL();
  daP->nSubblocks = 0;
  if (fP == nullptr || sgP == nullptr || blockNum < 0 || dataBlocksPerIndirectBlock <= 0 ||
      inode.maxDataReplicas < 1 || inode.maxDataReplicas > RepDiskAddr::MAX_REPLICAS)
    return E_VALIDATE;
  const int64_t indIndex = blockNum / dataBlocksPerIndirectBlock;
  SharedHashTab *htP = kSharedHashTable(objClassIndBlock);
  if (htP == nullptr || indIndex >= IND_KEY_BLOCK_LIMIT)
    return addrFromDaemon(kopP, fP, blockNum, daP);
  CacheObj *cP = nullptr;
  const ObjKey k = MakeIndBlockKey(indBlockHashKey1, fP->getInodeNum(), 1, indIndex);
  if (htP->lookupAndHold(&cP, k, sgP, LO_NO_DAEMON) != E_OK)
    return addrFromDaemon(kopP, fP, blockNum, daP);
  if (cP->getObjClass() != objClassIndBlock)
  {
    cP->cacheObjReleM();
    return addrFromDaemon(kopP, fP, blockNum, daP);
  }
  auto *ibdP = static_cast<indBlockDesc *>(cP);
  // lx without waiting: a descriptor the daemon is changing or writing is
  // its to answer for.
  int got = lm_nl;
  const Errno lockErr = ibdP->lk.lock_vfs_v(cP, lm_lx, LKV_NOWAIT, &got);
  cP->cacheObjReleM();
  if (lockErr != E_OK)
    return lockErr == E_DAEMON_DEATH ? lockErr : addrFromDaemon(kopP, fP, blockNum, daP);
  const bool pseudo = ibdP == pseudoIbdP.get();
  const int fanout = pseudo ? dataPtrsPerInode : dataBlocksPerIndirectBlock;
  const int reps = inode.maxDataReplicas;
  const int daSize = sgP->sgDesc.diskAddrSize;
  const int64_t slot = blockNum - indIndex * dataBlocksPerIndirectBlock;
  Buffer *bufP = ibdP->bufferP.get();
  const char *dataP = ibdP->isValid() ? indBufferData(bufP) : nullptr;
  Errno err = E_OK;
  if (dataP == nullptr || (daSize != 6 && daSize != 12) || fanout <= 0)
    err = E_DIRECT_NOT_HERE;
  else if (pseudo && blockNum >= dataPtrsPerInode)
    err = E_HOLE;
  else if (slot >= fanout ||
           IndirectBlock::headerLen + (slot + 1) * reps * daSize > static_cast<int64_t>(bufP->getDataLen()))
    err = E_DIRECT_NOT_HERE;
  else
  {
    DiskAddrContainer dac;
    dac.init(const_cast<char *>(dataP) + IndirectBlock::headerLen, daSize, fanout * reps);
    daP->getFromArray(&dac, static_cast<int>(slot), reps);
  }
  ibdP->lk.unlock_vfs(cP, got);
  if (err == E_DIRECT_NOT_HERE)
    return addrFromDaemon(kopP, fP, blockNum, daP);
  if (err != E_OK)
    return err;
  if (daP->isOK() && !daP->isDITTO())
  {
    daP->nSubblocks = static_cast<uint8_t>(subblocksPerFileBlock);
    if (blockNum == __atomic_load_n(&lastDataBlock, __ATOMIC_SEQ_CST) && inode.lastBlockSubblocks != 0)
      daP->nSubblocks = static_cast<uint8_t>(inode.lastBlockSubblocks);
  }
  return E_OK;
}

namespace {

// The pieces of a pass made ready in file order and moved together: the
// bytes of the leading pieces that moved are added to *bytesDoneP; the
// first failure (to make a piece ready, or of its transfer) is the result.
Errno movePieces(StripeGroup *sgP, const DioPiece *pieces, int n, int isRead, cxiXmem_t *xmemP,
                 uint32_t *bytesDoneP)
{
  KDioTransfer ts[CXI_KIO_BATCH_MAX];
  const uint32_t ss = static_cast<uint32_t>(sectorSizeOrDefault(sgP->sgDesc.sectorSize));
  int ready = 0;
  Errno err = E_OK;
  for (; ready < n; ready++)
  {
    const DioPiece &p = pieces[ready];
    err = sgP->kDirectioFSDA(p.rda, static_cast<int>(p.bytes / ss), isRead, p.dataAddr, xmemP, &ts[ready]);
    if (err != E_OK)
      break;
  }
  if (ready == 0)
    return err;
  cxiKIOReq_t reqs[CXI_KIO_BATCH_MAX];
  for (int i = 0; i < ready; i++)
    reqs[i] = ts[i].req;
  if (cxiKDoIOBatch(reqs, ready) != 0)
    for (int i = 0; i < ready; i++)
      reqs[i].result = -EINVAL;
  Errno first = E_OK;
  for (int i = 0; i < ready; i++)
  {
    ts[i].req.result = reqs[i].result;
    const Errno moved = finishOnDisk(&ts[i]);
    if (first == E_OK && moved != E_OK)
      first = moved;
    if (first == E_OK)
      *bytesDoneP += ts[i].bytes;
  }
  return first != E_OK ? first : err;
}

}  // namespace

bool FileMetadata::kCheckDioAttr(KernelOperation *kopP)
{
  if (IB_hasXAttr.get(inode.summaryBits) == 0 || ofP.get() == nullptr)
    return false;
  static const char name[] = "DIRECTIO";
  XAttrAccess attrs;
  const char *valueP = nullptr;
  int valueLen = -1;
  if (attrs.prepare(kopP, ofP.get()) != E_OK ||
      attrs.getattr(3, name, static_cast<int>(sizeof name - 1), &valueP, &valueLen) != E_OK)
    return false;
  return valueP != nullptr && valueLen > 0 && (valueP[0] & 0x1) != 0;
}

Errno OpenFile::kDoDirectio(KernelOperation *kopP, unsigned isRead, int64_t offset, uint32_t length,
                            uint32_t dataAddr, cxiXmem_t *xmemP, uint32_t *bytesDoneP)
{
  *bytesDoneP = 0;
  StripeGroup *sgP = kopP->getSGP();
  if (sgP == nullptr || offset < 0)
    return E_INVAL;
  const int ss = sectorSizeOrDefault(sgP->sgDesc.sectorSize);
  if (length % static_cast<uint32_t>(ss) != 0)
    return E_INVAL;
  const int64_t bs = metadata.dataBytesPerFileBlock;
  const int64_t sbs = sgP->sgDesc.subblockSize;
  if (bs <= 0 || sbs <= 0 || bs % ss != 0)
    return E_DIRECT_NOT_HERE;
  // The addresses of up to a batch of blocks are found first (asking the
  // daemon where the cache has none), and only then are the transfers
  // made ready and moved together: no transfer is counted in flight on a
  // disk while the daemon is asked.
  DioPiece pieces[CXI_KIO_BATCH_MAX];
  int n = 0;
  auto moveGathered = [&]() {
    const Errno e = movePieces(sgP, pieces, n, isRead != 0 ? 1 : 0, xmemP, bytesDoneP);
    n = 0;
    return e;
  };
  auto endWith = [&](Errno e) {
    const Errno moved = moveGathered();
    return moved != E_OK ? moved : e;
  };
  while (length > 0)
  {
    const int64_t blockNum = offset / bs;
    const int64_t inBlock = offset % bs;
    fsDiskAddr fsda;
    if (metadata.kRetrieveDataBlockDiskAddr(kopP, blockNum, &fsda) != E_OK)
      return endWith(E_DIRECT_NOT_HERE);
    const bool hole = fsda.isNULL();
    // A whole block into a hole: the daemon gives it a block.
    if (hole && isRead == 0 && inBlock == 0 && length >= bs)
      return endWith(E_DIRECT_NOT_HERE);
    if (hole || (fsda.isOK() && !fsda.da[0].isMarker() && fsda.da[0].isPhantom()))
      return endWith(E_HOLE);
    if (!fsda.isOK() || fsda.isDITTO())
      return endWith(E_DIRECT_NOT_HERE);
    const int64_t allocated = int64_t{fsda.nSubblocks} * sbs;
    if (inBlock >= allocated)
      return endWith(E_OK);
    const uint32_t pass = static_cast<uint32_t>(allocated - inBlock < length ? allocated - inBlock : length);
    DioPiece &p = pieces[n++];
    p.rda = fsda;
    p.rda.incSectorAddress(inBlock / ss);
    p.dataAddr = dataAddr;
    p.bytes = pass;
    // A write ends with a block only partly allocated.
    if (isRead == 0 && allocated < bs)
      return endWith(E_OK);
    offset += pass;
    dataAddr += pass;
    length -= pass;
    if (n == CXI_KIO_BATCH_MAX)
    {
      const Errno e = moveGathered();
      if (e != E_OK)
        return e;
    }
  }
  return moveGathered();
}

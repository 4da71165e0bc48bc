// The file-id search's walk of one user file's addresses
// (FileMetadata::traverseIndBlock): instead of repairing the file, every
// address it holds is checked against the search's ranges in the manager
// data, and what matches goes to the broken-address report of the walk.
#include "qx/cfgmgr/sgmgr/FiduRanges.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/pit/BrokenAddrMsg.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// Files the search never walks.
bool notWalked(uint32_t ino)
{
  return ino == 5 || ino == 6;
}

// One file's walk: what its steps share.
class FileAddrWalk
{
 public:
  FileAddrWalk(FileMetadata &m, BrokenAddrMsg *msgP)
    : m(m), fP(m.ofP.get()), sgP(fP->sgP.get()), mgrP(SGMgrData::of(sgP)), msgP(msgP)
  {
  }
  Errno run();

 private:
  Errno fragment();
  Errno level(int l);
  Errno report(const fsDiskAddr &da);

  FileMetadata &m;
  OpenFile *fP;
  StripeGroup *sgP;
  SGMgrData *mgrP;
  BrokenAddrMsg *msgP;
  int64_t fragEntry = -1;  // the address entry of the last block when it is a fragment
  int64_t dataSectors = 0;
};

Errno FileAddrWalk::report(const fsDiskAddr &da)
{
  if (msgP == nullptr)
    return E_OK;
  return msgP->addDA(static_cast<int64_t>(fP->getInodeNum()), fP->getSnapId(), m.inode.getStatus(), -1, da);
}

// A last block shorter than a block is checked with its own length, and
// the walk of level 1 stops at its entry.
Errno FileAddrWalk::fragment()
{
  const StripeGroupDesc *d = sgP->getSGDescP();
  const int lastSub = m.inode.lastBlockSubblocks;
  if (lastSub < 1 || lastSub > m.getSubblocksPerFileBlock() - 1)
    return E_OK;
  int64_t size = 0, ldb = -1;
  m.getFileSizeAndLDB(&size, &ldb);
  if (ldb < 0)
    return E_OK;
  fsDiskAddr da;
  Errno err = m.retrieveDataBlockDiskAddr(ldb, nullptr, &da, nullptr, 0);
  if (err != E_OK)
    return err;
  fragEntry = ldb * m.inode.maxDataReplicas;
  if (da.isBroken())
    return mgrP->fiduAnyDisk ? report(da) : E_OK;
  if (!da.isOK() || da.isDITTO())
    return E_OK;
  const int64_t fragSectors = static_cast<int64_t>(lastSub) * d->subblockSize / sectorSizeOrDefault(d->sectorSize);
  fsDiskAddr found;
  for (int k = 0; k < da.nValidDiskAddrs && k < RepDiskAddr::MAX_REPLICAS; k++)
    if (mgrP->CheckDiskAddress(static_cast<int32_t>(fP->getInodeNum()), da.da[k].getDiskNum(),
                               static_cast<int64_t>(da.da[k].getSector()), fragSectors) == E_FIDU_MATCH)
      found.append(da.da[k]);
  return found.nValidDiskAddrs > 0 ? report(found) : E_OK;
}

Errno FileAddrWalk::level(int l)
{
  const StripeGroupDesc *d = sgP->getSGDescP();
  const int fanout = m.indFanout(l);
  const int entries = fanout * (l == 1 ? m.inode.maxDataReplicas : m.inode.maxMetadataReplicas);
  const int64_t sectorsPerAddr = l == 1 ? dataSectors : d->getSectorsPerIndBlock();
  int64_t next = 0;
  for (;;)
  {
    indBlockDesc *ibdP = nullptr;
    Errno err = m.accessNextIndBlock(l, next, 1, &ibdP);
    if (err != E_OK || ibdP == nullptr)
      return err;
    err = m.makeIndBufferValid(ibdP);
    if (err == E_OK && ibdP->bufferP.get() != nullptr)
    {
      diskAddr_par par;
      par.owner = static_cast<int32_t>(fP->getInodeNum());
      par.count = entries;
      par.sectorsPerAddr = static_cast<int32_t>(sectorsPerAddr);
      // The entries of the last block's fragment on: checked above with
      // the fragment's own length.  Found from the block's index, so that
      // a missing block before it cannot shift the count.
      const int64_t first = ibdP->getIndIndex() * entries;
      if (l == 1 && fragEntry >= first && fragEntry < first + entries)
      {
        par.limited = 1;
        par.limitIndex = fragEntry - first;
      }
      par.addrs.init(dataOf(ibdP->bufferP.get()) + IndirectBlock::headerLen, d->diskAddrSize, entries);
      fsDiskAddr found;
      if (mgrP->CheckDiskAddress(&par, &found) == E_FIDU_MATCH)
        err = report(found);
    }
    next = ibdP->getIndIndex() + 1;
    m.releaseIndirectBlock(ibdP);
    if (err != E_OK)
      return err;
  }
}

Errno FileAddrWalk::run()
{
  LOGASSERT_TEXT(m.isInodeValid(), "ofP->isInodeValid()");
  if (notWalked(fP->getInodeNum()))
    return E_OK;
  const StripeGroupDesc *d = sgP->getSGDescP();
  dataSectors = static_cast<int64_t>(m.getSubblocksPerFileBlock()) * d->subblockSize /
                sectorSizeOrDefault(d->sectorSize);
  Errno err = fragment();
  const int L = m.inode.getIndirectionLevel();
  for (int l = 1; err == E_OK && L != INDIRECTION_INODE && l <= L; l++)
    err = level(l);
  return err;
}

}  // namespace

Errno FileMetadata::traverseIndBlock(int, FSOperation *, unsigned *, BrokenAddrMsg *msgP)
{
  SGMgrData *mgrP = SGMgrData::of(ofP.get()->sgP.get());
  Errno err = mgrP->setFiduRefCount();
  if (err != E_OK)
    return err;
  FileAddrWalk w(*this, msgP);
  err = w.run();
  mgrP->resetFiduRefCount();
  return err;
}

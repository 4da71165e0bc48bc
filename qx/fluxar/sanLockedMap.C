// The locked block map of a file for a SAN client (CollectFSMapInfo,
// sanLockedMap.h): the hold registered here and at the file's metanode,
// a partial last block expanded, the extents collected after the file was
// written back, holes allocated when the client will write them.
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fluxar/sanHold.h"
#include "qx/fluxar/sanLockedMap.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SanMapInfo.h"
#include "qx/fs/SizeChange.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

const unsigned HOOK_SAN_MAP = 0x4B2F0078;

// Holds a map whose hold is registered here, and which the metanode has
// not accepted yet, until the point is disarmed (count -1), so that a test
// can act while the file's SAN state is being entered.
TriggerPoint holdSanMapEntering("holdSanMapEntering", "Hold SAN maps entering the active map until disarmed");

void holdWhileEntering()
{
  if (!holdSanMapEntering.goesOffStanding())
    return;
  while (holdSanMapEntering.isEnabled())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdSanMapEntering trigger");
}

// What one map call holds and must undo when it fails.
struct MapCall
{
  SanFileCall f;
  bool tookMetanode = false;
  FluxarInstance *instP = nullptr;
  HiResTime oldLease = *HiResTime::neverP;
  HiResTime now;
  HiResTime lease;
  NodeAddr mnode;
  bool partialLast = false;

  MapCall(StripeGroup *sgP, int32_t ino, GenNum gen) : f(sgP, ino, gen) {}
};

bool partialCount(const FileMetadata &m, int frag)
{
  return frag > 0 && frag != m.getSubblocksPerFileBlock();
}

// The last block is a partial fragment on disk, or in the metanode's
// cache where a write not yet written back made it one (the inode learns
// of it only when the block is written).
bool partialLastBlock(const OpenFile *ofP)
{
  const FileMetadata &m = ofP->metadata;
  return partialCount(m, m.getLastBlockSubblocks()) ||
         (mnodeStatusIs(ofP, MN_ACTIVE) && partialCount(m, m.getFragmentSubblocks()));
}

// Steps 4 to 7: exported, this node the file's metanode when it can
// become it (its metanode state set up), the file's state entering the
// map, its metanode known.
Errno takeMapRole(MapCall *cP)
{
  StripeGroup *sgP = cP->f.sgP;
  Errno err = E_OK;
  if (sgP->FluxarExport == 0 && (err = sgP->requestFluxarExport()) != E_OK)
    return err;
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP != nullptr && ccP->ccFluxarExport == 0 && PropagateCCFluxarExport(ccP, true) != 0)
    TRACE_X(TRACE_fluxar, 2, HOOK_SAN_MAP, "CollectFSMapInfo: the export could not be told to every node");
  sanMdcConfig *mdcP = sgP->sanMdcConfigP.get();
  if (mdcP == nullptr || mdcP->sanInstListP == nullptr)
    return E_NOTREADY;
  err = cP->f.takeRole(lm_ro, enteringFluxarActiveMap, true, &cP->tookMetanode);
  if (err != E_OK)
    return err;
  cP->mnode = cP->f.metanode();
  return cP->mnode == NodeAddr(-1) ? E_SAN_NO_METANODE : E_OK;
}

// Step 10: a partial last fragment made a full block, under an exclusive
// byte-range lock on the block and exempt from quotas, before the client
// sees the map.
Errno expandUnderLock(MapCall *cP)
{
  OpenFile *ofP = cP->f.ofP;
  FileMetadata &m = ofP->metadata;
  const int64_t bpb = m.getDataBytesPerFileBlock();
  const int64_t last = m.getLastDataBlock();
  SizeChangeRange bytes;
  Errno err = bytes.lock(ofP, last * bpb, static_cast<uint64_t>((last + 1) * bpb - 1));
  if (err != E_OK)
    return err;
  const uint32_t savedQuota = currentQuotaFlags();
  setQuotaFlags(savedQuota | 0x3);
  err = cP->f.op.expandLastBlock(ofP, last, 0);
  setQuotaFlags(savedQuota);
  return err;
}

// The expansion made lasting before the map is measured.  The metanode
// keeps a new address of the last block in its cache until the block is
// written, so the file is written back now: the block map and the inode
// then name the full block, and the header's allocated size, the
// extent's length and the disks agree.  The file is then marked as
// holding space past its size (sanMarkSpacePastSize), so that no shrink
// of the block gives its subblocks to other files while a client holds
// the map.
Errno expandLastFragment(MapCall *cP)
{
  OpenFile *ofP = cP->f.ofP;
  FileMetadata &m = ofP->metadata;
  Errno err = expandUnderLock(cP);
  if (err != E_OK)
    return err;
  err = ofP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  err = m.flushFile(FLUSH_HAVE_FLAG, WholeFileRange, nullptr, nullptr, nullptr);
  ofP->ReleaseFlushFlag(0);
  // Here when this node is the metanode, else when the metanode learns
  // of the hold.
  if (err == E_OK)
    sanMarkSpacePastSize(ofP);
  return err;
}

// Steps 11 to 15: the range and the form chosen, the header filled.
// *countP the extents to collect, *cutP when the buffer holds fewer than
// the range has blocks.
struct MapShape
{
  int64_t first = 0;
  int64_t last = -1;
  int64_t count = 0;
  bool cut = false;
  bool allocate = false;
  bool holeAtEnd = false;
  int64_t usedBytes = 0;
  uint32_t form = FS_EXTENT_SIMPLE;
  int64_t allocSize = 0;
};

Errno shapeMap(MapCall *cP, int64_t offset, int64_t length, unsigned long flags, char *bufP, long bufLen,
               long *mapLenP, MapShape *sP)
{
  OpenFile *ofP = cP->f.ofP;
  FileMetadata &m = ofP->metadata;
  const int64_t bpb = m.getDataBytesPerFileBlock();
  const int64_t blockSize = cP->f.sgP->sgDesc.fullBlockSize;
  const int64_t size = m.getFileSize();
  const int64_t used = m.inode.nFullBlocks + (m.getLastBlockSubblocks() != 0 ? 1 : 0);
  sP->usedBytes = used * bpb;
  sP->holeAtEnd = sP->usedBytes < size;
  sP->allocate = (flags & SAN_MAP_ALLOCATE) != 0 || cP->partialLast;
  sP->form = (flags & SAN_MAP_CANONICAL) != 0 || (sP->holeAtEnd && !sP->allocate) ? FS_EXTENT_CANONICAL
                                                                                  : FS_EXTENT_SIMPLE;
  const uint32_t extSize = sanExtentSize(sP->form);
  const int64_t fits = bufLen > static_cast<long>(SAN_MAP_RESERVED_BYTES)
                           ? (static_cast<uint64_t>(bufLen) - SAN_MAP_RESERVED_BYTES) / extSize
                           : 0;
  sP->allocSize = m.sanRetrieveAllocSize(&cP->f.op);
  if (offset < 0 || offset > sP->allocSize || blockSize <= 0)
    return E_RANGE;
  sP->first = offset / blockSize;
  if (length == -1)
    length = sP->allocSize - offset;
  if (length > 0)
  {
    if (offset > INT64_MAX - length)
      return E_RANGE;
    sP->last = (offset + length - 1) / blockSize;
    sP->count = sP->last - sP->first + 1;
  }
  if (sP->count > fits)
  {
    sP->count = fits;
    sP->last = sP->first + fits - 1;
    sP->cut = true;
  }
  if (sP->count != 0 && (sP->first < 0 || sP->last < sP->first))
    return E_RANGE;
  FSMAPINFO_HEADER h;
  memset(&h, 0, sizeof h);
  h.fileSize = size;
  h.allocSize = sP->allocSize;
  h.mapLen = static_cast<uint32_t>(sizeof(FSMAPINFO_HEADER) + sP->count * extSize);
  h.extentCount = static_cast<uint32_t>(sP->count);
  h.extentForm = sP->form;
  h.firstOffset = sP->first * blockSize;
  memcpy(bufP, &h, sizeof h);
  *mapLenP = h.mapLen;
  return E_OK;
}

// The header's extents and bytes set to none (a map that shows nothing).
void emptyMap(char *bufP)
{
  FSMAPINFO_HEADER h;
  memcpy(&h, bufP, sizeof h);
  h.extentCount = 0;
  h.bytes = 0;
  memcpy(bufP, &h, sizeof h);
}

// Steps 16 and 17: the hold told to the metanode; 16 when the file's
// SAN state changed meanwhile (an unlock), the lease renewed otherwise
// and the file locked again in wa.
Errno tellMetanode(MapCall *cP, char *bufP)
{
  OpenFile *ofP = cP->f.ofP;
  Errno err = sanTellMetanodeHold(&cP->f, cP->mnode, cP->lease);
  if (err != E_OK)
    return err;
  ofP->mutex.acquire();
  const bool changed = ofP->sanOFState.sanInstP.get() == nullptr ||
                       ofP->sanOFState.sanState != enteringFluxarActiveMap;
  if (!changed)
  {
    ofP->sanOFState.sanState = inFluxarActiveMapState;
    cP->instP->leaseExpiration = cP->lease;
  }
  ofP->mutex.release();
  if (changed)
  {
    emptyMap(bufP);
    return E_BUSY;
  }
  return cP->f.lock(lm_wa);
}

// Steps 18 to 20: the extents collected (holes allocated only when
// allocation was chosen and the file has a hole at its end) and the bytes
// they cover.
Errno collectExtents(MapCall *cP, const MapShape &s, char *bufP)
{
  OpenFile *ofP = cP->f.ofP;
  FileMetadata &m = ofP->metadata;
  const bool allocate = s.allocate && s.holeAtEnd;
  if (s.count == 0 || (s.usedBytes == 0 && m.getFileSize() == 0 && s.allocSize == 0))
  {
    emptyMap(bufP);
    return E_OK;
  }
  Errno err = E_OK;
  if (allocate)
  {
    uint32_t dropped = 0;
    err = cP->f.op.changeFileLock(lm_wa, &dropped, 0);
    if (err != E_OK)
      return err;
  }
  const uint32_t extSize = sanExtentSize(s.form);
  memset(bufP + sizeof(FSMAPINFO_HEADER), 0, static_cast<size_t>(s.count * extSize));
  int64_t bytes = 0;
  err = m.collectDA(&cP->f.op, s.first, s.last, cP->f.sgP->sgDesc.fullBlockSize, cP->f.sgP->sgDesc.sectorSize,
                    allocate ? 1u : 0u, s.form, extSize, &bytes, bufP + sizeof(FSMAPINFO_HEADER));
  if (err != E_OK)
    return err;
  FSMAPINFO_HEADER h;
  memcpy(&h, bufP, sizeof h);
  h.bytes = bytes;
  memcpy(bufP, &h, sizeof h);
  return E_OK;
}

// A failed call's undo: the hold's lease back to what it was (none after
// 1 or 34), a lease of none detaching the instance; a metanode state this
// call made and nobody used cleared.
void undoMap(MapCall *cP, Errno err)
{
  OpenFile *ofP = cP->f.ofP;
  if (ofP == nullptr)
    return;
  if (cP->instP != nullptr)
  {
    ofP->mutex.acquire();
    cP->instP->leaseExpiration = err == E_SAN_CMD_CONFLICT || err == E_RANGE ? *HiResTime::neverP : cP->oldLease;
    if (ofP->sanOFState.sanInstP.get() == cP->instP && cP->instP->leaseExpiration == *HiResTime::neverP)
    {
      ofP->sanOFState.sanInstP = nullptr;
      ofP->sanOFState.sanState = noFluxarMDC;
    }
    ofP->mutex.release();
  }
}

}  // namespace

bool sanFileRefused(StripeGroup *sgP, OpenFile *ofP, int32_t inodeNum)
{
  const FileMetadata &m = ofP->metadata;
  return m.getInodeStatus() != INODE_USERFILE || (m.getMode() & 0xF000u) != 0x8000u ||
         sgP->isMetadataFileNumber(static_cast<uint32_t>(inodeNum), 0) || sgP->isActiveQuotaFile(inodeNum) ||
         m.getCurrentDataReplicas() != 1;
}

Errno CollectFSMapInfo(StripeGroup *sgP, int32_t inodeNum, GenNum gen, int64_t offset, int64_t length,
                       unsigned long flags, char *bufP, long bufLen, long *mapLenP)
{
  *mapLenP = 0;
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP == nullptr || ccP->clusterIdx != 0)
    return E_INVAL;
  MapCall c(sgP, inodeNum, gen);
  Errno err = c.f.open(lm_ro);
  if (err == E_OK && sanFileRefused(sgP, c.f.ofP, inodeNum))
    err = E_BADF;
  if (err == E_OK)
    err = takeMapRole(&c);
  if (err == E_OK)
  {
    c.now = HiResTime::now();
    c.lease = c.now + HiResTime(static_cast<uint32_t>(FluxarLeaseLong), 0);
    err = sanRegisterHold(c.f.ofP, c.lease, &c.instP, &c.oldLease);
    if (err == E_OK)
      holdWhileEntering();
  }
  if (err == E_OK)
    err = c.f.lock(lm_wa);
  if (err == E_OK)
  {
    c.partialLast = partialLastBlock(c.f.ofP);
    if (c.partialLast)
      err = expandLastFragment(&c);
  }
  MapShape s;
  if (err == E_OK)
    err = shapeMap(&c, offset, length, flags, bufP, bufLen, mapLenP, &s);
  if (err == E_OK)
    err = tellMetanode(&c, bufP);
  if (err == E_OK)
    err = collectExtents(&c, s, bufP);
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_MAP, "CollectFSMapInfo: inode %d offset %lld length %lld flags 0x%lX, err %d",
          inodeNum, static_cast<long long>(offset), static_cast<long long>(length), flags, err);
  if (err != E_OK)
    undoMap(&c, err);
  if (c.tookMetanode)
    sanUnpinMnodeState(c.f.ofP, err != E_OK);
  if (err == E_OK && s.cut)
    err = E_SAN_MAP_CUT;
  return err;
}

// The module's lookups that reach snapshots (see kxSnapLinkLookup.h).
#include "qx/kernext/kxSnapLinkLookup.h"

#include <string.h>

#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kxDirSearch.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxAttr.h"
#include "qx/kernext/kxFsHandle.h"
#include "qx/kernext/kxRequests.h"
#include "qx/fs/DirRead.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBXVFSParms.h"

namespace {

constexpr int kNameBytes = 256;
// The message type of the request for a directory's oldest snapshot.
constexpr uint32_t MBGetSnapDirMinSnapId = 107;
// The last format whose root lists the link directory.
constexpr int32_t kLastFmtListingLink = 999;

// The link directory shown in a directory: the directory's number, a
// generation of its own and the link directory's snapshot id, so that the
// links of two directories are two nodes.
FileUID linkDirId(const FileUID &dirId)
{
  FileUID u = dirId;
  u.gen.set(1);
  u.snapId = SNAPID_SNAPLINK;
  return u;
}

// The link directory's node: it has no inode, its attributes come from
// the descriptor.
Errno linkDirNode(KernelOperation *kopP, kovaVfsData_t *vfsP, const FileUID &id, void **osNodePP,
                  kovaNode_t **nodePP)
{
  cxiVattr_t va;
  snapLinkVattr(kopP->getSGP(), vfsP, &va);
  return kovaNode_t::findOrCreateLinux(kopP, vfsP, id, nullptr, &va, osNodePP, nodePP);
}

// The daemon's answer to request 107: the oldest snapshot from which on
// the active directory dirId exists in every snapshot.
Errno oldestSnapOfDir(KernelOperation *kopP, const FileUID &dirId, SGSnapId *minIdP)
{
  KernelRequest req(kopP, MBGetSnapDirMinSnapId);
  Errno err = req.err;
  if (err != E_OK)
    return err;
  auto *p = req.parms<MBGetSnapDirMinSnapIdParms>();
  p->sgP = kopP->getSGP();
  p->dirUID = toRequest(dirId);
  p->minSnapId = 0;
  err = req.sendWithReply(p->result);
  if (err == E_OK)
    *minIdP = p->minSnapId;
  return err;
}

}  // namespace

void snapLinkVattr(StripeGroup *sgP, const kovaVfsData_t *vfsP, cxiVattr_t *vaP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  snapLinkGetattr(vaP, SnapLinkInfo{static_cast<uint32_t>(d.snaplinkMTime), d.nSGSnapItems, d.subblockSize,
                                    d.subblocksPerDirBlock});
  vattrSetFsid(vaP, (static_cast<uint64_t>(vfsP->devId.high) << 32) | vfsP->devId.low);
}

bool namesSnapLink(KernelOperation *kopP, const kovaNode_t *dirP, const char *nameP)
{
  StripeGroup *sgP = kopP->getSGP();
  const StripeGroupDesc &d = sgP->sgDesc;
  if (dirP->fileId.snapId != 0 || d.snaplinkEnabled == 0)
    return false;
  if (static_cast<uint32_t>(dirP->fileId.inodeNum) != kRootInodeNum && d.snaplinkAllDirs == 0)
    return false;
  char link[kNameBytes];
  const int len = snaplinkName(sgP, link);
  return len > 0 && strcmp(link, nameP) == 0;
}

Errno findSnapLinkDir(KernelOperation *kopP, kovaVfsData_t *vfsP, const kovaNode_t *dirP, void **osNodePP,
                      kovaNode_t **nodePP, int *inoP)
{
  Errno err = linkDirNode(kopP, vfsP, linkDirId(dirP->fileId), osNodePP, nodePP);
  if (err == E_OK)
    *inoP = static_cast<int>(dirP->fileId.inodeNum);
  return err;
}

Errno lookupInSnapLink(KernelOperation *kopP, kovaVfsData_t *vfsP, const kovaNode_t *linkP, const char *nameP,
                       void **osNodePP, kovaNode_t **nodePP, int *inoP)
{
  // The directory the link is shown in: the active file system's.
  FileUID parentId = FileUID::anyGeneration(linkP->fileId.inodeNum, 0, linkP->fileId.filesetId);
  FileUID found = {};
  int type = 0, isVolatile = 0;
  Errno err = kopP->getSGP()->lookupSnapLinkEntry(kopP, nameP, 0, linkP->fileId, parentId, &found, &type,
                                                  &isVolatile);
  if (err != E_OK)
    return err;
  err = found.snapId == SNAPID_SNAPLINK ? linkDirNode(kopP, vfsP, found, osNodePP, nodePP)
                                        : kovaNode_t::findOrCreateWithAttrs(kopP, vfsP, found, osNodePP, nodePP, nullptr);
  if (err != E_OK)
    return err;
  *inoP = static_cast<int>(found.inodeNum);
  // The latest-snapshot entry names another snapshot once a newer one is
  // made: its node is volatile, so that the change invalidates it.
  if (isVolatile != 0)
  {
    cxiBlockingMutexAcquire(&(*nodePP)->nodeMutex);
    (*nodePP)->stateFlags |= 0x2;
    cxiBlockingMutexRelease(&(*nodePP)->nodeMutex);
  }
  return err;
}

Errno readSnapLinkDir(KernelOperation *kopP, const kovaNode_t *linkP, cxiFillDir_t fillP, void *ctxP,
                      int64_t *offsetP)
{
  // Below the root, only the snapshots that hold the directory without a
  // gap up to now are listed.
  SGSnapId minId = 0;
  Errno err = E_OK;
  if (static_cast<uint32_t>(linkP->fileId.inodeNum) != kRootInodeNum)
    err = oldestSnapOfDir(kopP, FileUID::anyGeneration(linkP->fileId.inodeNum, 0, linkP->fileId.filesetId), &minId);
  if (err != E_OK)
    return err;
  int64_t off = *offsetP;
  if (off == 0 && fillP(ctxP, ".", 1, 1, kSnapRootInodeBase) >= 0)
    off = 1;
  if (off == 1 && fillP(ctxP, "..", 2, 2, makeExternalInodeNum(linkP->fileId.inodeNum, 0)) >= 0)
    off = 2;
  if (off >= 2)
    err = kopP->getSGP()->readSnapDirEntries(static_cast<int>(off - 2), linkP->fileId.inodeNum, minId, fillP, ctxP,
                                             &off);
  *offsetP = off;
  return err;
}

Errno listSnapLinkEntry(KernelOperation *kopP, OpenFile *ofP, const kovaNode_t *dirP, int lockMode,
                        cxiFillDir_t fillP, void *ctxP, uint64_t start, uint64_t resumeAt, uint64_t *offsetP)
{
  StripeGroup *sgP = kopP->getSGP();
  const StripeGroupDesc &d = sgP->sgDesc;
  if (fillP == nullptr || *offsetP != DirReadEnd || dirP->fileId.snapId != 0 ||
      static_cast<uint32_t>(dirP->fileId.inodeNum) != kRootInodeNum || d.curFmtVersion > kLastFmtListingLink ||
      d.snaplinkEnabled == 0)
    return E_OK;
  // The entry stands past every real one: a listing that began there or
  // beyond has had it.
  const uint64_t entryOff = kDirExtraEntryOffset(kopP, ofP, sgP, lockMode);
  if (entryOff == DirReadEnd || start >= entryOff)
    return E_OK;
  char link[kNameBytes];
  const int len = snaplinkName(sgP, link);
  if (len <= 0)
    return E_OK;
  DirSearchHit hit = {};
  int needed = 0;
  Errno err = kDirSearch(kopP, ofP, sgP, lockMode, link, &hit, &needed);
  if (err == E_OK)
    return E_OK;  // a real entry has the name: it is the one listed
  if (err != E_NOENT)
  {
    *offsetP = resumeAt;
    return err;
  }
  if (fillP(ctxP, link, len, static_cast<int64_t>(entryOff), kSnapRootInodeBase) < 0)
    *offsetP = resumeAt;
  return E_OK;
}

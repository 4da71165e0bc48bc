// The minimum open that a format needs, until the open of a file system
// is built: for OpenNoLog on this node alone, the FileSystem with its
// inode file, its inode allocation map (file and object, no log) and its
// allocation set with the map of every pool that has a map file (opened
// without a log, its file attached, one table of cached regions for all).  Pieces
// that exist are kept, as the real open keeps them.  Every other purpose
// answers "not supported" (ENOSYS): nothing joins through a manager here.
#include "qx/fs/openFSSeam.h"

#include <new>

#include "qx/fs/FileSystem.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/StripeGroup.h"

namespace {

Errno openMetaFile(StripeGroup *sgP, LLOpenFile *inodeFileP, int inodeNum, int recSize, LLOpenFile **filePP)
{
  if (*filePP != nullptr)
    return E_OK;
  Errno err = E_OK;
  LLOpenFile *fP = LLOpenFile::New(sgP, &err);
  if (fP == nullptr)
    return E_NOMEM;
  if (err == E_OK)
  {
    fP->inode0FileP = inodeFileP;
    err = fP->open(inodeNum, 0, recSize, nullptr);
  }
  if (err != E_OK)
  {
    delete fP;
    return err;
  }
  *filePP = fP;
  return E_OK;
}

Errno openPoolMaps(StripeGroup *sgP, FileSystem *fsP)
{
  SGAllocSet *setP = sgP->allocSetP.get();
  if (setP == nullptr)
  {
    setP = new (std::nothrow) SGAllocSet(sgP);
    if (setP == nullptr)
      return E_NOMEM;
    sgP->allocSetP = setP;
  }
  const StripeGroupDesc &d = sgP->sgDesc;
  int n = d.curFmtVersion > 900 && d.poolDataP != nullptr ? d.maxSGPoolItems : 1;
  for (int i = 0; i < n && i < MaxAllocPools; i++)
  {
    int32_t poolId = d.curFmtVersion > 900 && d.poolDataP != nullptr ? d.poolDataP[i].poolId : 0;
    if (d.curFmtVersion > 900 && d.poolDataP != nullptr &&
        (d.poolDataP[i].poolStatus == PoolNotInUse || d.poolDataP[i].allocMapInode < 0))
      continue;
    if (setP->poolMapP[i] == nullptr)
    {
      Errno err = setP->openAllocMap(poolId, nullptr);
      if (err != E_OK)
        return err;
    }
    SGAllocMap *mapP = setP->poolMapP[i];
    if (mapP == nullptr)
      continue;
    if (mapP->allocFileP == nullptr)
    {
      int32_t regions, segs, segBytes;
      SGAllocSet::poolMapGeometry(d, poolId, &regions, &segs, &segBytes);
      LLOpenFile *fileP = nullptr;
      Errno err = openMetaFile(sgP, fsP->inodeFileP, mapP->allocMapInode, segBytes, &fileP);
      if (err != E_OK)
        return err;
      mapP->allocFileP = fileP;
      if (i == 0)
        fsP->blockAllocFileP = fileP;
    }
    if (mapP->regionCacheP == nullptr)
    {
      mapP->myAddr = sgP->myAddr;
      mapP->deallocList.setLocalNode(sgP->myAddr);
      // One table of cached regions serves every pool's map.
      for (int j = 0; j < MaxAllocPools && mapP->regionCacheP == nullptr; j++)
        if (setP->poolMapP[j] != nullptr)
          mapP->regionCacheP = setP->poolMapP[j]->regionCacheP;
      if (mapP->regionCacheP == nullptr)
        mapP->regionCacheP = AllocRegionHashTab::create();
      if (mapP->regionCacheP == nullptr)
        return E_NOMEM;
      mapP->maxOwnedRegions = mapP->maxFreeRegions = mapP->maxRemoteRegions = 64;
    }
  }
  return E_OK;
}

}  // namespace

Errno PVXOpenFS(StripeGroup *sgP, OpenFSForWhat purpose, unsigned, int)
{
  if (purpose != OpenNoLog)
    return KovaErrno(ENOSYS);
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr)
  {
    fsP = new (std::nothrow) FileSystem(sgP);
    if (fsP == nullptr)
      return E_NOMEM;
  }
  const StripeGroupDesc &d = sgP->sgDesc;
  Errno err = openMetaFile(sgP, nullptr, 0, d.inodeSize, &fsP->inodeFileP);
  if (err == E_OK)
    err = openMetaFile(sgP, fsP->inodeFileP, 2, IAllocCalcBytesPerSegment(d.imapLayout.nBitsPerSegment),
                       &fsP->inodeAllocFileP);
  if (err == E_OK && fsP->inodeMapP == nullptr)
  {
    auto *mapP = new (std::nothrow) SGInodeMap;
    if (mapP == nullptr)
      return E_NOMEM;
    err = mapP->build(sgP, nullptr, fsP->inodeAllocFileP);
    if (err != E_OK)
      delete mapP;
    else
      fsP->inodeMapP = mapP;
  }
  if (err == E_OK)
    err = openPoolMaps(sgP, fsP);
  return err;
}

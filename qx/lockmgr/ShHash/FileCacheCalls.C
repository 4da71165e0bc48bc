// The defaults of the lock manager's calls into the open-file cache, and
// the operations on compacted files built over them (FileCacheCalls.h).
#include "qx/lockmgr/ShHash/FileCacheCalls.h"

#include <string.h>

#include <initializer_list>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"

namespace {

[[nodiscard]] Errno notInUse(CompactOpenFile *, int)
{
  return E_OK;
}
void keepNothing(CompactOpenFile *, CacheObj *) {}
void noMetadata(CacheObj *) {}
bool noAllocator(CacheObj *)
{
  return false;
}
void dropReference(uint8_t *ref24)
{
  memset(ref24, 0, 24);
}

void notTaken(SharedHashTab *, MailboxHeader *) {}
[[nodiscard]] Errno noOplocks(CacheObj *, int, int)
{
  return 109;
}

const FileCacheCalls defaults = {notInUse,      keepNothing, noMetadata, noAllocator, noMetadata,
                                   noMetadata,    dropReference, notTaken,  noOplocks};

}  // namespace

FileCacheCalls fileCacheCalls = defaults;

void resetFileCacheCalls()
{
  fileCacheCalls = defaults;
}

Errno CompactOpenFile::invalidateVFSReference(int flag)
{
  Errno err = askKernelToDrop(flag);
  if (err == E_OK)
    vfsReference = 0;
  return err;
}

Errno CompactOpenFile::askKernelToDrop(int flag)
{
  return fileCacheCalls.invalidateVFSReference(this, flag);
}

void CompactOpenFile::set_vfsAccess()
{
  lastAccess = static_cast<uint32_t>(HiResTime::now().tv_sec);
}

[[nodiscard]] Errno expandCompactFile(CompactOpenFile *coP, CacheObj *cP)
{
  fileCacheCalls.expandHeader(coP, cP);
  if (coP->getHdrComplete() >= civCompleteX)
  {
    // Only the expanded header owns the block from now on.
    memset(coP->extraBlockRef(), 0, CompactOpenFile::extraBlockBytes);
    coP->setHdrComplete(1);
  }
  LOGASSERT(coP->isCompact());
  if (coP->vfsReference != 0)
    LOGASSERT(!cP->isCompact());
  auto expandLk = [cP](int otype, const LkTokenState &ts) {
    if (ObjTypeClassTab[otype] == objClassFile)
      cP->lkObjP(otype)->expandToken(cP, &ts);
  };
  expandLk(objTypeDMAPI, coP->dmapiTs);
  expandLk(objTypeInode, coP->inodeTs);
  expandLk(objTypeMnode, coP->mnodeTs);
  for (int otype : {objTypeBR, objTypeFcntl})
    if (ObjTypeClassTab[otype] == objClassFile)
    {
      Errno err = cP->brObjP(otype)->expandToken(cP, otype == objTypeBR ? coP->brTs : coP->fcntlTs);
      if (err != E_OK)
        return err;
    }
  expandLk(objTypeSMBOpen, coP->smbOpenTs);
  expandLk(objTypeSMBOpLk, coP->smbOpLkTs);
  return E_OK;
}

void compactFileTokens(CacheObj *cP, CompactOpenFile *coP)
{
  auto compactLk = [cP](int otype, LkTokenState *tsP) {
    if (ObjTypeClassTab[otype] == objClassFile)
      cP->lkObjP(otype)->compactToken(cP, tsP);
  };
  compactLk(objTypeDMAPI, &coP->dmapiTs);
  compactLk(objTypeInode, &coP->inodeTs);
  compactLk(objTypeMnode, &coP->mnodeTs);
  compactLk(objTypeSMBOpen, &coP->smbOpenTs);
  compactLk(objTypeSMBOpLk, &coP->smbOpLkTs);
  if (ObjTypeClassTab[objTypeBR] == objClassFile)
    coP->brTs = cP->brObjP(objTypeBR)->compactToken(cP);
  if (ObjTypeClassTab[objTypeFcntl] == objClassFile)
    coP->fcntlTs = cP->brObjP(objTypeFcntl)->compactToken(cP);
}

// The mounted file system object and the walks over its open files.
#include "qx/fs/FileSystem.h"

#include <string.h>

#include <initializer_list>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/ExtId.h"
#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/fs/AclSource.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/SGFilesetCalls.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"

namespace {
// Open files a bound file system holds: its inode file, allocation map
// and inode allocation map, counted apart from the cached files.
constexpr int32_t openFilesPerFS = 3;

void addFSOpenFiles(int32_t delta)
{
  int32_t *countP = &gblFS()->nOpenFiles[1];
  int32_t old = __atomic_load_n(countP, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(countP, &old, old + delta, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
  {
  }
}
// The stripe group's fileset calls find the mounted file system's fileset
// file through it.
const bool filesetFileSet = (fsFilesetFileHookP = [](StripeGroup *sgP) -> LLOpenFile * {
  FileSystem *fsP = sgP->fsP.get();
  return fsP != nullptr ? fsP->filesetFileP : nullptr;
}, true);

}  // namespace

RepairInfo::RepairInfo()
  : repairMutex(20),               // "Repair SG"
    repairCond(&repairMutex, 12),  // "Repair SG"
    nPendingRepairs(0)
{
}

FileSystem::FileSystem()
  : fsMutex(101),            // "File System"
    syncWaitCond(&fsMutex, 58)  // "Sync FS"
{
  construct();
}

FileSystem::FileSystem(StripeGroup *sgArgP)
  : fsMutex(101),            // "File System"
    syncWaitCond(&fsMutex, 58)  // "Sync FS"
{
  LOGASSERT_TEXT(sgArgP != nullptr, "sgP != NULL");
  LOGASSERT_TEXT(sgArgP->fsP.isNull(), "sgP->fsP == NULL");
  construct();
  sgP = sgArgP;
  bound = true;
  addFSOpenFiles(openFilesPerFS);
  sgArgP->fsP = this;
}

void FileSystem::construct()
{
  sgP = nullptr;
  openFileHeadP = nullptr;
  openFileTailP = nullptr;
  for (InstList *l : {&ineligibleList, &aboveTargetList, &belowTargetList})
  {
    l->headP = nullptr;
    l->tailP = nullptr;
    l->nElements = 0;
  }
}

FileSystem::~FileSystem()
{
  LOGASSERT_TEXT(openFileHeadP.isNull(), "openFileHeadP == NULL");
  if (bound)
  {
    addFSOpenFiles(-openFilesPerFS);
    StripeGroup *groupP = sgP.get();
    if (groupP != nullptr && groupP->fsP == this)
      groupP->fsP = nullptr;
  }
}

FileSystem *FileSystem::newFileSystem(StripeGroup *sgP)
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(FileSystem), mdPermanent, muGeneral, nullptr, "FileSystem");
  return p != nullptr ? new (p) FileSystem(sgP) : nullptr;
}

void FileSystem::deleteFileSystem(FileSystem *fsP)
{
  fsP->~FileSystem();
  shSeg()->unpinnedMallocPool.shFree(fsP, muGeneral);
}

void FileSystem::appendOpenFile(OpenFile *ofP)
{
  OpenFile *tailP = openFileTailP.get();
  ofP->fsNextP = nullptr;
  ofP->fsPrevP = tailP;
  if (tailP == nullptr)
    openFileHeadP = ofP;
  else
    tailP->fsNextP = ofP;
  openFileTailP = ofP;
}

void FileSystem::unlinkOpenFile(OpenFile *ofP)
{
  fixFileListIterator(ofP);
  OpenFile *nextP = ofP->fsNextP.get();
  OpenFile *prevP = ofP->fsPrevP.get();
  if (prevP == nullptr)
    openFileHeadP = nextP;
  else
    prevP->fsNextP = nextP;
  if (nextP == nullptr)
    openFileTailP = prevP;
  else
    nextP->fsPrevP = prevP;
  ofP->fsNextP = nullptr;
  ofP->fsPrevP = nullptr;
}

void FileSystem::fixFileListIterator(OpenFile *ofP)
{
  for (FileListIterator *iterP = fileListIterP; iterP != nullptr; iterP = iterP->nextIterP)
  {
    if (iterP->nextP == ofP)
      iterP->nextP = ofP == iterP->lastP ? nullptr : ofP->fsNextP.get();
    if (iterP->lastP == ofP)
      iterP->lastP = ofP->fsPrevP.get();
  }
}

FileListIterator::FileListIterator(FileSystem *fsArgP) : fsP(fsArgP)
{
  fsP->fsMutex.acquire();
  nextIterP = fsP->fileListIterP;
  fsP->fileListIterP = this;
  nextP = fsP->openFileHeadP.get();
  lastP = fsP->openFileTailP.get();
  fsP->fsMutex.release();
}

FileListIterator::~FileListIterator()
{
  fsP->fsMutex.acquire();
  for (FileListIterator **linkP = &fsP->fileListIterP; *linkP != nullptr; linkP = &(*linkP)->nextIterP)
  {
    if (*linkP == this)
    {
      *linkP = nextIterP;
      break;
    }
  }
  fsP->fsMutex.release();
}

void FileListIterator::advance(OpenFile *ofP)
{
  nextP = ofP == lastP ? nullptr : ofP->fsNextP.get();
}

OpenFile *FileListIterator::getNextM()
{
  fsP->fsMutex.acquire();
  OpenFile *ofP = nextP;
  if (ofP != nullptr)
    advance(ofP);
  fsP->fsMutex.release();
  return ofP;
}

OpenFile *FileListIterator::getNextAndHold()
{
  fsP->fsMutex.acquire();
  OpenFile *ofP = nextP;
  if (ofP != nullptr)
  {
    ofP->mutex.acquire();
    ofP->cacheObjHoldM();
    ofP->mutex.release();
    advance(ofP);
  }
  fsP->fsMutex.release();
  return ofP;
}

ext_id_t *FileSystem::getObjectRealm(uint32_t aclIndex, ext_id_t *realmP)
{
  LOGASSERT_TEXT(realmP != nullptr, "realm != NULL");
  if (aclIndex == 0 || aclDataFileP == nullptr)
    return nullptr;
  AclAccess a;
  if (aclDataFileP->retrieveAcl(aclIndex, &a) != E_OK)
    return nullptr;
  ext_id_t *result = nullptr;
  // The ACL comes from the disk: a length word beyond what was retrieved,
  // or an image too short for its version's header (a realm ACL's holds
  // its realm), is damage, answered without a realm.
  const AclLocalEndian view(a.aclP, a.aclLen, a.otherByteOrder);
  if (!view.isValid())
    TRACE_X(TRACE_fs, 1, 0x32101102, "getObjectRealm: ACL %u damaged (length %d)\n", aclIndex, a.aclLen);
  else if (view.aclVersion() == aclVersionRealm)
  {
    *realmP = view.realm(aclOffRealm);
    result = realmP;
  }
  aclDataFileP->releaseAcl(&a);
  return result;
}

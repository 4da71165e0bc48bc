// The stripe group's side of the placement policy (PolicyFile.h).
#include "qx/pc/PolicyFile.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/fs/FSOpen.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/NewFilePlacement.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pc/PolicyPelix.h"
#include "qx/pc/SGPolicyView.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

TriggerPoint failInstallPolicyFile("failInstallPolicyFile", "Force an error when installing the policy file");
TriggerPoint failReadPolicyFile("failReadPolicyFile", "Force an error when reading the policy file");

// The file system as the engine sees it, with its filesets' names from the
// fileset metadata.
class FileSystemPolicyView : public SGPolicyView
{
 public:
  explicit FileSystemPolicyView(StripeGroup *sgP) : SGPolicyView(&sgP->sgDesc, sgP->getFullName()), sgP(sgP) {}
  Errno findFilesetName(uint32_t filesetId, char *buf, int size) override
  {
    if (buf == nullptr || size <= 0)
      return E_INVAL;
    buf[0] = '\0';
    if (filesetId > static_cast<uint32_t>(INT32_MAX))
      return E_INVAL;
    Fileset *fP = nullptr;
    Errno err = findFilesetById(sgP, static_cast<int>(filesetId), 0, lm_ro, &fP);
    if (err != E_OK || fP == nullptr)
      return err != E_OK ? err : E_NOENT;
    // The name lives in the shared segment: copied whole or not at all.
    const char *name = fP->name();
    const size_t len = strnlen(name, static_cast<size_t>(size));
    if (len < static_cast<size_t>(size))
      memcpy(buf, name, len + 1);
    else
      err = E_VALIDATE;
    fP->release(lm_ro);
    return err;
  }

 private:
  StripeGroup *sgP;
};

// The engine with the view of the file system it asks, made together (the
// engine only keeps the view's address while it is built).
class PolicyHolder : public PolicyPelix
{
 public:
  explicit PolicyHolder(StripeGroup *sgP) : PolicyPelix(&view), view(sgP) {}

 private:
  FileSystemPolicyView view;
};

PolicyPelix *engineOf(StripeGroup *sgP)
{
  if (sgP->policyP.isNull())
  {
    auto *h = new (std::nothrow) PolicyHolder(sgP);
    if (h == nullptr)
      return nullptr;
    sgP->policyP = h;
  }
  return sgP->policyP.get();
}

const bool mountInstallSet = (fsOpenInstallPolicyP = installPolicyFromFile, true);
const bool poolCreatedSet = (sgPoolCreatedHookP = resetPolicyCache, true);
const bool dropSet = (StripeGroup::policyDropP = dropPolicyEngine, true);
const bool placementSet = (newFilePlacementP = selectStoragePoolPolicy, true);

void clampReplicas(int *replicasP, int maxReplicas)
{
  if (*replicasP <= 0)
    *replicasP = 1;
  else if (*replicasP > maxReplicas)
    *replicasP = maxReplicas;
}

}  // namespace

void dropPolicyEngine(StripeGroup *sgP)
{
  PolicyPelix *p = sgP->policyP.get();
  if (p == nullptr)
    return;
  sgP->policyP = nullptr;
  // Every engine of a stripe group is made by engineOf.
  delete static_cast<PolicyHolder *>(p);
}

Errno validatePolicyRules(StripeGroup *sgP, const char *text, int length, MsgThing *sink,
                          const char *policyName)
{
  PolicyPelix *p = engineOf(sgP);
  if (p == nullptr)
    return E_NOMEM;
  return p->validateRules(text, length, policyName, sink);
}

Errno installPolicyRules(StripeGroup *sgP, const char *text, int length, const char *policyName)
{
  if (failInstallPolicyFile.goesOff())
    return E_INTR;
  PolicyPelix *p = engineOf(sgP);
  if (p == nullptr)
    return E_NOMEM;
  return p->installRules(text, length, policyName, sgP->managedHere(), nullptr);
}

void resetPolicyCache(StripeGroup *sgP)
{
  if (PolicyPelix *p = sgP->policyP.get())
    p->resetPolicyCache();
}

Errno selectStoragePoolPolicy(StripeGroup *sgP, const char *fileName, uint32_t uid, uint32_t gid,
                              uint32_t creationTime, uint32_t filesetId, int *metadataReplicas,
                              int maxMetadataReplicas, int *dataReplicas, int maxDataReplicas, int *poolIdP)
{
  int pool = 0;
  // Without an engine no policy was ever installed: pool 0, the defaults.
  PolicyPelix *p = sgP->policyP.isNull() ? nullptr : engineOf(sgP);
  if (p == nullptr)
  {
    clampReplicas(dataReplicas, maxDataReplicas);
    clampReplicas(metadataReplicas, maxMetadataReplicas);
    *poolIdP = 0;
    return E_OK;
  }
  Errno err = p->policyPoolChoice(fileName, filesetId, static_cast<int32_t>(creationTime), uid, gid, dataReplicas,
                                  metadataReplicas, &pool);
  clampReplicas(dataReplicas, maxDataReplicas);
  clampReplicas(metadataReplicas, maxMetadataReplicas);
  if (err != E_OK)
  {
    *poolIdP = 0;
    return PolicyPelix::E_NO_PLACEMENT;
  }
  const StripeGroupDesc &d = sgP->sgDesc;
  bool usable;
  if (d.curFmtVersion < 901 || d.poolDataP == nullptr)
    usable = pool == 0;
  else
  {
    int i = pool & 0xFFFF;
    usable = pool >= 0 && i < d.maxSGPoolItems && d.poolDataP[i].poolId == pool &&
             d.poolDataP[i].poolStatus != PoolNotInUse;
  }
  if (!usable)
  {
    *poolIdP = 0;
    return PolicyPelix::E_NO_PLACEMENT;
  }
  *poolIdP = pool;
  return E_OK;
}

namespace {

// The reserved file at inodeNum opened through the metadata-file layer;
// withAllocator: its blocks taken from and given back to the file
// system's allocator (a reader needs none).
Errno openPolicyFile(StripeGroup *sgP, int inodeNum, bool withAllocator, LLOpenFile **filePP)
{
  *filePP = nullptr;
  FileSystem *fsP = sgP->fsP.get();
  BaseAllocMap *allocP = withAllocator ? getAllocP(sgP) : nullptr;
  if (fsP == nullptr || fsP->inodeFileP == nullptr || (withAllocator && allocP == nullptr))
    return KovaErrno(ENODEV);
  return LLOpenFile::openWithAllocator(sgP, fsP->inodeFileP, inodeNum, -1, withAllocator ? allocP : nullptr, filePP);
}

}  // namespace

Errno readPolicyFile(StripeGroup *sgP, int inodeNum, char **textPP, int *lengthP)
{
  *textPP = nullptr;
  *lengthP = 0;
  if (failReadPolicyFile.goesOff())
    return E_INTR;
  LLOpenFile *fP = nullptr;
  Errno err = openPolicyFile(sgP, inodeNum, false, &fP);
  if (err != E_OK)
    return err;
  // The size comes from the disk: bounded before anything is allocated.
  const int64_t len = static_cast<int64_t>(fP->inodeP->fileSize.get());
  if (len < 0 || len > MaxPolicyFileBytes)
    err = E_INVAL;
  const int blockBytes = fP->dataBytesPerFileBlock;
  if (err == E_OK && blockBytes <= 0)
    err = E_INVAL;
  // The metadata-file layer reads whole blocks only: the last, partly
  // filled block counts in this private object (never written back).
  if (err == E_OK)
    fP->inodeP->fileSize.set(static_cast<uint64_t>((len + blockBytes - 1) / blockBytes * blockBytes));
  const size_t rounded = static_cast<size_t>((len + 3) & ~int64_t(3));
  char *textP = nullptr;
  Buffer *bufP = nullptr;
  if (err == E_OK)
  {
    textP = static_cast<char *>(malloc(rounded > 0 ? rounded : 4));
    bufP = newUMALLOCBuffer(blockBytes, btData);
    if (textP == nullptr || bufP == nullptr)
      err = E_NOMEM;
  }
  int64_t copied = 0;
  for (int64_t b = 0; err == E_OK && copied < len; b++)
  {
    err = fP->readBlock(b, bufP, 0, nullptr, nullptr);
    if (err != E_OK)
      break;
    const int64_t n = len - copied < blockBytes ? len - copied : blockBytes;
    memcpy(textP + copied, dataOf(bufP), static_cast<size_t>(n));
    copied += n;
  }
  delete bufP;
  delete fP;
  if (err != E_OK)
  {
    free(textP);
    return err;
  }
  memset(textP + len, 0, rounded - static_cast<size_t>(len));
  *textPP = textP;
  *lengthP = static_cast<int>(len);
  return E_OK;
}

namespace {

// The inode given back to the map as the recovery would: marked to be
// deleted, then freed.
void giveBackInode(SGInodeMap *mapP, int inodeNum)
{
  if (mapP->markToBeDeleted(inodeNum) == E_OK)
  {
    int wasFree = 0;
    (void)mapP->deallocInode(inodeNum, 0, &wasFree);
  }
}

}  // namespace

Errno createPolicyFile(StripeGroup *sgP, const char *text, int length, int *inodeNumP)
{
  *inodeNumP = -1;
  if (text == nullptr || length <= 0 || length > MaxPolicyFileBytes)
    return E_INVAL;
  FileSystem *fsP = sgP->fsP.get();
  BaseAllocMap *allocP = getAllocP(sgP);
  if (fsP == nullptr || fsP->inodeFileP == nullptr || fsP->inodeMapP == nullptr || allocP == nullptr)
    return KovaErrno(ENODEV);
  SGInodeMap *mapP = fsP->inodeMapP;
  const StripeGroupDesc &d = sgP->sgDesc;
  int32_t ino = -1;
  int64_t allocLsn = 0;
  Errno err = mapP->allocReservedInode(&ino, &allocLsn);
  if (err != E_OK)
    return err;
  if (ino == -1)
    return E_NOSPC;

  LLOpenFile *fP = LLOpenFile::New(sgP, &err);
  if (fP == nullptr)
    err = E_NOMEM;
  bool made = false;
  if (err == E_OK)
  {
    fP->inode0FileP = fsP->inodeFileP;
    const int cur = d.defaultMetadataReplicas > 0 ? d.defaultMetadataReplicas : 1;
    const int max = d.defaultMaxMetadataReplicas > cur ? d.defaultMaxMetadataReplicas : cur;
    err = fP->create(ino, 0, allocP, d.subblocksPerFullBlock, cur, max, 1, -1);
    made = err == E_OK;
  }
  // The inode's allocation durable before the inode names blocks.
  LogFile *logP = sgP->logFileP.get();
  if (err == E_OK && logP != nullptr && allocLsn != 0)
    err = logP->force(allocLsn);
  Buffer *bufP = nullptr;
  const int blockBytes = made ? fP->dataBytesPerFileBlock : 0;
  if (err == E_OK && blockBytes <= 0)
    err = E_INVAL;
  if (err == E_OK && (bufP = newUMALLOCBuffer(blockBytes, btData)) == nullptr)
    err = E_NOMEM;
  char *blockP = bufP != nullptr ? dataOf(bufP) : nullptr;
  for (int at = 0; err == E_OK && at < length; at += blockBytes)
  {
    const int n = length - at < blockBytes ? length - at : blockBytes;
    memcpy(blockP, text + at, static_cast<size_t>(n));
    memset(blockP + n, 0, static_cast<size_t>(blockBytes - n));
    err = fP->append(bufP, nullptr);
  }
  delete bufP;
  if (err == E_OK)
  {
    // The file is as long as the text: its last block may be partly used.
    fP->inodeP->fileSize.set(static_cast<uint64_t>(length));
    err = fP->sync();
  }
  if (err != E_OK && made)
    (void)fP->destroy();
  delete fP;
  if (err != E_OK)
  {
    giveBackInode(mapP, ino);
    return err;
  }
  *inodeNumP = ino;
  return E_OK;
}

Errno destroyPolicyFile(StripeGroup *sgP, int inodeNum)
{
  FileSystem *fsP = sgP->fsP.get();
  if (inodeNum < 0)
    return E_INVAL;
  if (fsP == nullptr || fsP->inodeMapP == nullptr)
    return KovaErrno(ENODEV);
  LLOpenFile *fP = nullptr;
  Errno err = openPolicyFile(sgP, inodeNum, true, &fP);
  if (err != E_OK)
    return err;
  // What the disk says is checked: only a reserved file of one link goes.
  if (IB_status.get(fP->inodeP->statusLevel) != INODE_RESERVED || fP->inodeP->nlink.get() != 1)
    err = E_INVAL;
  if (err == E_OK)
    err = fP->destroy();
  delete fP;
  if (err == E_OK)
    giveBackInode(fsP->inodeMapP, inodeNum);
  return err;
}

Errno installPolicyFromFile(StripeGroup *sgP)
{
  const int inodeNum = sgP->sgDesc.policyInode;
  if (inodeNum == -1 || inodeNum == 0 || sgP->sgDesc.curFmtVersion < 901)
    return E_OK;
  char *text = nullptr;
  int length = 0;
  Errno err = readPolicyFile(sgP, inodeNum, &text, &length);
  if (err == E_OK)
    err = installPolicyRules(sgP, text, length, nullptr);
  free(text);
  return err;
}

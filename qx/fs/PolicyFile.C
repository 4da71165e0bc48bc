// The stripe group's side of the placement policy (PolicyFile.h).
#include "qx/fs/PolicyFile.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/SGMgr.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/Inode.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pc/PolicyPelix.h"
#include "qx/pc/SGPolicyView.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

TriggerPoint failInstallPolicyFile("failInstallPolicyFile", "Force an error when installing the policy file");
TriggerPoint failReadPolicyFile("failReadPolicyFile", "Force an error when reading the policy file");

// The engine and the view of the file system it asks, made together.
struct PolicyHolder
{
  explicit PolicyHolder(StripeGroup *sgP) : view(&sgP->sgDesc, sgP->getFullName()), engine(&view) {}
  SGPolicyView view;
  PolicyPelix engine;
};

PolicyPelix *engineOf(StripeGroup *sgP)
{
  if (sgP->policyP.isNull())
  {
    auto *h = new (std::nothrow) PolicyHolder(sgP);
    if (h == nullptr)
      return nullptr;
    sgP->policyP = &h->engine;
  }
  return sgP->policyP.get();
}

bool isManagerHere(StripeGroup *sgP)
{
  return sgP->sgMgrDataP != nullptr && sgP->sgMgrDataP->mgrAddr == sgP->myAddr;
}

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
  // The engine is the holder's second member: the holder is found from it.
  auto *h = reinterpret_cast<PolicyHolder *>(reinterpret_cast<char *>(p) - offsetof(PolicyHolder, engine));
  delete h;
}

Errno validatePolicyRules(StripeGroup *sgP, const char *text, int length, PolicyMsgSink *sink,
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
  return p->installRules(text, length, policyName, isManagerHere(sgP), nullptr);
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
  PolicyPelix *p = engineOf(sgP);
  Errno err = p == nullptr ? E_NOMEM
                           : p->policyPoolChoice(fileName, filesetId, static_cast<int32_t>(creationTime), uid, gid,
                                                 dataReplicas, metadataReplicas, &pool);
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

Errno readPolicyFile(StripeGroup *sgP, int inodeNum, char **textPP, int *lengthP)
{
  *textPP = nullptr;
  *lengthP = 0;
  if (failReadPolicyFile.goesOff())
    return E_INTR;
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr || fsP->inodeFileP == nullptr)
    return KovaErrno(ENODEV);
  Errno err = E_OK;
  LLOpenFile *fP = LLOpenFile::New(sgP, &err);
  if (fP == nullptr)
    return E_NOMEM;
  if (err == E_OK)
  {
    fP->inode0FileP = fsP->inodeFileP;
    err = fP->open(inodeNum, 0, -1, nullptr);
  }
  // The size comes from the disk: bounded before anything is allocated.
  const int64_t len = err == E_OK ? static_cast<int64_t>(fP->inodeP->fileSize.get()) : 0;
  if (err == E_OK && (len < 0 || len > MaxPolicyFileBytes))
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
    memcpy(textP + copied, reinterpret_cast<char *>(static_cast<uintptr_t>(bufP->getDataAddr())),
           static_cast<size_t>(n));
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

// The reserved files the descriptor names and no directory does (Fsck.h):
// the extended attribute file, the policy file and the allocation summary
// files.  Each descriptor reference counts once in the file's entry; a
// reference to a free or fatally damaged inode, or a second reference,
// is taken out of the descriptor on consent.  A missing extended
// attribute file is made again, and a policy file that cannot be read or
// whose rules do not validate is deleted on consent.
#include <stdio.h>
#include <stdlib.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/fs/FileSystem.h"
#include "qx/pc/PolicyFile.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/xattr/XAttr.h"
#include "qx/pc/PolicyPelix.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/pfsck/Fsck.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The policy engine's messages printed by the check: warnings and errors
// on the error stream, the rest on the output stream.
class FsckMsgThing : public MsgThing
{
 public:
  explicit FsckMsgThing(Fsck *fsckP) : fsckP(fsckP) {}
  void mtprintf(EWI kind, const char *text) override
  {
    (void)fsckP->rprintf(kind == Warning || kind == Error ? RemoteStderr : RemoteStdout, 0, 0, "%s", text);
  }

 private:
  Fsck *fsckP;
};

}  // namespace

void Fsck::flushMapsOfFileSystem()
{
  if (sgMgrFSCalls.flushAllocSet != nullptr)
    (void)sgMgrFSCalls.flushAllocSet(sgP);
  if (sgMgrFSCalls.flushIAlloc != nullptr)
    (void)sgMgrFSCalls.flushIAlloc(sgP);
}

// The descriptor's reference to inode ino counted: the references now,
// 0 when the inode is not in use (free, or skipped as fatally damaged).
int Fsck::addDescriptorReference(int ino)
{
  Errno err = E_OK;
  DirCheckEntry *eP = ino >= 0 && ino < nInodes ? getDirCheckEntry(ino, &err) : nullptr;
  if (eP == nullptr)
    return 0;
  int count = 0;
  if ((eP->flags & (DirCheckEntry::InUse | DirCheckEntry::Dir)) == DirCheckEntry::InUse)
  {
    (void)eP->addCalcLink();
    count = eP->calcLinks();
  }
  putDirCheckEntry(ino);
  return count;
}

void Fsck::dropDescriptorReference(int ino)
{
  Errno err = E_OK;
  DirCheckEntry *eP = getDirCheckEntry(ino, &err);
  if (eP == nullptr)
    return;
  (void)eP->removeCalcLink();
  putDirCheckEntry(ino);
}

// A descriptor field changed under "Change SG desc", then written and
// broadcast: the write's result.
Errno Fsck::changeDescriptor(int32_t *fieldP, int32_t value, int32_t *versionP)
{
  sgP->descMutex.acquire();
  *fieldP = value;
  if (versionP != nullptr)
    (*versionP)++;
  sgP->descMutex.release();
  return writeSGDescAndBcast(sgP, 0);
}

Errno Fsck::checkAndFixXAttrPtr(int snapId)
{
  const int ino = descP->xAttrFileInode;
  if (ino == -1)
    return E_OK;
  const int count = addDescriptorReference(ino);
  if (snapId != 0 || count == 1)
    return E_OK;
  const char *name = inodeName(0, ino, 0);
  (void)rprintf(RemoteStderr, 0, 0, "\n");
  if (count == 0)
    (void)rprintf(RemoteStderr, FsckMsgSet, 121,
                  "Extended attribute file inode %s is marked free or has a fatal error.\n", name);
  else
    (void)rprintf(RemoteStderr, FsckMsgSet, 122, "Extended attribute file inode %s has more than one link.\n", name);
  if (getAnswer(FsckMsgSet, 123, "Delete extended attribute file entry? ") == 0)
  {
    setFsckStatus(FsckDamageLeft);
    return E_OK;
  }
  if (count > 1)
    dropDescriptorReference(ino);
  Errno err = changeDescriptor(&descP->xAttrFileInode, -1, nullptr);
  if (err != E_OK)
  {
    setFsckStatus(FsckDamageLeft);
    (void)rprintf(RemoteStderr, FsckMsgSet, 124, "Unable to update extended attribute file entry.\n");
    (void)printErrnoMsg(sock, err, sgP);
  }
  else
    noteRepair();
  return err;
}

// One map file's reference (named by name).
void Fsck::checkBlockMapRef(int ino, const char *name, unsigned countOnly)
{
  const int count = addDescriptorReference(ino);
  if (countOnly != 0 || count == 1)
    return;
  (void)rprintf(RemoteStderr, 0, 0, "\n");
  if (count > 1)
    (void)rprintf(RemoteStderr, FsckMsgSet, 240, "Block allocation map inode %s has more than one link.\n", name);
  else
    (void)rprintf(RemoteStderr, FsckMsgSet, 241, "Block allocation map inode %s is marked free or has a fatal error.\n",
                  name);
  setFsckStatus(FsckDamageLeft);
}

Errno Fsck::checkAndFixBlockMapPtr(unsigned countOnly)
{
  char name[96];
  if (descP->curFmtVersion <= 900 || descP->poolDataP == nullptr)
  {
    snprintf(name, sizeof name, "%d in storage pool '%s'", INODENUM_BLOCKALLOC_FILE, "system");
    checkBlockMapRef(INODENUM_BLOCKALLOC_FILE, name, countOnly);
    return E_OK;
  }
  for (int i = 0; i < descP->maxSGPoolItems; i++)
  {
    const SGPoolData &p = descP->poolDataP[i];
    if (p.poolStatus == PoolNotInUse)
      continue;
    const int ino = i == 0 ? INODENUM_BLOCKALLOC_FILE : p.allocMapInode;
    if (ino == 0 || ino == -1)
      continue;
    snprintf(name, sizeof name, "%d", ino);
    checkBlockMapRef(ino, name, countOnly);
  }
  return E_OK;
}

Errno Fsck::checkAndFixPolicyFilePtr(int snapId)
{
  const int ino = descP->policyInode;
  if (ino == -1)
    return E_OK;
  const int count = addDescriptorReference(ino);
  if (snapId != 0 || count == 1)
    return E_OK;
  const char *name = inodeName(0, ino, 0);
  (void)rprintf(RemoteStderr, 0, 0, "\n");
  if (count > 1)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 224, "Policy file inode %s has link count > 1 (warning).\n", name);
    return E_OK;
  }
  (void)rprintf(RemoteStderr, FsckMsgSet, 218, "Policy file inode %s is marked free or has a fatal error.\n", name);
  return deletePolicyFile();
}

Errno Fsck::deletePolicyFile()
{
  const int ino = descP->policyInode;
  if (ino == -1)
    return E_OK;
  if (getAnswer(FsckMsgSet, 221,
                "Deleting the existing policy file will allow a new one to be installed.\nDo you wish to delete the "
                "policy file? ") == 0)
  {
    setFsckStatus(FsckDamageLeft);
    return E_OK;
  }
  sgP->descMutex.acquire();
  descP->policyInode = -1;
  descP->qxchfsVersion++;
  sgP->policyFileVersion = sgP->policyFileVersion == -1 ? 1 : sgP->policyFileVersion + 1;
  sgP->descMutex.release();
  Errno err = writeSGDescAndBcast(sgP, 0);
  if (err != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 222, "Failed to delete policy file\n");
    setFsckStatus(FsckDamageLeft);
    return err;
  }
  // A file the scan found free or damaged is no reserved file any more:
  // the destroy refuses it, and only the reference goes.
  (void)destroyPolicyFile(sgP, ino);
  flushMapsOfFileSystem();
  noteRepair();
  return E_OK;
}

Errno Fsck::checkAndFixPolicyFile()
{
  FsckMsgThing sink(this);
  const int ino = descP->policyInode;
  if (ino == -1)
  {
    (void)validatePolicyRules(sgP, "", 0, &sink, "policy");
    return E_OK;
  }
  char *textP = nullptr;
  int len = 0;
  Errno err = readPolicyFile(sgP, ino, &textP, &len);
  if (err != E_OK)
  {
    (void)rprintf(RemoteStderr, 0, 0, "\n");
    (void)rprintf(RemoteStderr, FsckMsgSet, 219, "Policy file could not be read\n");
    free(textP);
    return deletePolicyFile();
  }
  err = validatePolicyRules(sgP, textP, len, &sink, "policy");
  free(textP);
  if (err == PolicyPelix::E_NO_PLACEMENT)
  {
    (void)rprintf(RemoteStderr, 0, 0, "\n");
    (void)rprintf(RemoteStderr, FsckMsgSet, 223, "Policy file refers to unknown pool names (warning).\n");
    return E_OK;
  }
  if (err == E_OK)
    return E_OK;
  (void)rprintf(RemoteStderr, 0, 0, "\n");
  (void)rprintf(RemoteStderr, FsckMsgSet, 220, "Policy file is not valid.\n");
  return deletePolicyFile();
}

Errno Fsck::checkAndFixXAttr()
{
  if (descP->curFmtVersion <= 8 || descP->xAttrFileInode != -1)
    return E_OK;
  (void)rprintf(RemoteStderr, 0, 0, "\n");
  (void)rprintf(RemoteStderr, FsckMsgSet, 125, "Extended attribute file is missing.\n");
  if (getAnswer(FsckMsgSet, 126, "Create new extended attribute file? ") == 0)
  {
    setFsckStatus(FsckDamageLeft);
    return E_OK;
  }
  return createXAttr();
}

Errno Fsck::createXAttr()
{
  int32_t ino = -1;
  Errno err = PVXCreateXAttrFile(sgP, &ino);
  if (err == E_OK)
  {
    sgP->descMutex.acquire();
    descP->xAttrFileInode = ino;
    sgP->descMutex.release();
    err = writeSGDescAndBcast(sgP, 0);
  }
  SGInodeMap *mapP = sgP->fsP.get() != nullptr ? sgP->fsP->inodeMapP : nullptr;
  if (ino >= 0 && mapP != nullptr)
  {
    // The inode stays "being created" until the descriptor names it.
    if (err != E_OK)
      (void)mapP->deallocInode(ino, 1, nullptr);
    else
      (void)mapP->finishAllocation(ino, 0);
  }
  flushMapsOfFileSystem();
  if (err != E_OK)
  {
    setFsckStatus(FsckDamageLeft);
    (void)rprintf(RemoteStderr, FsckMsgSet, 127, "Unable to create new extended attribute file.\n");
    return err;
  }
  noteRepair();
  return E_OK;
}

// One pool's summary file reference (fieldP the descriptor's field).
Errno Fsck::checkSumFileRef(int snapId, int32_t *fieldP, int32_t *versionP)
{
  const int ino = *fieldP;
  if (ino == -1 || ino == 0)
    return E_OK;
  const int count = addDescriptorReference(ino);
  if (snapId != 0 || count == 1)
    return E_OK;
  const char *name = inodeName(0, ino, 0);
  (void)rprintf(RemoteStderr, 0, 0, "\n");
  if (count == 0)
    (void)rprintf(RemoteStderr, FsckMsgSet, 206,
                  "Allocation summary file inode %s is marked free or has a fatal error.\n", name);
  else
    (void)rprintf(RemoteStderr, FsckMsgSet, 204, "Allocation summary file inode %s has more than one link.\n", name);
  if (getAnswer(FsckMsgSet, 205, "Delete allocation summary file entry? ") == 0)
  {
    setFsckStatus(FsckDamageLeft);
    return E_OK;
  }
  if (count > 1)
    dropDescriptorReference(ino);
  Errno err = changeDescriptor(fieldP, -1, versionP);
  if (err != E_OK)
  {
    setFsckStatus(FsckDamageLeft);
    (void)rprintf(RemoteStderr, FsckMsgSet, 207, "Unable to update allocation summary file entry.\n");
    (void)printErrnoMsg(sock, err, sgP);
  }
  else
    noteRepair();
  return err;
}

Errno Fsck::checkAndFixSumFilePtr(int snapId)
{
  if (descP->curFmtVersion <= 900 || descP->poolDataP == nullptr)
    return checkSumFileRef(snapId, &descP->sumFileInode, &descP->qxchfsVersion);
  Errno result = E_OK;
  for (int i = 0; i < descP->maxSGPoolItems; i++)
  {
    if (descP->poolDataP[i].poolStatus == PoolNotInUse)
      continue;
    Errno err = checkSumFileRef(snapId, &descP->poolDataP[i].allocSumInode, &descP->diskDataVersion);
    if (err != E_OK)
      result = err;
  }
  return result;
}

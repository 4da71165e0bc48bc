// The reserved files the descriptor names and no directory does (Fsck.h):
// the extended attribute file, the policy file and the allocation summary
// files.  Each descriptor reference counts once in the file's entry; a
// reference to a free or fatally damaged inode, or a second reference,
// is taken out of the descriptor on consent.
#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/SGMgr.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/pfsck/Fsck.h"
#include "qx/stripe/StripeGroup.h"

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
  }
  else
    noteRepair();
  return err;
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

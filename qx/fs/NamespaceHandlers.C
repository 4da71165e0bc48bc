// The handlers of the module's namespace requests: create (3), link (29),
// mkdir (30), rmdir (31), rename (32), remove (33) and symlink (34)
// (Create.h).  Each answers 52 while the daemon does not serve requests,
// refuses a name that does not end inside its field with 86, and hands
// the hold of a new file's inode lock, changed from xw to ro, to the
// module's thread that asked for the open file.
#include <errno.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/Create.h"
#include "qx/fs/CreateMix.h"
#include "qx/fs/FileFlush.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/PVXOpen.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/xvfsFrame.h"
#include "qx/tasking/xvfsNamedFiles.h"

namespace {

// A remove that keeps meeting a data-shipping or SAN-locked file, or a
// metanode that keeps moving, gives up after this many attempts with the
// last answer.
const int maxRemoveTries = 10000;

MBFileUID toMB(const FileUID &id)
{
  MBFileUID u;
  u.inodeNum = static_cast<uint32_t>(id.inodeNum);
  u.genNum = id.gen.get();
  u.snapId = static_cast<uint32_t>(id.snapId);
  u.filesetId = static_cast<uint32_t>(id.filesetId);
  return u;
}

// The new file's inode lock: the daemon's xw hold becomes one ro hold of
// the module's thread, under the file's mutex so that nobody sees the
// hold between the two sides.
void handLockToKernel(OpenFile *ofP, uint32_t kThreadId)
{
  if (ofP == nullptr)
    return;
  ofP->mutex.acquire();
  ofP->inodeLk.xfer_lock_to_vfs(ofP, lm_xw, lm_ro, static_cast<int>(kThreadId));
  ofP->mutex.release();
}

// The common first steps: the daemon serves requests and the name ends
// inside its field.  False with the result word set.
bool admit(int32_t *resultP, const char *name, int fieldBytes)
{
  if (!xvfsDaemonActive())
  {
    *resultP = E_XVFS_STALE;
    return false;
  }
  if (name != nullptr && !mbNameTerminated(name, fieldBytes))
  {
    *resultP = KovaErrno(ENAMETOOLONG);
    return false;
  }
  return true;
}

// A file of the request as the scope of the named files takes it.
XvfsNamedFiles::Named named(const MBFileUID &u)
{
  return {static_cast<int32_t>(u.inodeNum), static_cast<int32_t>(u.snapId)};
}

// The answer of a request that made a node: its id when it was made, the
// open file asked for (null otherwise), whose inode lock goes to the
// asking thread.
template <class Parms>
void handBackMade(Parms *p, const FileUID &newId, OpenFile *ofP)
{
  if (p->result == E_OK)
    p->fileUID = toMB(newId);
  p->ofP = ofP;
  handLockToKernel(ofP, p->kThreadId);
}

}  // namespace

void HandleMBCreateFile(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBCreateFileParms>(mbP);
  StripeGroup *sgP = p->sgP.get();
  p->ofP = nullptr;
  p->oiP = nullptr;
  if (!admit(&p->result, p->name, MB_NAME_BYTES))
    return;
  const ext_cred_t *credP = mbRequired(p->credP);
  setQuotaFlags(quotaFlagsOfCred(credP));
  FileUID newId = fileUIDFrom(p->fileUID);
  OpenFile *ofP = nullptr;
  OpenInstance *oiP = nullptr;
  {
    // The cleaning after the answer is no part of the request.
    const XvfsNamedFiles::Named files[] = {named(p->dirUID)};
    XvfsNamedFiles namedScope(sgP, files, 1);
    p->result = PVXCreate(sgP, fileUIDFrom(p->dirUID), p->name, p->openFlags, credP, 1, p->mode, p->umask, p->rdev,
                          &newId, (p->createFlags & CREATE_WANT_FILE) ? &ofP : nullptr,
                          (p->createFlags & CREATE_WANT_INSTANCE) ? &oiP : nullptr, static_cast<int>(p->createFlags),
                          0, nullptr);
  }
  p->oiP = oiP;
  handBackMade(p, newId, ofP);
  if (FileHashTab *htP = static_cast<FileHashTab *>(gblFS()->OpenFileHTP.get()))
    htP->becomeFileCleaner(mbP);
}

void HandleMBLinkFile(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBLinkFileParms>(mbP);
  StripeGroup *sgP = p->sgP.get();
  p->ofP = nullptr;
  if (!admit(&p->result, p->name, MB_NAME_BYTES))
    return;
  const XvfsNamedFiles::Named files[] = {named(p->dirUID), named(p->fileUID)};
  XvfsNamedFiles namedScope(sgP, files, 2);
  const ext_cred_t *credP = mbRequired(p->credP);
  setQuotaFlags(quotaFlagsOfCred(credP));
  OpenFile *ofP = nullptr;
  p->result = PVXLinkFile(sgP, fileUIDFrom(p->dirUID), p->name, fileUIDFrom(p->fileUID), credP,
                          (p->flags & CREATE_WANT_FILE) ? &ofP : nullptr, static_cast<int>(p->flags));
  p->ofP = ofP;
  handLockToKernel(ofP, p->kThreadId);
}

void HandleMBMkdir(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBMkdirParms>(mbP);
  StripeGroup *sgP = p->sgP.get();
  p->ofP = nullptr;
  if (!admit(&p->result, p->name, MB_NAME_BYTES))
    return;
  const ext_cred_t *credP = mbRequired(p->credP);
  setQuotaFlags(quotaFlagsOfCred(credP));
  FileUID newId;
  OpenFile *ofP = nullptr;
  {
    // The cleaning after the answer is no part of the request.
    const XvfsNamedFiles::Named files[] = {named(p->dirUID)};
    XvfsNamedFiles namedScope(sgP, files, 1);
    p->result = PVXMkdir(sgP, fileUIDFrom(p->dirUID), p->name, 1, p->mode, p->umask, nullptr, &newId,
                         (p->flags & CREATE_WANT_FILE) ? &ofP : nullptr, credP, static_cast<int>(p->flags));
  }
  handBackMade(p, newId, ofP);
  // A stream of mkdirs fills the file cache with new directories, each
  // with its inode and first block to write: written back here after the
  // answer, the next mkdirs' steals find clean files.
  if (FileHashTab *htP = static_cast<FileHashTab *>(gblFS()->OpenFileHTP.get()))
    htP->becomeFileCleaner(mbP);
}

void HandleMBSymlink(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBSymlinkParms>(mbP);
  StripeGroup *sgP = p->sgP.get();
  p->ofP = nullptr;
  if (!admit(&p->result, p->name, MB_SYMLINK_AREA_BYTES))
    return;
  const XvfsNamedFiles::Named files[] = {named(p->dirUID)};
  XvfsNamedFiles namedScope(sgP, files, 1);
  const char *textP = p->targetP.get();
  if (textP == nullptr)
  {
    p->result = E_INVAL;
    return;
  }
  const ext_cred_t *credP = mbRequired(p->credP);
  setQuotaFlags(quotaFlagsOfCred(credP));
  FileUID newId;
  OpenFile *ofP = nullptr;
  p->result = PVXSymlink(sgP, fileUIDFrom(p->dirUID), p->name, textP, &newId,
                         (p->flags & CREATE_WANT_FILE) ? &ofP : nullptr, credP, static_cast<int>(p->flags));
  handBackMade(p, newId, ofP);
}

void HandleMBRmdir(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBRmdirParms>(mbP);
  StripeGroup *sgP = p->sgP.get();
  if (!admit(&p->result, p->name, MB_NAME_BYTES))
    return;
  const XvfsNamedFiles::Named files[] = {named(p->dirUID), named(p->fileUID)};
  XvfsNamedFiles namedScope(sgP, files, 2);
  const ext_cred_t *credP = mbRequired(p->credP);
  int ino = static_cast<int32_t>(p->fileUID.inodeNum);
  p->result = PVXRmdir(sgP, fileUIDFrom(p->dirUID), p->name, &ino, credP, 0);
}

void HandleMBRename(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBRenameParms>(mbP);
  StripeGroup *sgP = p->sgP.get();
  if (!admit(&p->result, p->srcName, MB_NAME_BYTES))
    return;
  if (!mbNameTerminated(p->tgtName, MB_NAME_BYTES))
  {
    p->result = KovaErrno(ENAMETOOLONG);
    return;
  }
  const XvfsNamedFiles::Named files[] = {named(p->srcDirUID), named(p->tgtDirUID), named(p->srcUID),
                                         named(p->tgtUID)};
  XvfsNamedFiles namedScope(sgP, files, 4);
  const ext_cred_t *credP = mbRequired(p->credP);
  setQuotaFlags(quotaFlagsOfCred(credP));
  p->result = E_OK;
  Errno err = PVXRename(sgP, fileUIDFrom(p->srcDirUID), p->srcName, static_cast<int32_t>(p->srcUID.inodeNum),
                        fileUIDFrom(p->tgtDirUID), p->tgtName, static_cast<int32_t>(p->tgtUID.inodeNum),
                        static_cast<int>(p->smbLockMode), credP);
  // The operation may have answered early; the record is then the
  // module's again.
  if (!xvfsReplySent())
    p->result = err;
}

void HandleMBRemoveFile(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBRemoveFileParms>(mbP);
  StripeGroup *sgP = p->sgP.get();
  if (!admit(&p->result, p->name, MB_NAME_BYTES))
    return;
  const XvfsNamedFiles::Named files[] = {named(p->dirUID), named(p->fileUID)};
  XvfsNamedFiles namedScope(sgP, files, 2);
  const ext_cred_t *credP = mbRequired(p->credP);
  p->result = E_OK;
  const FileUID dir = fileUIDFrom(p->dirUID);
  FileUID target = fileUIDFrom(p->fileUID);
  Errno err = E_OK;
  bool local = true;
  for (int tries = 0; tries < maxRemoveTries; tries++)
  {
    if (local)
    {
      target.gen = AnyFileGen;
      err = PVXRemove(sgP, dir, p->name, &target, static_cast<int>(p->smbLockMode), p->removeFlags, credP);
      if (err != E_DATA_SHIPPING && err != E_FLUXAR_LOCK)
        break;
      TRACE_X(TRACE_fs, 3, 0x524d4601, "HandleMBRemoveFile: inode %d err %d: to its metanode", target.inodeNum,
              err);
    }
    NodeAddr mnode;
    err = queryMNodeAddr(sgP, static_cast<uint32_t>(target.inodeNum), target.snapId, &mnode);
    if (err != E_OK)
      break;
    // The local attempt found the file: its generation is known.
    if (target.gen == AnyFileGen)
    {
      err = E_VALIDATE;
      break;
    }
    int32_t removedIno = -1;
    err = MNodeMgr::RemoveFile(sgP, mnode, dir, target, p->smbLockMode, p->removeFlags, p->name, &removedIno);
    if (err == E_NO_MNODE)
    {
      local = true;
      continue;
    }
    // A metanode that reports another file removed is not believed.
    if (err == E_OK && removedIno != target.inodeNum)
      err = E_VALIDATE;
    if (err != E_DATA_SHIPPING)
      break;
    local = false;
  }
  if (!xvfsReplySent())
    p->result = err;
}

void registerNamespaceHandlers()
{
  setXVFSHandler(3, HandleMBCreateFile);
  setXVFSHandler(11, HandleMBCreateMix);
  setXVFSHandler(29, HandleMBLinkFile);
  setXVFSHandler(30, HandleMBMkdir);
  setXVFSHandler(31, HandleMBRmdir);
  setXVFSHandler(32, HandleMBRename);
  setXVFSHandler(33, HandleMBRemoveFile);
  setXVFSHandler(34, HandleMBSymlink);
}

// The name-space requests to the daemon (see kxNamespace.h).
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxNamespace.h"
#include "qx/kernext/kxRequests.h"
#include "qx/stripe/StripeGroup.h"

uint32_t kCreateRequests;

namespace {

// Copies a name that fits a record's name field (with its NUL); false
// when it does not.
bool copyName(char (&field)[MB_NAME_BYTES], const char *name)
{
  if (name == nullptr)
    return false;
  int n = static_cast<int>(__builtin_strnlen(name, MB_NAME_BYTES));
  if (n > kMaxNameLen)
    return false;
  __builtin_memcpy(field, name, static_cast<unsigned long>(n));
  field[n] = '\0';
  return true;
}

// The new file's id as the daemon answered it; its generation is loaded
// with its attributes.
FileUID newIdFrom(const MBFileUID &u)
{
  return FileUID::anyGeneration(static_cast<int32_t>(u.inodeNum), static_cast<int32_t>(u.snapId),
                                static_cast<int32_t>(u.filesetId));
}

// The checks every request of this file makes first: a credential, a
// stripe group and the name copied into its field.
template <class P>
Errno fillCommon(KernelRequest &req, KernelOperation *kopP, P *p, char (&nameField)[MB_NAME_BYTES], const char *name,
                 const FileUID &dirId, const ext_cred_t *credP)
{
  if (credP == nullptr || kopP->getSGP() == nullptr || !copyName(nameField, name))
  {
    req.setFailPoint(kReqFailSend);
    return E_INVAL;
  }
  Errno err = req.attachCred(p->credArea, p->credP, credP);
  if (err != E_OK)
    return err;
  p->sgP = kopP->getSGP();
  p->dirUID = toRequest(dirId);
  // The module builds the node itself under the getattr lock: the daemon
  // hands no open file back.
  p->kThreadId = 0;
  p->ofP = nullptr;
  return E_OK;
}

// The same for the requests on an existing file (link, rmdir, remove),
// which carry its id instead of answering a new one.
template <class P>
Errno fillExisting(KernelRequest &req, KernelOperation *kopP, P *p, const char *name, const FileUID &dirId,
                 const FileUID &targetId, const ext_cred_t *credP)
{
  if (credP == nullptr || kopP->getSGP() == nullptr || !copyName(p->name, name))
  {
    req.setFailPoint(kReqFailSend);
    return E_INVAL;
  }
  Errno err = req.attachCred(p->credArea, p->credP, credP);
  if (err != E_OK)
    return err;
  p->sgP = kopP->getSGP();
  p->dirUID = toRequest(dirId);
  p->fileUID = toRequest(targetId);
  return E_OK;
}

// The share mode a remove or rename asks the daemon to hold on its file:
// access to read and write it, denying nothing ("(A:RMA D:   )", 120),
// on a file system with SMB semantics (`qxcrfs -D nfs4`), so that an open
// denying any of that keeps its file; 0 (no share check) otherwise.  The
// other reason for it, a calling thread of a file server, never holds
// here: no SMB server or lock daemon runs over the FUSE mount.
uint32_t shareCheckMode(const KernelOperation *kopP)
{
  const StripeGroup *sgP = kopP->getSGP();
  return sgP != nullptr && sgP->sgDesc.SMBCIFSSemantic == 1 ? 120 : 0;
}

}  // namespace

Errno kPVXMkdir(KernelOperation *kopP, const FileUID &dirId, const char *name, uint32_t mode, uint32_t umask,
                const ext_cred_t *credP, FileUID *newIdP)
{
  traceRequestEntry(MBMkdir, dirId.inodeNum, mode, umask);
  KernelRequest req(kopP, MBMkdir);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBMkdirParms>();
    err = fillCommon(req, kopP, p, p->name, name, dirId, credP);
    if (err == E_OK)
    {
      p->flags = 0;
      p->mode = mode | 0x4000u;
      p->umask = umask;
      err = req.sendWithReply(p->result);
      if (err == E_OK)
        *newIdP = newIdFrom(p->fileUID);
    }
  }
  traceRequestExit(MBMkdir, req.failPoint(), err);
  return err;
}

Errno kPVXCreate(KernelOperation *kopP, const FileUID &dirId, const char *name, int openFlags, uint32_t mode,
                 uint32_t umask, uint64_t rdev, const ext_cred_t *credP, FileUID *newIdP, OpenInstance **oiPP)
{
  traceRequestEntry(MBCreateFile, dirId.inodeNum, mode, static_cast<uint32_t>(openFlags));
  if (oiPP != nullptr)
    *oiPP = nullptr;
  KernelRequest req(kopP, MBCreateFile);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBCreateFileParms>();
    err = fillCommon(req, kopP, p, p->name, name, dirId, credP);
    if (err == E_OK)
    {
      p->createFlags = oiPP != nullptr ? kCreateWantInstance : 0;
      p->openFlags = openFlags;
      p->mode = mode;
      p->umask = umask;
      p->rdev = rdev;
      p->oiP = nullptr;
      p->fileUID = toRequest(*newIdP);
      __atomic_add_fetch(&kCreateRequests, 1u, __ATOMIC_RELAXED);
      err = req.sendWithReply(p->result);
      OpenInstance *oiP = replyInstance(static_cast<uint32_t>(p->oiP.kernelForm()));
      if (err == E_OK && oiPP != nullptr && oiP == nullptr)
        err = E_VALIDATE;  // a success without an instance in the segment
      if (err == E_OK)
      {
        *newIdP = newIdFrom(p->fileUID);
        if (oiPP != nullptr)
          *oiPP = oiP;
      }
    }
  }
  traceRequestExit(MBCreateFile, req.failPoint(), err);
  return err;
}

Errno kPVXSymlink(KernelOperation *kopP, const FileUID &dirId, const char *name, const char *target,
                  const ext_cred_t *credP, FileUID *newIdP)
{
  traceRequestEntry(MBSymlink, dirId.inodeNum);
  KernelRequest req(kopP, MBSymlink);
  Errno err = req.err;
  const int targetLen =
    target != nullptr ? static_cast<int>(__builtin_strnlen(target, kMaxLinkTargetLen + 1)) : kMaxLinkTargetLen + 1;
  const int nameLen = name != nullptr ? static_cast<int>(__builtin_strnlen(name, kMaxNameLen + 1)) : 0;
  if (err == E_OK && (targetLen > kMaxLinkTargetLen || nameLen > kMaxNameLen))
  {
    req.setFailPoint(kReqFailSend);
    err = E_INVAL;
  }
  if (err == E_OK)
  {
    auto *p = req.parms<MBSymlinkParms>();
    char nameField[MB_NAME_BYTES];
    err = fillCommon(req, kopP, p, nameField, name, dirId, credP);
    if (err == E_OK)
    {
      __builtin_memcpy(p->name, nameField, static_cast<unsigned long>(nameLen) + 1);
      char *textP = nullptr;
      if (nameLen + 1 + targetLen + 1 <= MB_SYMLINK_AREA_BYTES)
        textP = p->name + nameLen + 1;
      else
        textP = static_cast<char *>(req.allocBuffer(targetLen + 1, "kPVXSymlink target", &err));
      if (textP != nullptr)
      {
        __builtin_memcpy(textP, target, static_cast<unsigned long>(targetLen));
        textP[targetLen] = '\0';
        p->targetP = textP;
        p->flags = 0;
        err = req.sendWithReply(p->result);
        if (err == E_OK)
          *newIdP = newIdFrom(p->fileUID);
      }
    }
  }
  traceRequestExit(MBSymlink, req.failPoint(), err);
  return err;
}

Errno kPVXRmdir(KernelOperation *kopP, const FileUID &dirId, const char *name, const FileUID &targetId,
                const ext_cred_t *credP)
{
  traceRequestEntry(MBRmdir, dirId.inodeNum, targetId.inodeNum);
  KernelRequest req(kopP, MBRmdir);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBRmdirParms>();
    err = fillExisting(req, kopP, p, name, dirId, targetId, credP);
    if (err == E_OK)
      err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBRmdir, req.failPoint(), err);
  return err;
}

Errno kPVXRemove(KernelOperation *kopP, const FileUID &dirId, const char *name, const FileUID &targetId,
                 const ext_cred_t *credP)
{
  traceRequestEntry(MBRemoveFile, dirId.inodeNum, targetId.inodeNum);
  KernelRequest req(kopP, MBRemoveFile);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBRemoveFileParms>();
    err = fillExisting(req, kopP, p, name, dirId, targetId, credP);
    if (err == E_OK)
    {
      p->smbLockMode = shareCheckMode(kopP);
      p->removeFlags = 0;
      err = req.sendWithReply(p->result);
    }
  }
  traceRequestExit(MBRemoveFile, req.failPoint(), err);
  return err;
}

Errno kPVXInodeDelete(KernelOperation *kopP, const FileUID &fileId, bool noReply, const ext_cred_t *credP)
{
  const uint32_t type = noReply ? MBInodeDeleteNoReply : MBInodeDelete;
  traceRequestEntry(type, fileId.inodeNum);
  KernelRequest req(kopP, type);
  Errno err = req.err;
  if (err == E_OK && (credP == nullptr || kopP->getSGP() == nullptr))
  {
    req.setFailPoint(kReqFailSend);
    err = E_INVAL;
  }
  if (err == E_OK)
  {
    auto *p = req.parms<MBInodeDeleteParms>();
    err = req.attachCred(p->credArea, p->credP, credP);
    if (err == E_OK)
    {
      p->sgP = kopP->getSGP();
      p->fileUID = toRequest(fileId);
      p->result = 0;
      err = noReply ? req.sendNoReply() : req.sendWithReply(p->result);
    }
  }
  traceRequestExit(type, req.failPoint(), err);
  return err;
}

Errno kPVXLink(KernelOperation *kopP, const FileUID &dirId, const char *name, const FileUID &fileId,
               const ext_cred_t *credP)
{
  traceRequestEntry(MBLinkFile, dirId.inodeNum, fileId.inodeNum);
  KernelRequest req(kopP, MBLinkFile);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBLinkFileParms>();
    err = fillExisting(req, kopP, p, name, dirId, fileId, credP);
    if (err == E_OK)
    {
      p->flags = 0;
      p->kThreadId = 0;
      p->ofP = nullptr;
      err = req.sendWithReply(p->result);
    }
  }
  traceRequestExit(MBLinkFile, req.failPoint(), err);
  return err;
}

Errno kPVXRename(KernelOperation *kopP, const FileUID &srcDirId, const char *srcName, const FileUID &srcId,
                 const FileUID &tgtDirId, const char *tgtName, const FileUID &tgtId, const ext_cred_t *credP)
{
  traceRequestEntry(MBRename, srcDirId.inodeNum, srcId.inodeNum, tgtDirId.inodeNum, tgtId.inodeNum);
  KernelRequest req(kopP, MBRename);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBRenameParms>();
    if (credP == nullptr || kopP->getSGP() == nullptr || !copyName(p->srcName, srcName) ||
        !copyName(p->tgtName, tgtName))
    {
      req.setFailPoint(kReqFailSend);
      err = E_INVAL;
    }
    else
      err = req.attachCred(p->credArea, p->credP, credP);
    if (err == E_OK)
    {
      p->sgP = kopP->getSGP();
      p->srcDirUID = toRequest(srcDirId);
      p->srcUID = toRequest(srcId);
      p->tgtDirUID = toRequest(tgtDirId);
      p->tgtUID = toRequest(tgtId);
      p->smbLockMode = shareCheckMode(kopP);
      err = req.sendWithReply(p->result);
    }
  }
  traceRequestExit(MBRename, req.failPoint(), err);
  return err;
}

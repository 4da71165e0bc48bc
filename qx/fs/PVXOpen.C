// Opening a file by its id for the module (request 1), truncating it when
// the open asks for it, and the module's drop of its last reference to a
// file's kernel inode (requests 104 and 105), which lets an unlinked file
// finally be destroyed.
#include <errno.h>
#include <sys/stat.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileFlush.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/PVXOpen.h"
#include "qx/fs/SizeChange.h"
#include "qx/fs/AclAccessCheck.h"
#include "qx/fs/SanClients.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

// Returned to the module as 2 by open and inode delete.
const Errno E_NOENT_REPLIED_AS_2 = 208;

}  // namespace

bool isQuotaFile(const StripeGroup *sgP, int32_t inodeNum)
{
  return sgP->isActiveQuotaFile(inodeNum);
}

namespace {

// The access bits an open's flags ask of the file: read, write (for a
// write, an append or a truncate).
int openAccessBits(int flags)
{
  int bits = (flags & KOPEN_READ) != 0 ? nsAccessRead : 0;
  if ((flags & (KOPEN_WRITE | KOPEN_APPEND | KOPEN_TRUNC)) != 0)
    bits |= nsAccessWrite;
  return bits;
}

// PVXOpen's work; asCaller: the caller's permission for the open's
// access is checked under the inode lock before the open changes
// anything (a directory is left to the caller, which refuses it).
Errno openById(StripeGroup *sgP, FileUID *fileIdP, int flags, int mode, bool asCaller, const ext_cred_t *credP,
               void *mmapDataP, OpenInstance **oiPP, uint32_t dmCaller, int32_t recordSize, uint32_t recordFlags)
{
  TRACE_X(TRACE_fs, 3, 0x4f50454e, "PVXOpen: inode %d snap %d flags 0x%x mode %d", fileIdP->inodeNum,
          fileIdP->snapId, flags, mode);
  *oiPP = nullptr;
  if (fileIdP->inodeNum == -1)
    return E_INVAL;
  const bool truncating = (flags & KOPEN_TRUNC) != 0;
  if (fileIdP->snapId != 0 && (truncating || !(flags & KOPEN_READ)))
    return E_PERM;
  FSOperation op;
  Errno err = op.CheckSGUse(sgP);
  if (err != E_OK)
    return err;
  int opLockMode = 1, lockMode = lm_ro, lockFlags = 0x1000000;
  if (truncating)
  {
    if (isQuotaFile(sgP, fileIdP->inodeNum))
      return E_PERM;
    // Only an ordinary kernel open truncates.
    if (mode != OPEN_FOR_VFS)
      return E_INVAL;
    opLockMode = 2;
    lockMode = lm_xw;
    lockFlags = 0x4000000;
  }
  else if (flags & KOPEN_APPEND)
    lockFlags = 0x3000000;
  else if (flags & KOPEN_WRITE)
    lockFlags = 0x2000000;

  int retried = 0;
  for (;;)
  {
    OpenInstance *oiP = nullptr;
    err = op.createOpenInstance(&oiP, sgP, *fileIdP, opLockMode, lockMode, 0, oiOpenFile, nullptr, lockFlags,
                                recordSize, recordFlags);
    if (err != E_OK)
      break;
    OpenFile *ofP = oiP->ofP.get();
    LOGASSERT_TEXT(ofP != nullptr, "ofP != NULL");
    LOGASSERT_TEXT(!ofP->firstoiP.isNull(), "ofP->firstoiP != NULL");
    LOGASSERT_TEXT(static_cast<uint32_t>(fileIdP->inodeNum) == ofP->getInodeNum(),
                   "fileIdP->inodeNum == ofP->getInodeNum()");
    FileMetadata &m = ofP->metadata;
    if (!(flags & KOPEN_WRITE))
    {
      if (ofP->firstBufferP.isNull())
        oiP->flags |= OI_NO_FAST_RDWR;
      else
        oiP->flags &= static_cast<uint8_t>(~OI_NO_FAST_RDWR);
    }
    const bool readOnly = (flags & (KOPEN_TRUNC | KOPEN_APPEND | KOPEN_WRITE | KOPEN_READ)) == KOPEN_READ;
    GenNum gen;
    gen.gen = fileIdP->gen;
    err = m.getInode(gen, readOnly && (sgP->noAtime != 0 || dmCaller != 0) ? 0x02 : 0x22, nullptr);
    // Once a data-shipping run has gone past its start hints, its file
    // is written only through the run: an ordinary write open would
    // bypass the agents, and a truncate would cut under them.
    if (err == E_OK && ofP->dsOFState.dsMode > enteringP1DataShipping &&
        (truncating || ((flags & (KOPEN_WRITE | KOPEN_APPEND)) != 0 && mode == OPEN_FOR_VFS)))
      err = KovaErrno(ETXTBSY);
    if (err == E_OK)
    {
      fileIdP->gen = m.inode.generation.gen;
      if (mode == OPEN_SECOND_MODE)
        oiP->flags |= OI_IS_NFS;
      else
        oiP->flags &= static_cast<uint8_t>(~OI_IS_NFS);
      if (mmapDataP != nullptr)
      {
        ofP->mmapDataP = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mmapDataP));
        oiP->flags |= OI_IS_MMAP;
        oiP->prefetchFlag |= 0x01;
      }
      if ((flags & KOPEN_DIRECT) != 0 || m.checkDioAttr() != 0)
        oiP->flags |= OI_OPEND_DIRECT;
      else
        oiP->flags &= static_cast<uint8_t>(~OI_OPEND_DIRECT);
      // A data-shipping start of this open tells the run how it writes
      // (0x400: appending), and its shipped writes are checked by it.
      oiP->dsOIState.openFlags = flags;
    }
    // A directory is never opened to be written or truncated, whoever
    // asks.
    if (err == E_OK && (flags & (KOPEN_WRITE | KOPEN_APPEND | KOPEN_TRUNC)) != 0 && S_ISDIR(m.getMode()))
      err = KovaErrno(EISDIR);
    if (err == E_OK && asCaller && !S_ISDIR(m.getMode()))
      err = FileMetadata_iaccess(ofP, openAccessBits(flags), nfs4MaskOf(openAccessBits(flags)), credP);
    if (err == E_OK && truncating)
    {
      LOGASSERT_TEXT(op.lockmode == lm_xw, "ofP->inodeLk.get_token_mode() == LkObj::xw");
      // On one node every file's metanode is this node; a node that
      // cannot take the role cannot truncate here.
      if (!mnodeStatusIs(ofP, MN_ACTIVE))
        (void)mnTryToBecomeMnode(ofP, lm_xw, 0);
      if (!mnodeStatusIs(ofP, MN_ACTIVE))
        err = E_NO_MNODE;
      const bool sanActive = err == E_OK && sanClientsActive(ofP);
      const bool hyper = IB_sanHyperAllocated.get(m.inode.summaryBits) != 0;
      int64_t allocSize = -1;
      if (err == E_OK)
      {
        oiP->flags |= OI_HAS_WRITTEN;
        if (hyper || sanActive)
        {
          allocSize = m.sanRetrieveAllocSize(&op);
          err = op.sanTruncFile(ofP, KOPEN_WRITE, 0, allocSize, sanActive ? 0 : 1);
        }
      }
      if (err == E_OK)
        err = op.truncFile(ofP, flags | KOPEN_WRITE, 0, static_cast<int>(dmCaller), retried, sanActive ? 1 : 0);
      if (err == E_SNAP_COPIED)
      {
        // The copy gave every lock up: the instance goes and the open
        // starts again, the copy done.
        retried = 1;
        (void)oiP->deleteOpenInstance();
        continue;
      }
      if (err == E_OK && hyper && allocSize >= 0 && m.getFileSize() == 0 && !sanActive)
      {
        IB_sanHyperAllocated.set(m.inode.summaryBits, 0);
        m.setInodeDirtyAndVerify(1);
      }
      if (err == E_OK)
        refreshKernelInode(ofP, 40);
    }
    if (err == E_OK && (flags & KOPEN_CREATE) && !dmCaller)
    {
      LOGASSERT_TEXT(ofP->inodeLk.get_obj_status() == LkObj::valid, "inodeLk.obj_status == LkObj::valid");
      m.setTimes(FileMetadata::ST_mtime | FileMetadata::ST_ctime, nullptr);
      refreshKernelInode(ofP, 32);
    }
    if (err != E_OK)
    {
      op.relFileLock();
      op.fsOfP = nullptr;
      (void)oiP->deleteOpenInstance();
      break;
    }
    if ((oiP->flags & OI_OPEND_DIRECT) != 0)
      __atomic_add_fetch(&ofP->dioCount, 1, __ATOMIC_SEQ_CST);
    oiP->handedOut = 1;
    // The instance alone keeps the file from here.
    op.relFileLock();
    op.fsOfP = nullptr;
    *oiPP = oiP;
    break;
  }
  if (err != E_OK)
    TRACE_X(TRACE_fs, 3, 0x4f50454f, "PVXOpen: inode %d err %d", fileIdP->inodeNum, err);
  return err;
}

}  // namespace

Errno PVXOpen(StripeGroup *sgP, FileUID *fileIdP, int flags, int mode, const ext_cred_t *, void *mmapDataP,
              OpenInstance **oiPP, uint32_t dmCaller, int32_t recordSize, uint32_t recordFlags)
{
  return openById(sgP, fileIdP, flags, mode, false, nullptr, mmapDataP, oiPP, dmCaller, recordSize, recordFlags);
}

Errno PVXOpenAsCaller(StripeGroup *sgP, FileUID *fileIdP, int flags, const ext_cred_t *credP, OpenInstance **oiPP,
                      int32_t recordSize, uint32_t recordFlags)
{
  return openById(sgP, fileIdP, flags, OPEN_FOR_VFS, true, credP, nullptr, oiPP, 0, recordSize, recordFlags);
}

namespace {

// Holds the module's inode deletes before they take anything, until the
// point is disarmed (count -1), so that a test can act while one is on
// its way.
TriggerPoint holdInodeDelete("holdInodeDelete", "Hold inode deletes in their handler until disarmed");

void holdWhileArmed()
{
  if (!holdInodeDelete.goesOffStanding())
    return;
  while (holdInodeDelete.isEnabled())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdInodeDelete trigger");
}

}  // namespace

Errno PVXInodeDelete(StripeGroup *sgP, FileUID *fileIdP, int flags, int mode, const ext_cred_t *)
{
  TRACE_X(TRACE_fs, 3, 0x49444c01, "PVXInodeDelete: inode %d flags 0x%x mode %d", fileIdP->inodeNum, flags, mode);
  (void)flags;
  holdWhileArmed();
  if (fileIdP->inodeNum == -1)
    return E_INVAL;
  FSOperation op;
  Errno err = op.CheckSGUse(sgP);
  if (err != E_OK)
    return err;
  OpenInstance *oiP = nullptr;
  err = op.createOpenInstance(&oiP, sgP, *fileIdP, 1, lm_ro, 0, oiAffectedFile, nullptr, 0x1000000, 0, 0);
  if (err != E_OK)
    return err;
  OpenFile *ofP = oiP->ofP.get();
  LOGASSERT_TEXT(ofP != nullptr, "ofP != NULL");
  LOGASSERT_TEXT(!ofP->firstoiP.isNull(), "ofP->firstoiP != NULL");
  LOGASSERT_TEXT(static_cast<uint32_t>(fileIdP->inodeNum) == ofP->getInodeNum(),
                 "fileIdP->inodeNum == ofP->getInodeNum()");
  LOGASSERT_TEXT(!(ofP->cacheObjFlags & CO_IS_COMPACTED), "!(cacheObjFlags & CO_IS_COMPACTED)");
  ofP->mutex.acquire();
  // Only a reference the module holds gives a hold back: a repeated or
  // stray request leaves the counts alone.
  if (__atomic_exchange_n(&ofP->vfsReference, VFS_REF_NONE, __ATOMIC_SEQ_CST) != VFS_REF_NONE &&
      ofP->openInstCount > 0)
    ofP->openInstCount--;
  ofP->mutex.release();
  if (mode == OPEN_SECOND_MODE)
  {
    oiP->flags |= OI_IS_NFS;
    if (ofP->metadata.getFileSize() > 0)
      oiP->flags |= OI_KEEP_LAST_BLOCK;
  }
  op.relFileLock();
  op.fsOfP = nullptr;
  // The last instance going releases the file: an unlinked one is
  // destroyed here.
  (void)oiP->deleteOpenInstance();
  return E_OK;
}

FileUID fileUIDFrom(const MBFileUID &u)
{
  FileUID id;
  id.inodeNum = static_cast<int32_t>(u.inodeNum);
  id.gen = Be32(u.genNum);
  id.snapId = static_cast<int32_t>(u.snapId);
  id.filesetId = static_cast<int32_t>(u.filesetId);
  return id;
}

namespace {

int32_t replied(Errno err)
{
  return err == E_NOENT_REPLIED_AS_2 ? E_NOENT : err;
}

// Whether the module's record names one of the file system's own files,
// which it never opens or deletes (a damaged number would bind one as a
// user file beside the daemon's own use of it).
bool namesOwnFile(StripeGroup *sgP, const FileUID &id)
{
  return sgP != nullptr && id.inodeNum >= 0 &&
         sgP->isMetadataFileNumber(static_cast<uint32_t>(id.inodeNum), id.snapId);
}

}  // namespace

void HandleMBOpenFile(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBOpenFileParms>(mbP);
  StripeGroup *sgP = p->sgP.get();
  if (!xvfsDaemonActive())
  {
    p->result = E_XVFS_STALE;
    p->oiP = nullptr;
    return;
  }
  const ext_cred_t *credP = mbRequired(p->credP);
  setQuotaFlags(quotaFlagsOfCred(credP));
  FileUID id = fileUIDFrom(p->fileUID);
  if (namesOwnFile(sgP, id))
  {
    p->result = E_VALIDATE;
    p->oiP = nullptr;
    return;
  }
  OpenInstance *oiP = nullptr;
  Errno err = PVXOpen(sgP, &id, p->openFlags, static_cast<int>(p->openMode), credP, p->mmapDataP.get(), &oiP,
                      threadOpContext() > 3 ? 1 : 0, 0, 0);
  p->fileUID.genNum = id.gen.get();
  p->result = replied(err);
  p->oiP = err == E_OK ? oiP : nullptr;
  if (FileHashTab *htP = static_cast<FileHashTab *>(gblFS()->OpenFileHTP.get()))
    htP->becomeFileCleaner(mbP);
}

void HandleMBInodeDelete(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBInodeDeleteParms>(mbP);
  StripeGroup *sgP = p->sgP.get();
  if (!xvfsDaemonActive())
  {
    p->result = E_XVFS_STALE;
    return;
  }
  const ext_cred_t *credP = mbRequired(p->credP);
  setQuotaFlags(quotaFlagsOfCred(credP));
  p->result = E_OK;
  FileUID id = fileUIDFrom(p->fileUID);
  if (namesOwnFile(sgP, id))
  {
    p->result = E_VALIDATE;
    return;
  }
  Errno err = PVXInodeDelete(sgP, &id, 1, OPEN_FOR_VFS, credP);
  // Request 105 has no reply; nobody reads the result then.
  if (!xvfsReplySent())
    p->result = replied(err);
}

void registerOpenHandlers()
{
  setXVFSHandler(1, HandleMBOpenFile);
  setXVFSHandler(104, HandleMBInodeDelete);
}

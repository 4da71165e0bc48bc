// The release of one use of an open file, and the destruction of a file
// whose last link went while it was open (OpenFile.h).
#include <errno.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/lockmgr/RecLock/RecLockHooks.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/log/LogFile.h"

TriggerPoint backgroundDeletionFailure("BackgroundDeletionFailure",
                                       "stop the daemon once a file deletion went to the background");

namespace {

const ThreadName BackgroundDeletionThread = 51;  // "Background file deletion"
// Kernel requests whose answer may come before the deletion they cause.
const uint32_t mbInodeDelete = 104;
const uint32_t mbRename = 32;
// The file lock of the destruction: xw, with the lock flags the remove
// path asks for; the inode read accepts an unlinked and a free inode.
const int releaseOpLockMode = 2;
const int releaseLockFlags = 0x6000000;
const int releaseReadFlags = 0x26;

// Whether this node is the file's metanode in xw, taking the role when it
// can (on one node every file's metanode is this node).
bool isOrBecomesMetanode(OpenFile *ofP)
{
  if (ofP->mnodeLk.eff_token_mode == lm_xw)
    return true;
  (void)mnTryToBecomeMnode(ofP, lm_xw, 0);
  if (ofP->mnodeLk.eff_token_mode == lm_xw)
    return true;
  // Only xw says no other node holds the file: a metanode in ww shares
  // the token with nodes that still read it (kept in ro with the file
  // marked, their own last close destroys it).
  return mnodeOnOneNode() && mnodeStatusIs(ofP, MN_ACTIVE);
}

// Answers the kernel request the thread serves now when it may go on in
// the background: a remove or rename, a free background deletion thread,
// and an answer that reached the module.  The thread is then counted; the
// worker loop does not answer again.
bool goBackground()
{
  Thread *thP = Thread::currentThP();
  if (thP == nullptr)
    return false;
  auto *mbP = reinterpret_cast<MailboxHeader *>(thP->getThGbl(MBW_CURRENT_MAILBOX));
  if (mbP == nullptr || (mbP->msgType != mbInodeDelete && mbP->msgType != mbRename))
    return false;
  GlobalFS *g = gblFS();
  if (__atomic_load_n(&g->nBackgroundDeletions, __ATOMIC_SEQ_CST) >= maxBackgroundDeletionThreads)
    return false;
  if (answerKernelEarly(mbP) != E_OK)
    return false;
  __atomic_add_fetch(&g->nBackgroundDeletions, 1, __ATOMIC_SEQ_CST);
  return true;
}

// The destruction itself, with the object mutex held on entry and
// released inside: the cached data thrown away, the blocks and the inode
// freed.  The first error comes back; destroyOnLastClose is cleared
// either way (the file's blocks went as far as they could).
Errno destroyUnlinked(OpenFile *ofP)
{
  Errno err = ofP->AcquireFlushFlag(1, 0);
  ofP->mutex.release();
  if (err != E_OK)
    return err;
  ofP->DiscardData(1, 1);
  FileMetadata &m = ofP->metadata;
  const bool reserved = m.inode.getStatus() == INODE_RESERVED;
  StripeGroup *sgP = ofP->sgP.get();
  // The data blocks go in the destroy's own record where they can.
  FreeWithChange withDestroy;
  err = m.destroyFile(&withDestroy);
  if (err == E_OK)
    err = sgP->deallocInode(static_cast<int32_t>(ofP->getInodeNum()), ofP->getSnapId(), reserved ? 8 : 0,
                            ofP->fsP.get(), m.inode.uid, m.inode.gid, m.inode.filesetId);
  m.clearFileAllocators();
  ofP->ReleaseFlushFlag(0);
  ofP->destroyOnLastClose = 0;
  TRACE_X(TRACE_fs, 2, 0x4F465201, "releaseOpenFile: inode %u destroyed rc %d", ofP->getInodeNum(), err);
  return err;
}

}  // namespace

Errno (*earlyReplyHookP)(MailboxHeader *mbP) = nullptr;

Errno answerKernelEarly(MailboxHeader *mbP)
{
  Errno err;
  if (earlyReplyHookP != nullptr)
    err = earlyReplyHookP(mbP);
  else
    err = Mailbox::sendMsgReply(static_cast<Mailbox *>(mbP));
  if (err != E_OK)
    return err;
  Thread *thP = Thread::currentThP();
  thP->setThGbl(MBW_REPLY_SENT, thP->getThGbl(MBW_REPLY_SENT) | MB_REPLY_SENT);
  return E_OK;
}

Errno OpenFile::releaseOpenFile()
{
  FSOperation op;
  GlobalFS *g = gblFS();
  Errno result = E_OK;
  int32_t remembered = 0;
  bool decremented = false;
  // Gives back the use once, under the object mutex.
  auto giveBackUse = [&]() {
    remembered = openInstCount--;
    decremented = true;
  };

  const bool overLimit = getEffFileCacheLimit() < __atomic_load_n(&g->nCachedFiles, __ATOMIC_SEQ_CST);
  if (overLimit)
    cacheObjHoldM();
  // Taken while the file is bound: the removal over the limit below
  // unbinds it from its stripe group.
  const int charge = openFileCharge(sgP.get());
  const bool destroyOnEntry = destroyOnLastClose != 0;
  if (!destroyOnEntry)
    giveBackUse();
  mutex.release();
  if (recLockObj != 0 && recLockLastCloseP != nullptr)
    recLockLastCloseP(this);

  bool toDestroy = false;
  bool background = false;
  if (destroyOnEntry)
  {
    const int savedContext = threadOpContext();
    if (savedContext == unknownOp)
      setThreadOpContext(3);
    bool copied = false;
    bool locked = false;
    for (;;)
    {
      result = op.getFileLock(this, lm_xw, releaseOpLockMode, releaseLockFlags);
      if (result != E_OK)
        break;
      locked = true;
      result = metadata.getInode(metadata.inode.generation, releaseReadFlags, nullptr);
      if (result != E_OK)
        break;
      toDestroy = metadata.getNlink() == 0 && firstoiP.isNull() && openInstCount == 1 && vfsReference == 0;
      if (toDestroy)
      {
        LOGASSERT_TEXT(!(cacheObjFlags & CO_IS_COMPACTED), "!(cacheObjFlags & CO_IS_COMPACTED)");
        toDestroy = isOrBecomesMetanode(this);
      }
      if (!toDestroy || copied)
        break;
      StripeGroup *sgP = this->sgP.get();
      const int32_t latest = sgP->getMaxSnapId();
      if (static_cast<int32_t>(metadata.getDataCopiedSnapId()) >= latest)
        break;
      // The newest snapshot keeps the data the destruction frees.
      op.relFileLock();
      locked = false;
      result = PVXCopyDataOnWrite(sgP, fileUIDOf(this), 1, 0, INT64_MAX);
      if (result != E_OK)
        break;
      copied = true;
    }
    if (savedContext == unknownOp)
      setThreadOpContext(unknownOp);

    Errno mErr = mutex.kAcquire();
    if (mErr != E_OK)
    {
      // The daemon is going away: the use stays counted.
      if (locked)
        op.relFileLock();
      return mErr;
    }
    giveBackUse();
    if (result != E_OK)
      mutex.release();
    else if (toDestroy)
    {
      background = goBackground();
      if (background && backgroundDeletionFailure.goesOff())
      {
        // What the answered request logged reaches the disk first.
        if (LogFile *logP = sgP.get()->logFileP.get())
        {
          const int64_t last = logP->getLastLsn();
          (void)logP->force(last);
        }
        backgroundDeletionFailure.abort(__FILE__, __LINE__);
      }
      result = destroyUnlinked(this);
    }
    else if (firstoiP.isNull() && remembered == 1 && vfsReference == 0)
    {
      LOGASSERT_TEXT(!(cacheObjFlags & CO_IS_COMPACTED), "!(cacheObjFlags & CO_IS_COMPACTED)");
      mutex.release();
      result = metadata.flushFile(3, WholeFileRange, nullptr, nullptr, nullptr);
      destroyOnLastClose = 0;
    }
    else
      mutex.release();
    if (locked)
      op.relFileLock();
    // A new name draws a new thread handle, which the file lock and the
    // flush flag know their holder by: the thread takes it once it holds
    // neither.
    if (background)
      Thread::changeName(BackgroundDeletionThread);
  }
  LOGASSERT_TEXT(decremented, "the use given back");

  if (overLimit)
  {
    if (result == E_OK && destroyOnLastClose == 0 && metadata.getNlink() != 0)
    {
      Errno rmErr = RemoveOpenFile(this, RF_TO_STAT_CACHE);
      TRACE_X(TRACE_fs, 3, 0x4F465202, "releaseOpenFile: inode %u over the cache limit, removal rc %d",
              getInodeNum(), rmErr);
    }
    if (mutex.kAcquire() == E_OK)
      cacheObjReleM();
  }
  if (remembered == 1 && g->globalMutex.kAcquire() == E_OK)
  {
    g->nOpenFiles[1] -= 1;
    g->openFileMemUsed -= charge;
    g->globalMutex.release();
  }
  if (background)
    __atomic_sub_fetch(&g->nBackgroundDeletions, 1, __ATOMIC_SEQ_CST);
  return result;
}

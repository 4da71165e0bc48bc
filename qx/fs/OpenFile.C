// The open file's flush flag: one thread at a time writes back or reshapes
// a file's buffers and inode.  The flag and its waiters are under the
// object mutex.
#include "qx/fs/OpenFile.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileUID.h"
#include "qx/lockmgr/ShHash/LkObj.h"

namespace {

const int WaitFlushFlagReason = 8250;  // "waiting for the flush flag"

}  // namespace

Errno OpenFile::AcquireFlushFlag(uint32_t mutexHeld, uint32_t noWait)
{
  Errno err = E_OK;
  if (!mutexHeld)
  {
    err = mutex.kAcquire();
    if (err != E_OK)
      return err;
  }
  int32_t me = LkObj::myWriterId();
  while (inodeFlushFlag)
  {
    if (noWait)
    {
      err = E_WOULDBLOCK;
      break;
    }
    LOGASSERT_TEXT(inodeFlushHolder != me,
                   "inodeFlushHolder != ((cxiThreadId)(((Int32)(IntPtr)(pthread_getspecific(pid_key)))))");
    err = inodeFlushCond.kWait(WaitFlushFlagReason, "waiting for the flush flag");
    if (err != E_OK)
      break;
  }
  if (err == E_OK)
  {
    inodeFlushFlag = 1;
    inodeFlushHolder = me;
  }
  // A daemon thread's wait comes back with the mutex held whatever its
  // result.
  if (!mutexHeld)
    mutex.release();
  return err;
}

void OpenFile::ReleaseFlushFlag(uint32_t mutexHeld)
{
  if (!mutexHeld && mutex.kAcquire() != E_OK)
    return;
  LOGASSERT_TEXT(inodeFlushFlag, "inodeFlushFlag");
  LOGASSERT_TEXT(inodeFlushHolder == LkObj::myWriterId(),
                 "inodeFlushHolder == ((cxiThreadId)(((Int32)(IntPtr)(pthread_getspecific(pid_key)))))");
  inodeFlushFlag = 0;
  inodeFlushHolder = 0;
  inodeFlushCond.signal();
  if (!mutexHeld)
    mutex.release();
}

FileUID fileUIDOf(const OpenFile *ofP)
{
  FileUID id;
  id.inodeNum = static_cast<int32_t>(ofP->getInodeNum());
  id.gen = ofP->metadata.inode.generation.gen;
  id.snapId = ofP->getSnapId();
  id.filesetId = ofP->filesetId;
  return id;
}

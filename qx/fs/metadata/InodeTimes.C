// A file's times, size, owner and link count in its cached inode
// (FileMetadata.h).  The caller holds the file's inode lock; the changes go
// to disk with the next inode write.  Files of snapshots are never changed
// here: their inodes describe the file as it was.  The snapshot test and
// the access time, which the module's reads set too, are in
// InodeAtime.C.
#include "qx/classes/basic/InodeTimeValue.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/DmEventCalls.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"

namespace {

HiResTime timeNow()
{
  InodeTimeValue v;
  v.now();
  return HiResTime(v.seconds.get(), v.nanoseconds.get());
}

// At or after t: seconds first, then nanoseconds.
bool notBefore(uint32_t secs, uint32_t nsecs, const HiResTime &t)
{
  return secs > t.tv_sec || (secs == t.tv_sec && nsecs >= t.tv_nsec);
}

}  // namespace

void FileMetadata::raiseAttributeEvent()
{
  StripeGroup *sg = ofP->sgP.get();
  if (dmEventCalls.attributeEvent != nullptr && sg != nullptr && sg->dmapiIsEnabled())
    dmEventCalls.attributeEvent(this);
}

void FileMetadata::set_mtimeUpdate()
{
  if (inSnapshot())
    return;
  mtimeUpdateSecs = timeNow().tv_sec;
}

void FileMetadata::setMtime(const HiResTime &t)
{
  if (inSnapshot())
    return;
  inode.mtimeSecs = t.tv_sec;
  inode.mtimeNsecs = t.tv_nsec;
  setInodeDirtyAndVerify(1);
  set_mtimeUpdate();
  mtimeDirty = 1;
  updateFileModifiedSnapId();
}

void FileMetadata::setCtime(const HiResTime &t)
{
  if (inSnapshot())
    return;
  inode.ctimeSecs = t.tv_sec;
  inode.ctimeNsecs = t.tv_nsec;
  setInodeDirtyAndVerify(1);
  updateFileModifiedSnapId();
  raiseAttributeEvent();
}

void FileMetadata::newCtime()
{
  setCtime(timeNow());
}

void FileMetadata::setTimes(int which, const HiResTime *tP)
{
  if (inSnapshot())
    return;
  HiResTime t = tP != nullptr ? *tP : timeNow();
  if ((which & ST_forwardOnly) != 0)
  {
    if ((which & ST_atime) != 0 && notBefore(inode.atimeSecs, inode.atimeNsecs, t))
      which &= ~ST_atime;
    if ((which & ST_mtime) != 0 && notBefore(inode.mtimeSecs, inode.mtimeNsecs, t))
      which &= ~ST_mtime;
    if ((which & ST_ctime) != 0 && notBefore(inode.ctimeSecs, inode.ctimeNsecs, t))
      which &= ~ST_ctime;
  }
  if ((which & ST_atime) != 0)
  {
    inode.atimeSecs = t.tv_sec;
    inode.atimeNsecs = t.tv_nsec;
  }
  if ((which & ST_mtime) != 0)
  {
    inode.mtimeSecs = t.tv_sec;
    inode.mtimeNsecs = t.tv_nsec;
  }
  if ((which & ST_ctime) != 0)
  {
    inode.ctimeSecs = t.tv_sec;
    inode.ctimeNsecs = t.tv_nsec;
  }

  if ((which & ST_noDirty) == 0)
  {
    if ((which & ST_mtime) != 0)
    {
      set_mtimeUpdate();
      mtimeDirty = 1;
    }
    if ((which & (ST_mtime | ST_ctime)) != 0)
    {
      setInodeDirtyAndVerify(1);
      updateFileModifiedSnapId();
    }
    else if ((which & ST_atime) != 0)
      atimeDirty = 1;
  }
  if ((which & ST_ctime) != 0)
    raiseAttributeEvent();
}

void FileMetadata::updateFileModifiedSnapId()
{
  const uint32_t latest = static_cast<uint32_t>(ofP->sgP->getMaxSnapId());
  if (inode.fileModifiedSnapId == latest)
    return;
  LOGASSERT_TEXT(inode.fileModifiedSnapId <= committedFileModifiedSnapId,
                 "inode.fileModifiedSnapId <= committedFileModifiedSnapId");
  LOGASSERT_TEXT(inode.fileModifiedSnapId < latest, "inode.fileModifiedSnapId < ofP->sgP->getMaxSnapId()");
  // The inode must already be in the previous snapshot before the live
  // file may move past it.
  LOGASSERT_TEXT(inodeCopiedSnapIdValid == 0 || inodeCopiedSnapId >= latest,
                 "ofP->assertInodeWasCopiedToPrevSnapshot()");
  inode.fileModifiedSnapId = latest;
  committedFileModifiedSnapIdLsn = 0;
  setInodeDirtyAndVerify(1);
}

int FileMetadata::setFileSizeIfBigger(int64_t size, int64_t lastBlock, unsigned markDirty)
{
  if (inSnapshot())
    return 0;
  if (size <= inode.fileSize)
    return 0;
  inode.fileSize = size;
  lastDataBlock = lastBlock;
  if (markDirty != 0)
  {
    setInodeDirtyAndVerify(1);
    updateFileModifiedSnapId();
  }
  return 1;
}

void FileMetadata::setOwn(int mask, uint32_t uid, uint32_t gid)
{
  if (inSnapshot())
    return;
  if ((mask & OWN_keepUid) == 0 && inode.uid != uid)
    inode.uid = uid;
  if ((mask & OWN_keepGid) == 0 && inode.gid != gid)
    inode.gid = gid;
  newCtime();
}

void FileMetadata::setNlink(uint16_t n)
{
  if (inSnapshot())
    return;
  inode.nlink = n;
  newCtime();
}

Errno FileMetadata::beginUpdate()
{
  return inodeLogger.beginUpdate(ofP->sgP->logFileP.get(), FileInodeBlock, &inodeDAm, nullptr, 0, 0);
}

void FileMetadata::updateMaxStolenDoneLsn(int64_t lsn)
{
  if (lsn > static_cast<int64_t>(maxStolenDoneLsn))
    maxStolenDoneLsn = static_cast<uint64_t>(lsn);
}

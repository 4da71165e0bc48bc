// A file's logged link-count change.
#include <errno.h>
#include <sys/stat.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DirRecovery.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/xvfsNamedFiles.h"

namespace {

// kxUpdateOSNode: the link count and change time changed.
const int osNodeNlinkChanged = 33;

}  // namespace

Errno ChangeNlink(OpenFile *ofP, int nlink, int kind, int64_t *lsnP)
{
  FileMetadata &m = ofP->metadata;
  LOGASSERT_TEXT(nlink >= 0, "nlink >= 0");
  LOGASSERT_TEXT(nlink <= MAX_NLINK, "nlink <= MAX_NLINK");
  LOGASSERT_TEXT(!(S_ISDIR(m.getMode()) && nlink == 1), "! (S_ISDIR(ofP->metadata.getMode()) && nlink == 1)");
  LOGASSERT_TEXT(ofP->inodeLk.get_obj_status() == LkObj::valid, "ofP->inodeLk.get_obj_status() == LkObj::valid");
  m.setNlink(static_cast<uint16_t>(nlink));
  m.setTimes(FileMetadata::ST_ctime, nullptr);
  m.inode.objectVersion++;
  m.setInodeDirty();
  LogFile *lfP = ofP->sgP.get()->logFileP.get();
  LOGASSERT_TEXT(lfP != nullptr, "lfP != NULL");
  const CachedInodeHeader &h = m.inode;
  Errno err = lfP->append(SnapFileNlinkLogRec, kind, 0, 0, lsnP, "r28244444", &m.inodeDAm.recDA,
                          static_cast<int>(m.inodeDAm.nSectors), static_cast<long long>(h.objectVersion),
                          static_cast<int>(h.nlink), static_cast<int>(h.mtimeSecs), static_cast<int>(h.mtimeNsecs),
                          static_cast<int>(h.ctimeSecs), static_cast<int>(h.ctimeNsecs),
                          static_cast<int>(h.fileModifiedSnapId));
  // Only test files lie outside the segment's window; the module knows
  // nothing of them.
  uintptr_t a = reinterpret_cast<uintptr_t>(ofP);
  if (a < SharedSegmentSwizzledBase || a > SharedSegmentSwizzledMax)
    return err;
  const int flags =
    osNodeUpdateFlags(osNodeNlinkChanged, ofP->sgP.get(), ofP->getInodeNum(), ofP->getSnapId());
  // A directory the request names, still linked: its answer has the
  // kernel drop what it keeps of it, and a count above 0 is nothing the
  // module's node needs to learn (only a last link gone is), so the call
  // into the module (a round trip to the host on every mkdir, rmdir and
  // move of a directory) is not made.  A failure after the record panics
  // the file system.
  if ((flags & OSNodeChangeOfNamedFile) != 0 && S_ISDIR(m.getMode()) && nlink > 0)
    return err;
  (void)kxUpdateOSNode(toKernelForm(ofP), flags);
  return err;
}

// One change of a fileset's junction: the entry in the directory that
// holds it and the ".." of the fileset's root, made together under the
// locks of both in rounds, each round taking again whatever lock the
// previous one found it needed (a bucket to split, a lock to upgrade).
// The link and the unlink commands say what the round prepares and logs.
#ifndef QX_FS_JUNCTIONUPDATE_H
#define QX_FS_JUNCTIONUPDATE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/DirFileCached.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/LockTab.h"
#include "qx/fs/NamespaceFrame.h"

class LogFile;
class OpenFile;
class StripeGroup;

class JunctionUpdate
{
 public:
  int64_t compoundLsn() const { return lastLsn; }

 protected:
  JunctionUpdate(StripeGroup *sg, Fileset *fs, const char *entry, const FileUID &dirArg, LogFile *lf)
    : sgP(sg), name(entry), dir(dirArg), lfP(lf), rsv(lf),
      rootId(FileUID::anyGeneration(fs->rootInodeNum, 0, fs->filesetId))
  {
  }
  virtual ~JunctionUpdate() = default;

  // One round under the locks: true when another is to follow.
  bool round();
  virtual Errno prepare(DirOp &dop, DirOp &rootDop, DirUpdateDesc *dudP, DirUpdateDesc *dotP, int *neededP) = 0;
  virtual void logAndApply(DirOp &dop, CachedDirFile &df, DirOp &rootDop, CachedDirFile &rootDf,
                           DirUpdateDesc *dudP, DirUpdateDesc *dotP) = 0;

  StripeGroup *sgP;
  const char *name;
  FileUID dir;
  LogFile *lfP;
  NsReservations rsv;
  FileUID rootId;
  FSOperation rootOp, dirOp;
  OpenFile *rootOfP = nullptr, *dirOfP = nullptr;
  LockTab lt;
  bool relock = true;
  int64_t firstLsn = 0, lastLsn = 0;
  Errno err = E_OK;
};

#endif

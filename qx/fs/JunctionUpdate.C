// The rounds of a junction change (JunctionUpdate.h).
#include "qx/fs/JunctionUpdate.h"

bool JunctionUpdate::round()
{
  if (relock)
  {
    err = lt.lockAll(sgP);
    if (err != E_OK)
      return false;
    relock = false;
  }
  // The root's lock does not read its inode, and the root's directory
  // view takes its block size from it: a root not cached (a fileset made
  // before the file system was last mounted) is read here, first.
  err = nsReadInode(rootOfP, 0xFFFFFFFFu, 0);
  if (err != E_OK)
    return false;
  CachedDirFile df(&dirOp);
  DirOp dop(&df);
  CachedDirFile rootDf(&rootOp);
  DirOp rootDop(&rootDf);
  DirUpdateDesc dud, dot;
  int needed = dirOp.lockmode;
  err = prepare(dop, rootDop, &dud, &dot, &needed);
  if (err != E_OK)
    rootDop.releaseAll();
  if (const NsInsertRetry r = nsRetryInsert(err, dop, lt, sgP, dir.inodeNum, needed, dirOp, relock);
      r != NsInsertRetry::proceed)
    return r == NsInsertRetry::again;
  if (err == E_OK)
    logAndApply(dop, df, rootDop, rootDf, &dud, &dot);
  dop.releaseAll();
  rootDop.releaseAll();
  return false;
}

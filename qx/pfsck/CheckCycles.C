// Directories whose chain of parents runs in a circle instead of reaching
// the root (Fsck.h): each circle is cut by taking one member's entry out
// of its parent, so that the link count step attaches the member, with
// the rest of the circle below it, to lost+found.
#include "qx/classes/basic/logAssert.h"
#include "qx/pfsck/DirInfo.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckCache.h"
#include "qx/pfsck/FsckThreadInfo.h"

namespace {

const int CycleTermPollInodes = 50;

}  // namespace

// A copy of inode n's entry; false when there is none.
bool Fsck::readDirCheckEntry(int n, DirCheckEntry *outP)
{
  if (n < 0 || n >= nInodes)
    return false;
  Errno err = E_OK;
  DirCheckEntry *eP = getDirCheckEntry(n, &err);
  if (eP == nullptr)
    return false;
  *outP = *eP;
  putDirCheckEntry(n);
  return true;
}

void Fsck::changeDirCheckFlags(int n, uint32_t set, uint32_t clear)
{
  Errno err = E_OK;
  DirCheckEntry *eP = getDirCheckEntry(n, &err);
  if (eP == nullptr)
    return;
  eP->flags = (eP->flags & ~clear) | set;
  putDirCheckEntry(n);
}

// The member of the circle found at g to cut: one that has data in this
// snapshot whose parent has too; -1 none.
int Fsck::cycleMemberToCut(int g)
{
  DirCheckEntry e;
  if (!readDirCheckEntry(g, &e))
    return -1;
  if (static_cast<int32_t>(e.word0) == g)
    return (e.flags & DirCheckEntry::Data) != 0 ? g : -1;
  int m = g;
  for (int steps = 0; steps < nInodes; steps++)
  {
    DirCheckEntry me, next;
    if (!readDirCheckEntry(m, &me) || !readDirCheckEntry(static_cast<int32_t>(me.word0), &next))
      return -1;
    if ((me.flags & DirCheckEntry::Data) != 0 && (next.flags & DirCheckEntry::Data) != 0)
      return m;
    m = static_cast<int32_t>(me.word0);
    if (m == g)
      return -1;
  }
  return -1;
}

Errno Fsck::fixCycle(FsckCache *cacheP, int m, int snapId)
{
  DirCheckEntry e;
  for (int n = m, steps = 0; steps < nInodes && readDirCheckEntry(n, &e); steps++)
  {
    changeDirCheckFlags(n, DirCheckEntry::Visited, DirCheckEntry::OnPath);
    n = static_cast<int32_t>(e.word0);
    if (n == m)
      break;
  }
  if (!readDirCheckEntry(m, &e) || (e.flags & DirCheckEntry::DotDotOk) == 0)
    return E_OK;
  changeDirCheckFlags(m, 0, DirCheckEntry::DotDotOk);
  const int parent = static_cast<int32_t>(e.word0);
  uint16_t parentLinks = 0;
  // A directory that is its own parent is a circle of one: the entry it
  // holds of itself goes.
  if (parent < 0 || parent >= nInodes)
    return E_OK;
  if (!unlinkFromParent(m, parent, snapId, &parentLinks))
  {
    setFsckStatus(FsckDamageLeft);
    return E_NOENT;
  }
  noteRepair();
  if (parentLinks <= 2)
    return E_OK;
  cacheP->reinit();
  return fixLinkCount(cacheP, parent, snapId, parentLinks - 1);
}

// One walk up from directory i: a circle found is reported and, on
// consent, cut.
void Fsck::walkForCycle(FsckCache *cacheP, int i, int snapId, Errno *resultP)
{
  int g = i;
  bool circle = false;
  DirCheckEntry e;
  for (int steps = 0; steps <= nInodes && readDirCheckEntry(g, &e); steps++)
  {
    if ((e.flags & DirCheckEntry::Visited) != 0 || (e.flags & DirCheckEntry::DotDotOk) == 0)
      break;
    if ((e.flags & DirCheckEntry::OnPath) != 0)
    {
      circle = true;
      break;
    }
    changeDirCheckFlags(g, DirCheckEntry::OnPath, 0);
    g = static_cast<int32_t>(e.word0);
  }
  if (circle)
  {
    const int m = cycleMemberToCut(g);
    (void)rprintf(RemoteStderr, 0, 0, "\n");
    if (m < 0)
    {
      (void)rprintf(RemoteStderr, FsckMsgSet, 165,
                    "Directory inode %s in a more recent snapshot has a parent\nthat is also listed in the "
                    "subdirectory structure.\nIt can only be fixed while checking that snapshot.\n",
                    inodeName(0, g, snapId));
      setFsckStatus(FsckDamageLeft);
    }
    else
    {
      (void)rprintf(RemoteStderr, FsckMsgSet, 107,
                    "Directory inode %s has a parent that is also listed in the subdirectory\nstructure.  Breaking "
                    "this circle will move the directory to lost+found.\n",
                    inodeName(0, m, snapId));
      // A snapshot's circle is only reported, as its directories are.
      if (snapId != 0 || getAnswer(FsckMsgSet, 108, "Break the circle? ") == 0)
        setFsckStatus(FsckDamageLeft);
      else if (Errno err = fixCycle(cacheP, m, snapId); err != E_OK)
        *resultP = err;
    }
  }
  // Every directory of the walk is settled, the circle's members too.
  for (int n = i, steps = 0; steps <= nInodes && readDirCheckEntry(n, &e); steps++)
  {
    if ((e.flags & DirCheckEntry::Visited) != 0)
      break;
    changeDirCheckFlags(n, DirCheckEntry::Visited, DirCheckEntry::OnPath);
    n = static_cast<int32_t>(e.word0);
  }
}

Errno Fsck::checkAndFixCycles(int snapId)
{
  FsckCache *cacheP = threadInfoP->getFreeCache();
  LOGASSERT_TEXT(cacheP != nullptr, "cacheP != NULL");
  changeDirCheckFlags(3, DirCheckEntry::Visited, 0);
  Errno term = E_OK;
  Errno result = E_OK;
  for (int i = 0; i < nInodes; i++)
  {
    if (i % CycleTermPollInodes == 0 && (term = checkTerminated()) != E_OK)
      break;
    DirCheckEntry e;
    if (!readDirCheckEntry(i, &e))
      break;
    const uint32_t want = DirCheckEntry::Dir | DirCheckEntry::InUse;
    if ((e.flags & want) == want)
      walkForCycle(cacheP, i, snapId, &result);
  }
  cacheP->reinit();
  threadInfoP->putFreeCache(cacheP);
  return term != E_OK ? term : result;
}

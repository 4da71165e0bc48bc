// The takeover completion of fileset changes and the kernel's fileset
// lookup (see FilesetKernelLookup.h).
#include "qx/fs/FilesetKernelLookup.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/FilesetLookup.h"
#include "qx/fs/FilesetRootCheckCalls.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/mbTables.h"

namespace {

// `selectBeing_t`: a fileset left between two states by a command.
class SelectBeing : public FilesetPredicate
{
 public:
  int select(const uint8_t *rec) override
  {
    int s = filesetRecordStatus(rec);
    return s == fsStatusBeingCreated || s == fsStatusBeingDeleted || s == fsStatusBeingLinked ||
           s == fsStatusBeingUnLinked;
  }
};

// The stripe group a kernel-form word names, when it is one the daemon
// has; null otherwise.
StripeGroup *knownStripeGroup(uint32_t word)
{
  if (word == 0)
    return nullptr;
  StripeGroup *found = nullptr;
  SGTableMutex().acquire();
  for (StripeGroup *p : StripeGroupCfg::stripeGroupP)
    if (p != nullptr && sxForm(p) == word)
    {
      found = p;
      break;
    }
  SGTableMutex().release();
  return found;
}

// A lock that moves from ro to xw on an entry's object.
Errno toXw(FilesetList::entry *e)
{
  FilesetMDObj *oP = e->fsetMDObjP;
  int out = lm_nl;
  Errno err = oP->lk.change_lock_pelix(oP, e->lockMode, lm_xw, &out, 0, 0);
  if (err == E_OK)
    e->lockMode = lm_xw;
  return err;
}

}  // namespace

Errno checkFilesetRootIno(StripeGroup *sgP, int filesetId, int rootInode, int *isRootP)
{
  *isRootP = 0;
  Errno err = filesetRootChecks.checkRootIno(sgP, filesetId, rootInode, isRootP);
  if (err == E_NOENT)
  {
    *isRootP = 0;
    err = E_OK;
  }
  return err;
}

Errno checkFilesetRootDotdot(StripeGroup *sgP, int filesetId, int rootInode, int *parentP)
{
  *parentP = -1;
  int isRoot = 0;
  Errno err = checkFilesetRootIno(sgP, filesetId, rootInode, &isRoot);
  if (err != E_OK)
    return err;
  if (!isRoot)
    return KovaErrno(ENOTDIR);
  return filesetRootChecks.lookupDotDot(sgP, filesetId, rootInode, parentP);
}

namespace {

// The recovery before an offline check leaves a fileset metadata file it
// cannot open to the check, which reconciles every fileset's state.
bool leftToTheCheck(StripeGroup *sgP)
{
  const FilesetMetadata *fmP = FilesetMetadata::of(sgP);
  return (fmP == nullptr || !fmP->mdFileOpen) && sgP->sgMgrDataP != nullptr &&
         sgP->sgMgrDataP->offlineFsckActive != 0;
}

}  // namespace

Errno PVXCompleteFilesetOps(int, StripeGroup *sgP)
{
  if (leftToTheCheck(sgP))
    return E_OK;
  FilesetList list;
  SelectBeing being;
  Errno err = getAllFilesets(sgP, lm_ro, &list, 1, &being);
  for (FilesetList::entry *e = list.head; e != nullptr && err == E_OK; e = e->next)
  {
    auto *f = static_cast<Fileset *>(e->fsetMDObjP);
    if (f == nullptr)
      continue;
    const int id = f->filesetId;
    const int root = f->rootInodeNum;
    switch (f->status)
    {
      case fsStatusBeingDeleted:
        consprintf(stdout, CatGets(8, 130, "Fileset %s (id %u) has been incompletely deleted.\n"), f->name(),
                   static_cast<unsigned>(id));
        break;
      case fsStatusBeingLinked:
      case fsStatusBeingUnLinked:
      {
        int parent = -1;
        err = checkFilesetRootDotdot(sgP, id, root, &parent);
        if (err == E_OK)
          err = toXw(e);
        if (err == E_OK)
          err = f->cancelUpdate(parent == root ? fsStatusUnlinked : fsStatusInUse);
        break;
      }
      case fsStatusBeingCreated:
      {
        int isRoot = 0;
        err = checkFilesetRootIno(sgP, id, root, &isRoot);
        if (err == E_OK)
          err = toXw(e);
        if (err == E_OK && isRoot)
          err = f->finishCreate();
        else if (err == E_OK)
        {
          err = f->cancelUpdate(fsStatusEmpty);
          if (err == E_OK)
            f->destroy();
        }
        break;
      }
      default:
        break;
    }
    TRACE_X(TRACE_fs, 2, 0x32101104, "PVXCompleteFilesetOps: fileset %d now %d err %d\n", id, f->status, err);
    e->releaseObject();
  }
  list.clear();
  return err;
}

bool PVXFilesetOpsLeft(StripeGroup *sgP)
{
  if (leftToTheCheck(sgP))
    return false;
  FilesetList list;
  SelectBeing being;
  const Errno err = getAllFilesets(sgP, lm_ro, &list, 1, &being);
  const bool left = err != E_OK || list.head != nullptr;
  for (FilesetList::entry *e = list.head; e != nullptr; e = e->next)
    if (e->fsetMDObjP != nullptr)
      e->releaseObject();
  list.clear();
  return left;
}

void HandleMBFindFileset(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBFindFilesetParms *>(mbP);
  p->replyObjP = 0;
  if (!daemonReadyWord())
  {
    p->replyErr = E_STALE;
    return;
  }
  const int what = p->what;
  const int mode = p->lockMode;
  if ((what != scanByName && what != scanFirstFree && what != scanSnapItemBySnapId &&
       what != scanFilesetByRootInode) ||
      mode < 0 || (mode & ~0x3F) != 0)
  {
    p->replyErr = E_INVAL;
    return;
  }
  StripeGroup *sgP = knownStripeGroup(p->sgP);
  if (sgP == nullptr)
  {
    p->replyErr = E_INVAL;
    return;
  }
  if (FilesetMetadata::of(sgP) == nullptr)
  {
    p->replyErr = E_NOENT;
    return;
  }
  // The lookup value as the kind reads it: a name of at most 8 bytes, a
  // snapshot id, or a 64-bit inode number.
  char name[sizeof p->value + 1] = {};
  int snap = 0;
  int64_t inode = 0;
  const void *dataP = nullptr;
  if (what == scanByName)
  {
    memcpy(name, p->value, sizeof p->value);
    dataP = name;
  }
  else if (what == scanSnapItemBySnapId)
  {
    memcpy(&snap, p->value, sizeof snap);
    dataP = &snap;
  }
  else if (what == scanFilesetByRootInode)
  {
    memcpy(&inode, p->value, sizeof inode);
    dataP = &inode;
  }
  FilesetMDObj *oP = nullptr;
  Errno err = filesetScan(sgP, what, p->snapId, p->wantFileset != 0 ? FSMD_FILESET : 0, mode, dataP, &oP);
  if (err == E_OK && oP != nullptr && mode != lm_nl)
  {
    // The kernel releases the lock when it is done with the object.
    LOGASSERT_TEXT(oP->dataValid(), "loP->get_obj_status() == LkObj::valid");
    if (oP->mutex.kAcquire() == E_OK)
    {
      oP->lk.xfer_lock_to_vfs(mode, p->kernelThread);
      oP->mutex.release();
    }
  }
  p->replyErr = err;
  p->replyObjP = err == E_OK ? CacheObjSXPtr(oP) : 0;
}

void registerFindFilesetHandler()
{
  mbFindFilesetHookP = HandleMBFindFileset;
}

// The fileset records of a restored file system set back to the
// snapshot's (restoreSnapshotFilesets, see SnapshotRestore.h).
#include <string.h>

#include <string>

#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/fs/SnapshotRestore.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

// What the snapshot shows of one fileset: its record, or an empty one
// when the snapshot has none.
struct SnapView
{
  int status = fsStatusEmpty;
  int rootInode = -1;
  int parent = -1;
  std::string name, comment;
};

bool sameAs(const Fileset &a, const SnapView &s)
{
  if (a.status == fsStatusEmpty && s.status == fsStatusEmpty)
    return true;
  return a.status == s.status && a.rootInodeNum == s.rootInode && a.parentFilesetId == s.parent && s.name == a.name() &&
         s.comment == a.comment();
}

// The snapshot's view of fileset id: 0, or the error that ends the pass.
Errno snapshotView(StripeGroup *sgP, int id, int32_t snapId, SnapView *vP)
{
  Fileset *snapP = nullptr;
  Errno err = findFilesetById(sgP, id, snapId, lm_ro, &snapP);
  if (err == E_NOENT || err == E_HOLE)
    return E_OK;
  if (err != E_OK)
    return err;
  vP->status = snapP->status;
  vP->rootInode = snapP->rootInodeNum;
  vP->parent = snapP->parentFilesetId;
  vP->name = snapP->name();
  vP->comment = snapP->comment();
  snapP->release(lm_ro);
  return E_OK;
}

}  // namespace

Errno restoreSnapshotFilesets(StripeGroup *sgP, int32_t snapId)
{
  Errno err = E_OK;
  int id = 1;
  for (; err == E_OK && id < FILESET_MAX_RECORDS; id++)
  {
    // The active record, empty ones too, locked for the change: the
    // restore runs with no node mounting the file system.
    FilesetMDObj *objP = nullptr;
    err = getFilesetMDObj(sgP, id, 0, lm_xw, &objP, nullptr, FSMD_FILESET | FSMD_ACCEPT_EMPTY);
    // Past the end of the fileset metadata file: no more records.
    if (err == E_HOLE)
    {
      err = E_OK;
      break;
    }
    if (err != E_OK)
      break;
    auto *activeP = static_cast<Fileset *>(objP);
    SnapView view;
    err = snapshotView(sgP, id, snapId, &view);
    if (err == E_OK && !sameAs(*activeP, view))
    {
      TRACE_X(TRACE_fs, 1, 0x7B140064, "restoreSnapshotFilesets: fileset %d status %d -> %d\n", id, activeP->status,
              view.status);
      const bool named = view.status != fsStatusEmpty && view.status != fsStatusDeleted;
      err = activeP->restore(view.status, view.rootInode, view.parent, named ? view.name.c_str() : nullptr,
                             named ? view.comment.c_str() : nullptr);
    }
    activeP->release(lm_xw);
  }
  TRACE_X(TRACE_fs, 1, 0x7B140065, "restoreSnapshotFilesets: snap %d up to %d err %d\n", snapId, id, err);
  return err;
}

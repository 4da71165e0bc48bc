// A file's flush and its forced inode flags asked of its metanode by a
// node that is not it (FileMetadata.h; the metanode's halves are
// MnodeApply.C's, the messages qx/fs/MNodeClientSend.C's).
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/Conflict.h"

Errno FileMetadata::mnFileSync(int lockMode)
{
  OpenFile *fP = ofP.get();
  if (mnodeClientAnswers.mnFileSync != nullptr)
    return mnodeClientAnswers.mnFileSync(this, 0, lockMode);
  if (fP->sgP.get()->isPanicked())
    return E_PANIC;
  LOGASSERT_TEXT(__atomic_load_n(&fP->inodeLk.lock_state, __ATOMIC_ACQUIRE) != 0 || __atomic_load_n(&fP->mnodeLk.lock_state, __ATOMIC_ACQUIRE) != 0,
                 "__atomic_load_n(&ofP->inodeLk.lock_state, __ATOMIC_ACQUIRE) != 0 || __atomic_load_n(&ofP->mnodeLk.lock_state, __ATOMIC_ACQUIRE) != 0");
  const int32_t changes = __atomic_load_n(&mnodeChangeCount, __ATOMIC_ACQUIRE);
  const uint64_t oldVersion = __atomic_load_n(&inodeUpdateVersion, __ATOMIC_ACQUIRE);
  uint64_t version = 0;
  Errno err = MNodeMgr::FileSync(fP, lockMode, &version, &synchedFileSize, &committedFileModifiedSnapId);
  if (err != E_MNODE_REDIRECT)
    fP->mnodeLk.revokeOnNextTry = 0;
  if (err != E_OK)
    return err;
  indirectUpdateMutex.acquire();
  // A reply of a metanode this node no longer knows moves nothing.
  // The metanode's version always passes what this node sent it; one
  // that does not is refused as the other node's fault.
  if (mnodeChangeCount == changes && oldVersion >= version)
    err = E_INVAL;
  else if (mnodeChangeCount == changes)
  {
    flushVersion = version;
    cleanIndirectUpdates();
  }
  indirectUpdateMutex.release();
  return err;
}

Errno FileMetadata::mnForceInodeFlags(int flags, unsigned skipBeginRecord)
{
  OpenFile *fP = ofP.get();
  if (mnodeClientAnswers.mnForceInodeFlags != nullptr)
    return mnodeClientAnswers.mnForceInodeFlags(this, flags, skipBeginRecord);
  Errno err = E_PANIC;
  if (!fP->sgP.get()->isPanicked())
  {
    LOGASSERT_TEXT(fP->cached != 0, "ofP->cached != 0");
    err = mnodeStatusIs(fP, MN_NOT) ? MNodeMgr::ForceInodeFlags(fP, flags, skipBeginRecord) : E_MNODE_REDIRECT;
    if (err == E_MNODE_REDIRECT)
      return err;
  }
  fP->mnodeLk.revokeOnNextTry = 0;
  return err;
}


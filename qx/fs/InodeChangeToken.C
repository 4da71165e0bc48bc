// The token change of an open file's inode lock object (InodeLkObj.h):
// a node whose inode token grows so far that it must see the current
// inode fetches it from the file's metanode, or becomes the metanode.
#include <memory>
#include <new>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileFlush.h"
#include "qx/fs/InodeLkObj.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeMsgs.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/Conflict.h"

namespace {

// The mode groups whose gain, in full, means the node needs the inode as
// the metanode has it: read with the file's size, write with it, read
// with the times.
const int FullGroups[] = {lm_rf, lm_wf, lm_rs};

bool gainsAFullGroup(int oldMode, int newMode)
{
  for (int g : FullGroups)
    if ((newMode & g) == g && (oldMode & g) != g)
      return true;
  return false;
}

// The metanode's image of the inode into a buffer of a whole record.
Errno fetchImage(OpenFile *ofP, std::unique_ptr<char[]> *imagePP)
{
  const int inodeSize = ofP->sgP->getSGDescP()->inodeSize;
  const size_t len = static_cast<size_t>(inodeSize) > sizeof(Inode96) ? static_cast<size_t>(inodeSize)
                                                                        : sizeof(Inode96);
  if (*imagePP == nullptr)
  {
    imagePP->reset(new (std::nothrow) char[len]);
    if (*imagePP == nullptr)
      return E_NOMEM;
  }
  memset(imagePP->get(), 0, len);
  AuxGetInodeData aux;
  return ofP->metadata.mnGetInode(reinterpret_cast<Inode *>(imagePP->get()), static_cast<int>(len), &aux);
}

}  // namespace

Errno InodeLkObj::change_token(CacheObj *cP, LkObj *loP, int tm, int Tflags, int *)
{
  auto *ofP = static_cast<OpenFile *>(cP);
  const int oldMode = loP->eff_token_mode;
  int granted = lm_nl;
  bool mutexHeld = true;
  Errno err = LkObj::change_token(cP, loP, tm, Tflags, &granted);
  if (err == E_OK)
  {
    const int tokMode = loP->token.mode;
    if (granted != tokMode)
    {
      // What was granted can only be less than the token the node holds
      // now (another thread's change may have raised it meanwhile).
      if (((granted & ~tokMode) & 0x3F) != 0)
        logAssertFailed(2, __FILE__, __LINE__, granted, tokMode, 0, nullptr,
                        "(((new_mode) & ~(loP->token.ctGetMode()) & 0x3F) == 0)");
      granted = tokMode;
    }
    if (loP->obj_status != LkObj::valid)
      loP->eff_token_mode = loP->new_token_mode = static_cast<uint8_t>(granted);

    // Exclusive rights on the inode make this node the metanode.
    if (granted == lm_xw && !ofP->isNotCached() && !mnodeStatusIs(ofP, MN_ACTIVE))
    {
      cP->mutex.release();
      mutexHeld = false;
      err = mnTryToBecomeMnode(ofP, lm_xw, 0);
      if (err == E_OK && !mnodeStatusIs(ofP, MN_ACTIVE))
        logAssertFailed(2, __FILE__, __LINE__, err, 0, 0, nullptr, "ofP->mnodeStatusIs(ACTIVE_MN)");
    }

    // A node that is not the metanode and gains a whole group of rights
    // reads the inode as the metanode has it.
    std::unique_ptr<char[]> imageP;
    while (err == E_OK && loP->obj_status == LkObj::valid && !mnodeStatusIs(ofP, MN_ACTIVE) &&
           gainsAFullGroup(oldMode, granted))
    {
      if (mutexHeld)
      {
        cP->mutex.release();
        mutexHeld = false;
      }
      Errno fetch = fetchImage(ofP, &imageP);
      if (fetch == E_NO_MNODE)
      {
        // The node asked was not the metanode: try to become it and ask
        // again (usually as the metanode now, which ends the loop).
        err = mnTryToBecomeMnode(ofP, lm_ww, 0);
        continue;
      }
      if (fetch != E_OK)
      {
        err = fetch;
        break;
      }
      // The fetch installed the inode; the flush flag keeps a flush from
      // writing the half-installed inode, and a node that became the
      // metanode meanwhile keeps its own.
      err = cP->mutex.kAcquire();
      if (err != E_OK)
        return err;
      mutexHeld = true;
      err = ofP->AcquireFlushFlag(1, 0);
      if (err == E_OK)
      {
        // A node that became the metanode meanwhile keeps its own inode.
        if (ofP->metadata.isInodeValid() && !mnodeStatusIs(ofP, MN_ACTIVE))
          err = ofP->metadata.mnUpdateInode(reinterpret_cast<const Inode *>(imageP.get()));
        ofP->ReleaseFlushFlag(1);
      }
      break;
    }
  }
  if (!mutexHeld)
  {
    Errno lockErr = cP->mutex.kAcquire();
    if (lockErr != E_OK)
      return lockErr;
  }
  if (err == E_OK)
    loP->eff_token_mode = loP->new_token_mode = static_cast<uint8_t>(granted);
  TRACE_X(TRACE_tm, 3, 0x49435401, "InodeLkObj::change_token: wanted 0x%X granted 0x%X old 0x%X err %d", tm, granted,
        oldMode, err);
  return err;
}

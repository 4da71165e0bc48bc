// The questions whether other nodes map or have open a file
// (FileMapped.h).
#include "qx/fs/FileMapped.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/tm/Conflict.h"

Errno (*fileMappedAnswerP)(OpenFile *ofP) = nullptr;

namespace {

// The lock flags of the try: the local lock only ro while the token is
// asked in xw, no exclusive step between.
const int kQueryLockFlags = LK_LOCAL_RO | LK_NO_LX;

// Asks the holders of the file's metanode token whether one uses the file
// as the query flags say: 0 none does (the try was granted, or the holders
// answered no), 16 one does, another error of the token layer.  The open
// file's mutex is held only around the try.
Errno askHolders(OpenFile *ofP, int queryFlags)
{
  ofP->mutex.acquire();
  int got = lm_nl;
  Errno err = ofP->mnodeLk.lock_pelix_m(ofP, lm_xw, &got, kQueryLockFlags, queryFlags);
  if (err == E_OK)
    ofP->mnodeLk.unlock_pelix_m(ofP, got);
  ofP->mutex.release();
  return err == E_QUERY_ANSWERED ? E_OK : err;
}

}  // namespace

bool fileMayBeMappedHere(const OpenFile *ofP)
{
  if (ofP->mmapDataP != 0)
    return true;
  if (__atomic_load_n(&ofP->openInstCount, __ATOMIC_SEQ_CST) <= 0)
    return false;
  // Opens no process maps through do not count: the kernel's own cached
  // opens (the NFS server's and the SAN calls'; a mapping's open is not
  // one), and the open that keeps a file on its metanode while SAN clients
  // hold its map.
  // The latter is known by its kind, not through the file's SAN state,
  // which may be cleared meanwhile.
  int32_t opens = __atomic_load_n(&ofP->openInstCount, __ATOMIC_SEQ_CST);
  for (const OpenInstance *oiP = ofP->firstoiP.get(); oiP != nullptr && opens > 0; oiP = oiP->nextoiP.get())
    if (oiP->isNFS() || __atomic_load_n(&oiP->kind, __ATOMIC_ACQUIRE) == OI_KIND_SAN_CLIENT)
      opens--;
  return opens > 0;
}

Errno PVXIsFileMapped(OpenFile *ofP, uint32_t *mappedP)
{
  *mappedP = 1;
  LOGASSERT_TEXT(ofP->inodeLk.lock_state != 0, "ofP->inodeLk.get_lock_state() != 0");
  if (ofP->mmapDataP != 0)
    return E_OK;
  bool ask = !mnodeOnOneNode() && ofP->mnodeLk.eff_token_mode != lm_xw;
  Errno (*queryP)(OpenFile *, int) = askHolders;
  if (fileMappedAnswerP != nullptr)
  {
    ask = true;
    queryP = [](OpenFile *fP, int) { return fileMappedAnswerP(fP); };
  }
  // This node holds the metanode token xw: no other node holds any of it.
  if (ask)
  {
    const Errno err = queryP(ofP, FOPEN_QUERY_MAPPED);
    if (err == E_BUSY)
      return E_OK;
    if (err != E_OK)
      return err;
  }
  *mappedP = 0;
  return E_OK;
}

Errno PVXdmQueryFileOpen(OpenFile *ofP, uint32_t *lastCloseP)
{
  *lastCloseP = 1;
  if (mnodeOnOneNode() || ofP->mnodeLk.eff_token_mode == lm_xw)
    return E_OK;
  // Only a holder that has the file open says no; any other failure of
  // the question counts as the last close.
  if (askHolders(ofP, FOPEN_QUERY_OPEN) == E_BUSY)
    *lastCloseP = 0;
  return E_OK;
}

// The test-build command "test dsrun" (DataShipRunTestCmd.h).
#include "qx/fs/DataShipRunTestCmd.h"

#include <stdio.h>
#include <string.h>

#include "qx/fs/DataShipRun.h"
#include "qx/fs/DataShipState.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// The run's id: the file's own number, so that a dump names it.
DiskUID runId(unsigned ino)
{
  return DiskUID{{0x44535255u, ino}};
}

// Under the file's mutex.
Errno applyRun(OpenFile *ofP, unsigned ino, const char *what)
{
  if (strcmp(what, "on") == 0)
  {
    if (!mnodeStatusIs(ofP, MN_BECOMING | MN_ACTIVE))
      return E_MNODE_REDIRECT;
    if (ofP->dsMNStateP.get() == nullptr)
    {
      auto *mnP = new DataShipMetaNodeState;
      mnP->init();
      mnP->mnDataShipID = runId(ino);
      // A run in shipping always has its mapping, which the metanode
      // hands to every node that fetches the inode: here the metanode is
      // the one agent of the whole file.
      const NodeAddr self = ofP->sgP.get()->myAddr;
      mnP->mnDSAgentMappingP = new DataShipMapping(1u << 20, 1, &self);
      if (mnP->mnDSAgentMappingP == nullptr || mnP->mnDSAgentMappingP->dsAgentListP.isNull())
      {
        delete mnP->mnDSAgentMappingP;
        delete mnP;
        return E_NOMEM;
      }
      mnP->mnDSMode = inDataShipping;
      ofP->dsMNStateP = mnP;
    }
    ofP->dsOFState.dsMode = inDataShipping;
    ofP->dsOFState.dataShipID = runId(ino);
    return E_OK;
  }
  if (strcmp(what, "off") == 0)
  {
    if (DataShipMetaNodeState *mnP = ofP->dsMNStateP.get())
    {
      delete mnP->mnDSAgentMappingP;
      delete mnP;
      ofP->dsMNStateP = nullptr;
    }
    ofP->dsOFState.dsMode = notDataShipping;
    ofP->dsOFState.dataShipID = DiskUID{{0, 0}};
    return E_OK;
  }
  int n = 0;
  for (OpenInstance *oiP = ofP->firstoiP.get(); oiP != nullptr; oiP = oiP->nextoiP.get())
  {
    oiP->dsOIState.dsInstanceType = dsClient;
    oiP->dsOIState.dsStale = 0;
    oiP->dsOIState.localDataShipID = runId(ino);
    n++;
  }
  return n > 0 ? E_OK : E_NOENT;
}

}  // namespace

int dsRunTestCommand(const char *rest)
{
  char fs[129] = "", what[16] = "";
  unsigned ino = 0;
  static const char *const words[] = {"on", "off", "client", "leave", "leftover", "abort"};
  bool known = false;
  if (sscanf(rest, "%128s %u %15s", fs, &ino, what) != 3 || ino == 0 || ino > INT32_MAX)
    return -1;
  for (const char *w : words)
    known = known || strcmp(what, w) == 0;
  if (!known)
    return -1;
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroupByName(&sgP, fs, 0, nullptr, -1);
  if (err == E_OK)
  {
    FSOperation op;
    OpenFile *ofP = nullptr;
    err = op.createLockedFile(sgP, FileUID::anyGeneration(static_cast<int32_t>(ino)), 0, lm_ro, &ofP, nullptr, 0);
    OpenInstance *agentP = nullptr;
    OpenFile *abortP = nullptr;
    if (err == E_OK && strcmp(what, "abort") == 0)
      abortP = ofP;
    else if (err == E_OK && (strcmp(what, "leave") == 0 || strcmp(what, "leftover") == 0))
      err = ofP->processDSChangeMode(notDataShipping, nullptr, strcmp(what, "leave") == 0 ? &agentP : nullptr);
    else if (err == E_OK)
    {
      ofP->mutex.acquire();
      err = applyRun(ofP, ino, what);
      ofP->mutex.release();
    }
    op.relAllLocks();
    dsCloseAgent(agentP);
    // As the module's request does it: no file lock held (the client's
    // open keeps the file cached).
    if (abortP != nullptr)
    {
      abortP->mutex.acquire();
      const DiskUID id = abortP->dsOFState.dataShipID;
      abortP->mutex.release();
      dsAbortStart(abortP, id);
    }
    sgP->EndUse();
  }
  dprintf("dsrun: %s ino %u %s: err %d\n", fs, ino, what, err);
  return 0;
}

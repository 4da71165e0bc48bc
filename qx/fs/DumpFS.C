// The file system layer's "fs" dump (DumpFS.h).  It reads live state
// without the objects' locks; the walk over the table is bounded by its
// size.
#include "qx/fs/DumpFS.h"

#include "qx/fs/FileSystem.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/InodePrefetch.h"
#include "qx/fs/InodeScanInstance.h"
#include "qx/fs/UnflushedWrites.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/SharedSegment.h"

void PVXDumpFS()
{
  dprintf("\nFilesystem dump:\n");
  if (const GlobalFS *g = gblFS())
  {
    dumpGlobalFS(g);
    if (SharedSegmentValid && shSeg()->dmapiEnable != 0 && fsDumpDmSessionsP != nullptr)
      fsDumpDmSessionsP(g);
  }
  if (InodePrefetchInstance::getInodePrefetchDepth() > 0)
    InodePrefetchInstance::DumpAll();
  InodeScanInstance::DumpAll();
  const int n = StripeGroupCfg::nStripeGroups < StripeGroupCfg::maxStripeGroups ? StripeGroupCfg::nStripeGroups
                                                                                 : StripeGroupCfg::maxStripeGroups;
  for (int i = 0; i < n; i++)
  {
    StripeGroup *sgP = StripeGroupCfg::stripeGroupP[i];
    if (sgP == nullptr)
      continue;
    char uid[64];
    if (sgP->sgUid.asString(uid, sizeof uid) != 0)
      uid[0] = '\0';
    dprintf("\nStripe group: Id %s name %s\n", uid, sgP->getFullName());
    dprintf("  Full block size %d\n", sgP->sgDesc.fullBlockSize);
    if (const FileSystem *fsP = sgP->fsP.get())
    {
      fsP->dump();
      UnflushedWrites::dump(sgP);
    }
  }
}

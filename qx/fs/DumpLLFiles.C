// The "llfile" section of the dump: the reserved files of every file
// system this node knows, read without their locks.
#include "qx/fs/DumpLLFiles.h"

#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"

void PVXDumpLLFiles()
{
  // The walk is bounded by the table's size; a slot emptied meanwhile is
  // skipped.
  const int n = StripeGroupCfg::nStripeGroups < StripeGroupCfg::maxStripeGroups ? StripeGroupCfg::nStripeGroups
                                                                                 : StripeGroupCfg::maxStripeGroups;
  for (int i = 0; i < n; i++)
  {
    StripeGroup *sgP = StripeGroupCfg::stripeGroupP[i];
    if (sgP == nullptr)
      continue;
    dprintf("\nLow level Files in stripe group %s:\n", sgP->getFullName());
    // The inode file, pool 0's block allocation map and the inode
    // allocation map, where the file system is open here.
    for (int ino = 0; ino <= 2; ino++)
    {
      Errno err = E_OK;
      LLOpenFile *fileP = sgP->fsP.get() != nullptr ? InodeToOpenFile(sgP, ino, 0, 0, &err) : nullptr;
      if (fileP != nullptr)
        fileP->dump();
    }
    sgP->dumpSnapshotFiles(1);
  }
}

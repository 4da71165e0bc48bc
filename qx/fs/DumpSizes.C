// The "sizes" section of the dump: the sizes of the types the daemon and
// the module share, as this daemon was built and as the module answers
// (command 34), so that two builds that do not agree show at once.
#include "qx/fs/DumpSizes.h"

#include <sys/types.h>

#include "qx/cxi/cxi.h"
#include "qx/fs/CachedInodeHeader.h"
#include "qx/fs/LLCachedRecAddr.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/log/UpdateLogger.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/synch.h"

namespace {

struct SharedType
{
  const char *name;
  int daemonSize;
};

// The index is the module's: fixed.  The portability layer's own types
// have the widths of its interface.
const SharedType SharedTypes[] = {
  {"loff_t", sizeof(loff_t)},
  {"dev_t", sizeof(dev_t)},
  {"cxiDev_t", 8},
  {"uid_t", sizeof(uid_t)},
  {"cxiUid_t", 4},
  {"gid_t", sizeof(gid_t)},
  {"cxiGid_t", 4},
  {"mode_t", sizeof(mode_t)},
  {"cxiMode_t", 4},
  {"FileMetadata", sizeof(FileMetadata)},
  {"CacheObj", sizeof(CacheObj)},
  {"CachedInodeHeader", sizeof(CachedInodeHeader)},
  {"CompactInodeValidity", sizeof(CachedInodeValidity)},
  {"LLCachedRecAddr", sizeof(LLCachedRecAddr)},
  {"UpdateLogger", sizeof(UpdateLogger)},
  {"BaseCacheObj", sizeof(BaseCacheObj)},
  {"ThMutex", sizeof(ThMutex)},
  {"MBCreateFileParms", sizeof(MBCreateFileParms)},
  {"MBCreateMixParms", sizeof(MBCreateMixParms)},
  {"ext_cred_t", sizeof(ext_cred_t)},
  {"cxiWaitEvent_t", sizeof(cxiWaitEvent_t)},
  {"SharedSeg", SHSEG_RECORD_BYTES},
};
static_assert(sizeof SharedTypes / sizeof SharedTypes[0] == 22);

}  // namespace

void dumpSizes()
{
  for (int i = 0; i < static_cast<int>(sizeof SharedTypes / sizeof SharedTypes[0]); i++)
  {
    const int kernel = kxGetStructSize(i);
    dprintf("%d %s daemon %d kernel %d diff %d\n", i, SharedTypes[i].name, SharedTypes[i].daemonSize, kernel,
            SharedTypes[i].daemonSize - kernel);
  }
}

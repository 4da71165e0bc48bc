// The structure sizes that command 34 answers, by index, as the module was
// built with them; the daemon compares them with its own, and the tests
// compare the module's answers with this table.  The sizes of records the
// module builds are computed from their definitions; the others keep the
// sizes their formats give until those records exist.  Built into the
// module as well: nothing here may need the C library.
#ifndef QX_KERNEXT_KXSTRUCTSIZES_H
#define QX_KERNEXT_KXSTRUCTSIZES_H

#include <stdint.h>
#include <sys/types.h>

#include "qx/cxi/cxi.h"
#include "qx/fs/CachedInodeHeader.h"
#include "qx/fs/LLCachedRecAddr.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/log/UpdateLogger.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/synch.h"

constexpr int KX_STRUCT_SIZES = 22;

constexpr int32_t kxStructSizes[KX_STRUCT_SIZES] = {
  sizeof(loff_t),           // 0
  sizeof(dev_t),            // 1
  8,                        // 2 cxiDev_t
  sizeof(uid_t),            // 3
  4,                        // 4 cxiUid_t
  sizeof(gid_t),            // 5
  4,                        // 6 cxiGid_t
  sizeof(mode_t),           // 7
  4,                        // 8 cxiMode_t
  sizeof(FileMetadata),     // 9
  68,                       // 10 CacheObj
  sizeof(CachedInodeHeader),  // 11
  sizeof(CachedInodeValidity),  // 12 CompactInodeValidity: the completeness a compact header keeps
  sizeof(LLCachedRecAddr),  // 13
  sizeof(UpdateLogger),     // 14
  44,                       // 15 BaseCacheObj
  sizeof(ThMutex),          // 16
  sizeof(MBCreateFileParms),  // 17
  sizeof(MBCreateMixParms),   // 18
  sizeof(ext_cred_t),       // 19
  sizeof(cxiWaitEvent_t),   // 20
  SHSEG_RECORD_BYTES,       // 21 SharedSeg
};

static_assert(kxStructSizes[9] == 664 && kxStructSizes[11] == 184);
static_assert(kxStructSizes[13] == 48 && kxStructSizes[14] == 100);

#endif

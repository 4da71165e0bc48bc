// The root record of the shared segment: the numbers the kernel module
// keeps of it agree with the record the daemon lays out.
#include "qx/tasking/SharedSeg.h"

#include "qx/kernext/kx.h"
#include "qx/kernext/linux/kx-plat.h"

static_assert(SHARED_SEG_MAGIC == SHSEG_MAGIC);
static_assert(SHARED_SEG_VERSION == SHSEG_VERSION);
static_assert(MAX_MEMORY_MAPPINGS == SHSEG_MEM_MAPPINGS);
static_assert(SEG_MEM_MAPPINGS == SHSEG_SEG_MEM_MAPPINGS);
static_assert(SEG_MEM_MAPPING_OFFSET == offsetof(SharedSeg, segMemMapping));
static_assert(SEG_MEM_MAPCNT_OFFSET == offsetof(SharedSeg, segMemMapCnt));
static_assert(SHARED_SEG_BYTES == sizeof(SharedSeg));
static_assert(SEG_READY_OFFSET == offsetof(SharedSeg, ready));
static_assert(SEG_DAEMON_PID_OFFSET == offsetof(SharedSeg, daemonPid));
static_assert(SEG_ENABLE_UID_REMAP_OFFSET == offsetof(SharedSeg, enableUIDremap));

// STAND-INS for the revoke tables (see revokeTabStandIn.h).
#include "qx/lockmgr/ShHash/revokeTabStandIn.h"

#include "qx/classes/basic/basicStandIns.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/SharedSegment.h"

void *RevokeTab::create(int)
{
  return shSeg()->unpinnedMallocPool.shAlloc(64, mdPermanent, muGeneral, nullptr, "RevokeTab");
}

void RevokeTab::disposeRevokeRequest(void *, uint32_t reqOffset, int state)
{
  logAssertFailed(2, __FILE__, __LINE__, (int)reqOffset, state, 0, nullptr,
                  "revoke workers not built: RevokeTab::disposeRevokeRequest");
}

void RevokeTab::dumpRequest(const char *prefix, uint32_t reqOffset)
{
  dprintf("%s      RevokeRequest at offset 0x%X\n", prefix, reqOffset);
}

void RevokeTab::dump(void *rtP)
{
  dprintf("    RevokeTab 0x%lX (0x%lX)\n", (unsigned long)reinterpret_cast<uintptr_t>(rtP),
          (unsigned long)sxForm(rtP));
}

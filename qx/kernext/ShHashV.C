// Object-type registration and the revoke mutex (control commands 20 and
// 19), and the node-failure counters read from the segment.
#include "qx/kernext/ShHashV.h"

#include "qx/cfgmgr/NodeFailureCounts.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/tasking/SharedSeg.h"

uint16_t ObjTypeClassTab[objTypeMax];
uint32_t ObjTypeIsBRTab[objTypeMax];
int32_t ObjTypeOffsetTab[objTypeMax];
int32_t LkObjOffsetsTab[OBJ_CLASSES][objTypeMax];
int32_t LkObjCountTab[OBJ_CLASSES];
int32_t BrObjOffsetsTab[OBJ_CLASSES][objTypeMax];
int32_t BrObjCountTab[OBJ_CLASSES];
uint32_t RevokeTab::revokeMutexP = 0;

int kxRegisterObjType(kxWord oclassW, kxWord otypeW, kxWord offsetW, kxWord isBRW)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  // The daemon's values: a class or type outside the tables, or a second
  // registration that does not repeat the first, is refused rather than
  // trusted; the daemon's start-up ends on it with its own message.
  if (oclassW == 0 || oclassW >= static_cast<kxWord>(OBJ_CLASSES) || otypeW == 0 ||
      otypeW >= static_cast<kxWord>(objTypeMax))
    return 22;
  int oclass = static_cast<int>(oclassW);
  int otype = static_cast<int>(otypeW);
  int32_t offset = static_cast<int32_t>(offsetW);
  uint32_t isBR = static_cast<uint32_t>(isBRW);
  if (ObjTypeClassTab[otype] != 0)
  {
    if (ObjTypeClassTab[otype] != oclass || ObjTypeIsBRTab[otype] != isBR || ObjTypeOffsetTab[otype] != offset)
      return 22;
    return 0;
  }
  ObjTypeClassTab[otype] = static_cast<uint16_t>(oclass);
  ObjTypeIsBRTab[otype] = isBR;
  ObjTypeOffsetTab[otype] = offset;
  if (isBR != 0)
    BrObjOffsetsTab[oclass][BrObjCountTab[oclass]++] = offset;
  else
    LkObjOffsetsTab[oclass][LkObjCountTab[oclass]++] = offset;
  return 0;
}

int kxInitializeRevokeTab(kxWord mutexW)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  RevokeTab::revokeMutexP = static_cast<uint32_t>(mutexW);
  return 0;
}

uint32_t kGetNodeFailureCount(NodeAddr addr)
{
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return 0;
  const SharedSeg *segP = kSharedSeg();
  if (segP == nullptr || segP->clusterCfg.isNull())
    return 0;
  const auto *countsP = reinterpret_cast<const NodeFailureCounts *>(segP->clusterCfg.get());
  return static_cast<uint32_t>(countsP->getNodeFailureCount(addr));
}

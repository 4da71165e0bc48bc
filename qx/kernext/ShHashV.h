// The module's side of the lock-object cache's set-up: its copies of the
// daemon's object-type tables (control command 20), the revoke tables'
// mutex (command 19), and the node-failure counters that kernel code reads
// from the cluster configuration in the segment.
#ifndef QX_KERNEXT_SHHASHV_H
#define QX_KERNEXT_SHHASHV_H

#include <stdint.h>

#include "qx/classes/basic/NodeAddr.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"

// Filled by command 20; class 0 is a type not registered.
extern uint16_t ObjTypeClassTab[objTypeMax];
extern uint32_t ObjTypeIsBRTab[objTypeMax];
extern int32_t ObjTypeOffsetTab[objTypeMax];
extern int32_t LkObjOffsetsTab[OBJ_CLASSES][objTypeMax];
extern int32_t LkObjCountTab[OBJ_CLASSES];
extern int32_t BrObjOffsetsTab[OBJ_CLASSES][objTypeMax];
extern int32_t BrObjCountTab[OBJ_CLASSES];

// The revoke tables as far as the module uses them: the segment address of
// their mutex, which the lock code takes when it hands a revoke request
// back.
class RevokeTab
{
 public:
  static uint32_t revokeMutexP;
  // Moves a revoke request that waited for the local holders of a lock
  // object of `otype` to `state` and wakes a revoke worker; 0 when done
  // (the caller then clears the lock object's request field).
  [[nodiscard]] static Errno disposeRevokeRequest(int otype, uint32_t reqAddr, int state);
};

// `ClusterConfiguration::getNodeFailureCount` of the local configuration:
// 0 for a reserved or provisional address, and while the daemon has no
// segment or no configuration.
uint32_t kGetNodeFailureCount(NodeAddr addr);

#endif

// A mounting node's side of the manager's updates (service 2, types 16
// to 24, 30 and 31) and of its remote unmount (type 35), and what they
// ask of the file layer on this node.
#ifndef QX_CFGMGR_SGMGR_SGMGRUPDATES_H
#define QX_CFGMGR_SGMGR_SGMGRUPDATES_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class SGPoolIdList;
class StripeGroup;
struct RpcContext;

// The file layer's steps on this node's copy of the file system; each
// answers "not supported" in a program without the file layer, whose
// start-up sets its own (GlobalFS.C, OpsEverywhere.C, PolicyCmds.C).
struct SGUpdateCalls
{
  // This node's copy of an allocation map built again from its file:
  // inode 1 the block allocation maps of the pools, 2 the inode map.
  Errno (*reinitMapHere)(StripeGroup *sgP, int64_t inodeNum, const SGPoolIdList *pools);
  // On the manager, before its own rebuild: the cached inode of each map
  // file that rebuild reads (the listed pools' block allocation map files,
  // or the inode allocation map file) read again here and sent to every
  // mounting node, so that no node rebuilds from the file's old size and
  // block addresses.
  Errno (*refreshMapFiles)(StripeGroup *sgP, int64_t inodeNum, const SGPoolIdList *pools);
  // File operations held and let go again here (the snapshot id and the
  // flags of the quiesce), and the file system synced (first pass or
  // second).
  Errno (*quiesceHere)(StripeGroup *sgP, int32_t snapId, int flags);
  Errno (*resumeHere)(StripeGroup *sgP, int32_t snapId, int flags);
  Errno (*syncHere)(StripeGroup *sgP, int firstPass);
  // The placement rules text installed here.
  Errno (*installPolicy)(StripeGroup *sgP, const char *text, int length);
};
extern SGUpdateCalls sgUpdateCalls;
void resetSGUpdateCalls();

// The quiesce flags a mounting node acts on: the snapshot's mount
// dropped, the latest-snapshot entry dropped, the suspended mark, the
// disk I/O kinds suspended.
const uint32_t SgmQuiesceKnownFlags = 0x3F;

// The handlers the service registers (SGMgrService.C).
[[nodiscard]] Errno SGHandleUpdate(RpcContext *rctxP, char *dataP);
[[nodiscard]] Errno SGHandleRmtUnmount(RpcContext *rctxP, char *dataP);

#endif

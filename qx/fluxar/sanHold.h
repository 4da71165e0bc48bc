// What the map, unlock and size calls of a SAN client share on the node
// that received them (sanLockedMap.h): the file's operation and lock, the
// metanode role taken when this node can become the file's only user,
// the hold registered in the controller's instance list, and the hold
// told to the file's metanode while the file lock is given up.
#ifndef QX_FLUXAR_SANHOLD_H
#define QX_FLUXAR_SANHOLD_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/classes/basic/GenNum.h"

class OpenFile;
class StripeGroup;
struct FluxarInstance;

// One call's file: its operation (every lock given back when it goes),
// the file of the handle's inode and generation (snapshot 0).
class SanFileCall
{
 public:
  SanFileCall(StripeGroup *sgArgP, int32_t inodeNum, GenNum gen);
  ~SanFileCall();
  SanFileCall(const SanFileCall &) = delete;
  SanFileCall &operator=(const SanFileCall &) = delete;

  // The file locked in mode, its inode read for the generation.
  [[nodiscard]] Errno open(int mode);
  // The file lock given up and taken again in mode, the inode read again.
  [[nodiscard]] Errno lock(int mode);
  void unlock() { op.relFileLock(); }
  // When the file's SAN state here is none or no metanode is known: the
  // file taken in xw, which makes this node its metanode (its metanode
  // state set up when it has none: *createdP), then lowered to
  // downgrade; when another node keeps it (318, 317), taken in downgrade.
  // Then the state set to `state` when it is none.  With holding (a map
  // call), finally 317 when the state is none (an unlock meanwhile), else
  // the state becomes `state`.
  [[nodiscard]] Errno takeRole(int downgrade, int state, bool holding, bool *createdP);
  // The file's metanode (this node when it is), -1 when none is known.
  NodeAddr metanode();

  FSOperation op;
  StripeGroup *sgP;
  FileUID id;
  GenNum genNum;
  OpenFile *ofP = nullptr;
};

// The hold of the call's file registered in the controller's instance
// list with the lease (found or made, bound to the file, the controller's
// use of the file system taken for the first instance) and attached to the
// open file; the instance's old lease in *oldLeaseP (never for a new one).
// 12 without memory, 46 without a controller.
[[nodiscard]] Errno sanRegisterHold(OpenFile *ofP, HiResTime lease, FluxarInstance **instPP, HiResTime *oldLeaseP);

// The hold told to the metanode mnode (service 7 type 14) with the lease,
// the first-hold flag once per hold, the file lock given up meanwhile and
// the file's SAN state shown updating (put back unless another thread
// changed it).  The exchange's or the metanode's error.
[[nodiscard]] Errno sanTellMetanodeHold(SanFileCall *fP, NodeAddr mnode, HiResTime lease);

#endif

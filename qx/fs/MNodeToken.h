// The metanode token of a file: a lock object of type Mnode whose token
// mode tells whether this node is the file's metanode (the node holding it
// in ww or xw), with the metanode as this node knows it.  The role comes
// only from token grants; on a cluster of one node (multiNode 0) every
// file's metanode is this node, with no token traffic.  A recorded address
// of another node carries that node's failure-plus-panic count and is not
// trusted once the count moved.  Every field is read and written with the
// file's object mutex held.
#ifndef QX_FS_MNODETOKEN_H
#define QX_FS_MNODETOKEN_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/lockmgr/ShHash/LkObj.h"

class StripeGroup;

// The metanode status of a file on this node, tested as a mask.
enum MNodeStatus
{
  MN_NOT = 1,       // NOT_MN
  MN_BECOMING = 2,  // BECOMING_MN
  MN_ACTIVE = 4,    // ACTIVE_MN
};

const uint32_t MN_NODE_UNKNOWN = 0xFFFFFFFFu;   // no metanode known
const uint32_t MN_NODE_LOOPBACK = 0xFFFFFFFDu;  // this node is about to be

// The token mode bits that make the metanode.
const int MN_WW_BITS = 0x16;

class MNodeToken : public LkObj
{
 public:
  NodeAddr mnodeAddr;
  int32_t mnodeFailCount;  // -1: none applies
  uint8_t revokeOnNextTry;
  uint8_t addrFromTokenReply;
  uint8_t rsvd[2];
  int32_t takeovers;
  int32_t surrenders;

#ifndef KOVA_KERNEL
  explicit MNodeToken(CacheObj *cP);

  // The fields of a fresh token; `CleanMnodeToken` also marks the object
  // invalid.
  void initFields();
  void cleanMnodeToken();

  // NOT_MN, BECOMING_MN or ACTIVE_MN on the file system's node.
  int getMetanodeStatus(StripeGroup *sgP) const;
  bool statusIs(StripeGroup *sgP, int mask) const { return (getMetanodeStatus(sgP) & mask) != 0; }

  // The recorded metanode, or unknown once its node failed or the file
  // system panicked after it was recorded.
  NodeAddr MnodeAddr(StripeGroup *sgP) const;
  // This node when it is the recorded metanode, else MnodeAddr.
  NodeAddr currMnodeAddr(StripeGroup *sgP) const;

  // Records a new metanode.  A metanode of another node that changed or
  // failed since it was recorded first runs `metaNodeFailed` (the file's
  // FileMetadata::MetaNodeFailed) with the object mutex released.
  typedef Errno (*MetaNodeFailedFn)(void *arg);
  // cP is the file the token belongs to.
  void updateMnodeAddrMutexHeld(CacheObj *cP, StripeGroup *sgP, NodeAddr newAddr, MetaNodeFailedFn metaNodeFailed,
                                void *arg);

  // The token client's report inside a metanode acquisition: the granted
  // mode and the metanode the server named.
  void set_mnode_mode_addr(CacheObj *cP, StripeGroup *sgP, int granted, NodeAddr named,
                           MetaNodeFailedFn metaNodeFailed, void *arg);

  // "  metanode %s (%s node) takeovers %d surrenders %d fail+panic count %d\n"
  // into buf; returns buf.
  char *xcdb(StripeGroup *sgP, char *buf, size_t size) const;

 private:
  bool isThisNode(StripeGroup *sgP, NodeAddr a) const;
#endif
};
static_assert(sizeof(MNodeToken) == 104);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(MNodeToken, mnodeAddr) == 80);
static_assert(offsetof(MNodeToken, mnodeFailCount) == 84);
static_assert(offsetof(MNodeToken, revokeOnNextTry) == 88);
static_assert(offsetof(MNodeToken, addrFromTokenReply) == 89);
static_assert(offsetof(MNodeToken, takeovers) == 92);
static_assert(offsetof(MNodeToken, surrenders) == 96);
#pragma GCC diagnostic pop

#endif

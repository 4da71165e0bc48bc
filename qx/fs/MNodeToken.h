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

class OpenFile;
class StripeGroup;
struct RevokeParms;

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

// The option of tryToBecomeMnode that stops once the token is won.
const int MN_TRY_TOKEN_ONLY = 8;

// Acquire flags of a metanode token request.
const uint32_t MN_METANODE_ACQUIRE = 0x1000;
const uint32_t MN_METANODE_DO_REVOKE = 0x20;
const uint32_t MN_BEING_DESTROYED = 0x200000;
const uint32_t MN_FOPEN_QUERY = 0x40000;  // query kind in the top byte
const uint32_t MN_DESIGNATED_MNODE_CHECK = 0x800000;

// The flag of designated_mnode_check_m that never waits.
const int MN_CHECK_NO_WAIT = 0x2;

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
  // The node a request for the metanode goes to: MnodeAddr when that is
  // another node, else unknown (none recorded, this node, or this node
  // about to be), which the caller answers as "no usable metanode".
  NodeAddr remoteMnodeAddr(StripeGroup *sgP) const;

  // Records a new metanode.  A metanode of another node that changed or
  // failed since it was recorded first runs `metaNodeFailed` (the file's
  // FileMetadata::MetaNodeFailed) with the object mutex released.
  typedef Errno (*MetaNodeFailedFn)(void *arg);
  // cP is the file the token belongs to.
  void updateMnodeAddrMutexHeld(CacheObj *cP, StripeGroup *sgP, NodeAddr newAddr, MetaNodeFailedFn metaNodeFailed,
                                void *arg);

  // The same for the token of ofP, whose FileMetadata::MetaNodeFailed
  // runs when the old metanode changed or failed.
  void updateMnodeAddrMutexHeld(OpenFile *ofP, NodeAddr newAddr);
  // Takes ofP's object mutex around updateMnodeAddrMutexHeld.
  void updateMnodeAddr(OpenFile *ofP, NodeAddr newAddr);

  // The token client's report inside a metanode acquisition: the granted
  // mode and the metanode the server named.
  void set_mnode_mode_addr(CacheObj *cP, StripeGroup *sgP, int granted, NodeAddr named,
                           MetaNodeFailedFn metaNodeFailed, void *arg);

  // One attempt to become the file's metanode with the token in lm (ww or
  // xw); flag 8 stops once the token is won (status becoming), flags 0x10
  // and 0x40 go to FileMetadata::MetaNodeBegin.  A node left not the
  // metanode has the metanode recorded (or unknown) and asks the server
  // to revoke it at its next attempt.  666 on a panicked file system.
  // Object mutex not held.
  [[nodiscard]] Errno tryToBecomeMnode(OpenFile *ofP, int lm, int flags);
  // Asks the token server whether this node is the file's designated
  // metanode, even when the token is held here: granted, the token is ww
  // (status becoming or active) and the inode token at least ro; else the
  // server's 235.  Waits for a token change, an lx holder or a revoke in
  // the way (with MN_CHECK_NO_WAIT in flags: 54 instead).  tflags are
  // further acquire flags.  Object mutex held.
  [[nodiscard]] Errno designated_mnode_check_m(OpenFile *ofP, int flags, int tflags);

  // The inode-token revoke gives the role up after flushing the file:
  // records naddr (unknown for this node) and lowers the token to tm (nl
  // or ro).  Object mutex held.
  void mnDowngrade(OpenFile *ofP, NodeAddr naddr, int tm);
  // Before the file is compacted into the stat cache: a metanode role is
  // dropped (a compacted file keeps none), the token state saved in tsP;
  // the metanode to keep in the compact record goes to *addrP.
  void compactToken(OpenFile *ofP, LkTokenState *tsP, NodeAddr *addrP);
  // The revoke handler of object type 3, run with the object mutex held:
  // a revoke in ww keeps a node's metanode role, one in xw hands it to the
  // requester, and one with FOPEN_QUERY only answers whether the file is
  // in use here (16).  *newModeP in and out; flagP is not set.
  [[nodiscard]] static Errno token_revoke(CacheObj *cP, LkObj *loP, RevokeParms *parmsP, int *newModeP,
                                          uint8_t *flagP);

  // "  metanode %s (%s node) takeovers %d surrenders %d fail+panic count %d\n"
  // into buf; returns buf.
  char *xcdb(StripeGroup *sgP, char *buf, size_t size) const;

 private:
  bool isThisNode(StripeGroup *sgP, NodeAddr a) const;
#endif
};
static_assert(sizeof(MNodeToken) == 104);

// A cluster of one node: this node is every file's metanode without a
// token, so the token's mode tells nothing there.
bool mnodeOnOneNode();

#ifndef KOVA_KERNEL
// The metanode status of the open file is in mask.
bool mnodeStatusIs(const OpenFile *ofP, int mask);
// MNodeToken::tryToBecomeMnode of ofP's token, for the layers below the
// open-file cache (set by the open-file cache's type registration).
extern Errno (*mnTryToBecomeMnodeHookP)(OpenFile *ofP, int lm, int flags);
[[nodiscard]] Errno mnTryToBecomeMnode(OpenFile *ofP, int lm, int flags);
// Answer in place of mnodeStatusIs and mnTryToBecomeMnode when set (the
// tests that play the metanode's token); resetMnodeAnswers clears both,
// and the answers of FileMetadata::mnGetInode and mnPutInode.
extern bool (*mnodeStatusAnswerP)(const OpenFile *ofP, int mask);
extern Errno (*mnTryToBecomeMnodeAnswerP)(OpenFile *ofP, int lm, int flags);
// Answers in place of the token server's holder query of queryMNodeAddr
// when set (cleared by resetMnodeAnswers too).
extern Errno (*mnodeHolderQueryP)(StripeGroup *sgP, uint32_t inodeNum, int32_t snapId, NodeAddr *addrP);
void resetMnodeAnswers();
// MNodeMgr::queryMNodeAddr: the holder of the file's metanode token in ww
// or xw as the token server tells (unknown when none); the query's error,
// 12 without memory for the holder set.
[[nodiscard]] Errno queryMNodeAddr(StripeGroup *sgP, uint32_t inodeNum, int32_t snapId, NodeAddr *addrP);
#endif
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

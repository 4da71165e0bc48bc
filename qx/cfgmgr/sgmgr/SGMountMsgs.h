// The records of a node's join request (manager message 1) and of the
// manager's answer to it.  Both travel in the sender's byte order: the
// reader converts each field it takes when the peer's order differs, and
// checks every count against the bytes received before it reads what the
// count claims.  Disk addresses, names and opaque bytes are never
// converted; node addresses get the peer's cluster index.
//
// The answer: a head (the new form: the log group, the number of its
// replicas and their addresses; the old form of daemons up to 806: the
// log group alone), then, each right after the previous,
//   the online check's routing parts (count, 16 bytes each),
//   the low-level lock mask,
//   the free-space figures (mount proper, not restricted),
//   the DMAPI dispositions (the same, with DMAPI on in both daemons),
//   the SAN export flag,
//   the mount options (NUL, zero bytes up to a multiple of 4),
//   the token servers (16-bit count, 16-bit zero, addresses),
//   the NSD definitions (length, bytes, no padding),
//   the descriptor (its own length, a multiple of 4),
//   the placement policy (formats above 900: length, then a zero word
//   when it is 0 or less, else the text padded to a multiple of 4).
#ifndef QX_CFGMGR_SGMGR_SGMOUNTMSGS_H
#define QX_CFGMGR_SGMGR_SGMOUNTMSGS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/cfgmgr/sgmgr/FreeSpaceCounters.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/disk/fsDiskAddr.h"

struct NodeChar;

// Daemons up to this version write and read the old head and the
// descriptor with its log data.
const int32_t SGMountOldFormVersion = 806;
// Formats above this one carry the placement policy.
const int32_t SGMountPolicyFmtVersion = 900;
const int SGMountMaxTmServers = 256;
const int SGMountMaxPools = 8;
const int SGMountMaxLogReplicas = 2;

// The request: the flags word, then the file system name and its NUL.
struct SGMountRequestHead
{
  uint32_t flags;
};
static_assert(sizeof(SGMountRequestHead) == 4);
const uint32_t SGMountRequestMin = sizeof(SGMountRequestHead) + 1;

// The new head, followed by nLogDA replica addresses.
struct SGMountReplyHead
{
  int32_t logGroupNum;
  int32_t nLogDA;
};
static_assert(sizeof(SGMountReplyHead) == 8);

// One part of an online check's routing table.
struct SGMountFsPart
{
  uint32_t firstRegion;
  uint32_t lastRegion;
  uint32_t host;  // NodeAddr
  uint32_t poolId;
};
static_assert(sizeof(SGMountFsPart) == 16);
// The parts a manager's answer carries at most.
const uint32_t SGMountMaxFsParts = 64;

// The free-space figures are the first 32 + 24 x pools bytes of the
// manager's allocStatCounters.
const uint32_t SGMountFreeSpaceHeadLen = offsetof(allocStatCounters, pools);
static_assert(SGMountFreeSpaceHeadLen == 32 && sizeof(freeInfoPerPool) == 24);

// One DMAPI disposition: session (64-bit), node, 4 bytes not converted.
struct SGMountDmDisp
{
  uint8_t session[8];
  uint32_t node;  // NodeAddr
  uint32_t unused;
};
static_assert(sizeof(SGMountDmDisp) == 16);
const int SGMountDmEvents = 24;
// The dispositions, the DM attribute name (8 bytes) and whether it is on.
struct SGMountDmapi
{
  SGMountDmDisp disp[SGMountDmEvents];
  char attrName[8];
  uint32_t attrEnabled;
};
static_assert(sizeof(SGMountDmapi) == 396 && offsetof(SGMountDmapi, attrName) == 384 &&
              offsetof(SGMountDmapi, attrEnabled) == 392);

struct SGMountTmHead
{
  uint16_t nTmServers;
  uint16_t reserved;
};
static_assert(sizeof(SGMountTmHead) == 4);

// Which optional parts an answer carries: the head's form follows the
// manager's version, the figures and dispositions the request.
struct SGMountReplyForm
{
  bool oldHead = false;
  bool freeSpace = false;
  bool dmapi = false;
  bool policy = false;
};
// The form for request `flags`: oldHead from the version of the daemon
// that writes the head; dmapiOn: DMAPI is on where the answer is read.
SGMountReplyForm sgMountReplyForm(int32_t headWriterVersion, uint32_t flags, bool dmapiOn, int32_t fmtVersion);

// What the manager answers (the writer's view; pointers stay the
// caller's).
struct SGMountReplyParts
{
  SGMountReplyForm form;
  int32_t logGroupNum = -1;
  RepDiskAddr logDA;
  uint32_t nFsParts = 0;  // the online check's routing table, this node's order
  const SGMountFsPart *fsPartsP = nullptr;
  uint32_t llLockMask = 0;
  const allocStatCounters *freeSpaceP = nullptr;  // form.freeSpace
  const SGMountDmapi *dmapiP = nullptr;           // form.dmapi
  uint32_t sanExport = 0;
  const char *optionsP = "";
  int nTmServers = 0;
  const NodeAddr *tmServersP = nullptr;
  const char *nsdP = nullptr;
  uint32_t nsdLen = 0;
  const char *descP = nullptr;
  uint32_t descLen = 0;  // a multiple of 4
  const char *policyP = nullptr;
  int32_t policyLen = 0;  // form.policy
};
// Bytes of the answer; 0 when the parts cannot be written (22 from
// encode).
uint32_t sgMountReplySize(const SGMountReplyParts &parts);
// The answer into buf of exactly sgMountReplySize bytes, in this node's
// byte order: 0, or 22 for parts out of their limits.
[[nodiscard]] Errno encodeSGMountReply(const SGMountReplyParts &parts, char *bufP, uint32_t size);

// The answer as read, up to the descriptor (converted in place in the
// received buffer).
struct SGMountAnswer
{
  int32_t logGroupNum = -1;
  RepDiskAddr logDA;  // the new head's replicas (empty with the old head)
  uint32_t nFsParts = 0;
  const SGMountFsPart *fsPartsP = nullptr;
  uint32_t llLockMask = 0;
  bool hasFreeSpace = false;
  allocStatCounters freeSpace = {};
  bool hasDmapi = false;
  SGMountDmapi dmapi = {};
  uint32_t sanExport = 0;
  const char *optionsP = nullptr;
  int nTmServers = 0;
  NodeAddr tmServers[SGMountMaxTmServers];
  const char *nsdP = nullptr;
  uint32_t nsdLen = 0;
  // The rest: the descriptor, then the policy record when form.policy.
  char *descP = nullptr;
  uint32_t descLen = 0;
};

// The request in `len` bytes from a peer (ncP: its characteristics; null
// for this node's own order): 0, or 22 when it is shorter than its
// minimum or its name is empty or not terminated.
[[nodiscard]] Errno decodeSGMountRequest(const char *dataP, uint32_t len, const NodeChar *ncP, uint32_t *flagsP,
                                         const char **nameP);
// The answer in `len` bytes up to the descriptor: 0, or 22 when a part is
// short of its minimum, a count claims more than the bytes left, more
// than 2 log replicas, 256 token servers or 8 pools, or options without
// their NUL.  Node addresses get the peer's cluster index.
[[nodiscard]] Errno decodeSGMountAnswer(char *dataP, uint32_t len, const NodeChar *ncP, const SGMountReplyForm &form,
                                        SGMountAnswer *outP);
// The policy record in `len` bytes after the descriptor: its length (0:
// none) and text; 22 when short or the text is longer than the bytes.
[[nodiscard]] Errno decodeSGMountPolicy(const char *dataP, uint32_t len, const NodeChar *ncP, int32_t *policyLenP,
                                        const char **textP);

#endif

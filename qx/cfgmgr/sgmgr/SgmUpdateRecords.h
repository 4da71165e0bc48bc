// The records of the manager's updates to the mounting nodes and of the
// manager-role messages of service 2 (types 16 to 35).  A record travels
// in the sender's byte order, unpadded, fields one after the other (also
// after a name); file system ids, disk addresses, names and opaque bytes
// are never converted.  Each decoder reads its record field by field from
// the received bytes, checking the length before every field and every
// count against what is left, so that nothing past the data is read: 22
// for a record that does not hold what it claims.  For the update family
// the record given to a decoder starts after the leading 8-byte DiskUID.
#ifndef QX_CFGMGR_SGMGR_SGMUPDATERECORDS_H
#define QX_CFGMGR_SGMGR_SGMUPDATERECORDS_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/basic/SGPoolIdList.h"

struct NodeChar;

// The largest node and server lists a token recovery phase may carry.
const uint32_t SgmMaxPhaseNodes = 4095;
const uint32_t SgmMaxPhaseServers = 255;

// Type 16: the update flags and the descriptor bytes (at least one).
struct SgmDescUpdateRec
{
  uint32_t flags = 0;
  const char *descP = nullptr;
  uint32_t descLen = 0;
};
[[nodiscard]] Errno decodeDescUpdate(const char *recP, uint32_t len, bool swap, SgmDescUpdateRec *outP);

// Type 17: the map's inode number (1 block maps, 2 inode map) and the
// pools (at most SGPoolIdList::MaxPools ids, AllPoolsId among them
// standing for all).
struct SgmReinitAllocMapRec
{
  int64_t inodeNum = 0;
  uint32_t nPools = 0;
  SGPoolId pools[SGPoolIdList::MaxPools] = {};
};
[[nodiscard]] Errno decodeReinitAllocMap(const char *recP, uint32_t len, bool swap, SgmReinitAllocMapRec *outP);
// The whole message (uid first) into bufP, which holds
// sgmReinitAllocMapSize(nPools) bytes; its length.
uint32_t sgmReinitAllocMapSize(uint32_t nPools);
uint32_t encodeReinitAllocMap(char *bufP, const DiskUID &uid, int64_t inodeNum, const SGPoolIdList &pools);

// Type 18: the phase, the nodes and the token servers, read with
// sgmPhaseNode and sgmPhaseServer (cluster index rewritten).
struct SgmExeTMPhaseRec
{
  int32_t phase = 0;
  uint32_t nNodes = 0;
  const char *nodesP = nullptr;
  uint32_t nServers = 0;
  const char *serversP = nullptr;
  bool swap = false;
};
[[nodiscard]] Errno decodeExeTMPhase(const char *recP, uint32_t len, bool swap, SgmExeTMPhaseRec *outP);
// The whole message (uid first) into bufP, which holds
// sgmExeTMPhaseSize(n, m) bytes; its length.
uint32_t sgmExeTMPhaseSize(uint32_t n, uint32_t m);
uint32_t encodeExeTMPhase(char *bufP, const DiskUID &uid, int32_t phase, uint32_t n, const NodeAddr *nodesP, uint32_t m,
                          const NodeAddr *serversP);
NodeAddr sgmPhaseNode(const SgmExeTMPhaseRec &r, uint32_t i, const NodeChar *ncP);
NodeAddr sgmPhaseServer(const SgmExeTMPhaseRec &r, uint32_t i, const NodeChar *ncP);

// Types 19 and 31: a length and that many bytes (type 31: at least one).
struct SgmBytesRec
{
  const char *bytesP = nullptr;
  uint32_t len = 0;
};
[[nodiscard]] Errno decodeLengthBytes(const char *recP, uint32_t len, bool swap, bool nonEmpty, SgmBytesRec *outP);

// Types 21 and 22: a snapshot id and flags.
struct SgmQuiesceRec
{
  int32_t snapId = 0;
  uint32_t flags = 0;
};
[[nodiscard]] Errno decodeQuiesceOps(const char *recP, uint32_t len, bool swap, SgmQuiesceRec *outP);

// Types 23 and 30: one word.
[[nodiscard]] Errno decodeWord(const char *recP, uint32_t len, bool swap, uint32_t *outP);

// Type 28 (whole data): the command tool's process id and call-back
// address, the display flag (0 or 1) and the file system's name.
struct SgmDispStatusRec
{
  int32_t toolPid = 0;
  struct sockaddr_in toolAddr = {};
  uint32_t flag = 0;
  const char *nameP = nullptr;
};
// Its fixed part on the wire (the sender's order, the address in network
// order); the name with its NUL follows.
struct SgmDispStatusHead
{
  int32_t toolPid;
  struct sockaddr_in toolAddr;
  uint32_t flag;
};
static_assert(sizeof(SgmDispStatusHead) == 24 && offsetof(SgmDispStatusHead, toolAddr) == 4 &&
              offsetof(SgmDispStatusHead, flag) == 20);
[[nodiscard]] Errno decodeDispStatus(const char *dataP, uint32_t len, bool swap, SgmDispStatusRec *outP);
uint32_t sgmDispStatusSize(const char *name);
uint32_t encodeDispStatus(char *bufP, int32_t toolPid, const struct sockaddr_in &addr, uint32_t flag, const char *name);

// Type 32 (whole data): the uid, operation flags and the 16-byte entries.
struct SgmFsetOpsRec
{
  DiskUID uid = {};
  uint32_t flags = 0;
  uint32_t nEntries = 0;
  const char *entriesP = nullptr;
};
[[nodiscard]] Errno decodeFsetOps(const char *dataP, uint32_t len, bool swap, SgmFsetOpsRec *outP);

// Types 27, 34 and 35 (whole data): a non-empty name and its NUL, which
// lies inside the data (type 34's trailing word is not read).
[[nodiscard]] Errno decodeNameRecord(const char *dataP, uint32_t len, const char **nameP);

#endif

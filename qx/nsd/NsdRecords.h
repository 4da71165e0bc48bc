// The records of the NSD message service (service 16) and of the NSD
// definitions that travel to other clusters.  Each record is defined once
// here with its exact layout; integers travel in the sender's byte order.
// A record's converter `cnvmsg` checks that the data is there and holds
// the record (E_INVAL otherwise: nothing beyond the received length is
// read), copies it out and byte-reverses its integers when the peer's
// order differs from this node's.  NsdIds and IP addresses are byte
// strings and are never reversed.  Node addresses from another cluster
// get the receiver's cluster index afterwards (nsdFixClusterIdx), by the
// code that uses them.
//
//   rpc_nsdMsgRdwr           0 nsdId  8 u64 sector  16 u32 nBytes
//                           20 i32 diskNum  24 i32 bufType  28 i32 tag32
//                           32 i64 tag64                          (40)
//   rpc_nsdMsgIOVerify       0 nsdId  8 i64 sector  16 i32 nBytes (20)
//   rpc_nsdMsgStartServer    0 nsdId  8 NodeAddr serverNode       (12)
//   rpc_nsdMsgUnfenceServer  0 nsdId  8 NodeAddr primary          (12)
//   rpc_nsdMsgFence          0 i32 n  4 n nsdIds  4+8n i32 m
//                           8+8n m NodeAddrs                  (8 and up)
//   rpc_nsdReplyGetInfo      0 i64 totalSectors  8 i64 startPhysicalSector
//                           16 i32 sectorSize  20 4 bytes padding   (24)
//   rpc_nsdReplyQueryServer  0 NodeAddr activeServer              (4)
//   rpc_nsdReplyFence        0 i32 n  4 n Errnos              (4 and up)
//   rpc_nsdRpcInfo           0 i32 recordLen  4 i32 nsdNameLen
//                            8 i32 serverListLen                  (12)
//   rpc_server               0 i32 entryLen (8)  4 CommAddr       (8)
// The getInfo, stopServer and queryServer requests are the nsdId alone.
#ifndef QX_NSD_NSDRECORDS_H
#define QX_NSD_NSDRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/nsd/NsdId.h"

struct NodeChar;

// The getInfo, stopServer and queryServer requests: the NsdId alone.
const int NSD_ID_LEN = static_cast<int>(sizeof(NsdId));
// The NsdId of such a request: false when the data is shorter.
bool nsdTakeId(const char *msgDataP, int msgLen, NsdId *idP);

// Read and write requests.
struct rpc_nsdMsgRdwr
{
  NsdId nsdId;
  uint64_t sector = 0;  // in units of the NSD's sector size
  uint32_t nBytes = 0;  // a whole number of the served device's sectors
  int32_t diskNum = 0;
  int32_t bufType = 0;  // 6 "data" when the client passes no buffer
  int32_t tag32 = -1;
  int64_t tag64 = 0;

  static const int MinLen = 40;
  [[nodiscard]] static Errno cnvmsg(const char *msgDataP, int msgLen, const NodeChar *ncP, rpc_nsdMsgRdwr *outP);
  // Whether the server can queue it: a length of whole 512-byte units up
  // to `maxBytes`, a sector that fits the disk layer's signed numbers and
  // a buffer type the disk scheduler counts (the request carries it to
  // the disk as it came).  One that fails is answered 22 and never
  // queued, so none can stay at the queue's head.
  bool servable(uint32_t maxBytes) const;
};
static_assert(sizeof(rpc_nsdMsgRdwr) == rpc_nsdMsgRdwr::MinLen);
static_assert(offsetof(rpc_nsdMsgRdwr, sector) == 8 && offsetof(rpc_nsdMsgRdwr, nBytes) == 16);
static_assert(offsetof(rpc_nsdMsgRdwr, diskNum) == 20 && offsetof(rpc_nsdMsgRdwr, bufType) == 24);
static_assert(offsetof(rpc_nsdMsgRdwr, tag32) == 28 && offsetof(rpc_nsdMsgRdwr, tag64) == 32);

// The check of a failing sector range through the other server; 4-byte
// packing keeps the 8-byte sector at offset 8 without a tail pad.
#pragma pack(push, 4)
struct rpc_nsdMsgIOVerify
{
  NsdId nsdId;
  int64_t sector = 0;
  int32_t nBytes = 0;  // the failed request's sectors times the sector size

  static const int MinLen = 20;
  [[nodiscard]] static Errno cnvmsg(const char *msgDataP, int msgLen, const NodeChar *ncP, rpc_nsdMsgIOVerify *outP);
};
#pragma pack(pop)
static_assert(sizeof(rpc_nsdMsgIOVerify) == rpc_nsdMsgIOVerify::MinLen);
static_assert(offsetof(rpc_nsdMsgIOVerify, sector) == 8 && offsetof(rpc_nsdMsgIOVerify, nBytes) == 16);

// Make serverNode the NSD's active server (every sender names the
// destination itself).
struct rpc_nsdMsgStartServer
{
  NsdId nsdId;
  NodeAddr serverNode;

  static const int MinLen = 12;
  [[nodiscard]] static Errno cnvmsg(const char *msgDataP, int msgLen, const NodeChar *ncP,
                                    rpc_nsdMsgStartServer *outP);
};
static_assert(sizeof(rpc_nsdMsgStartServer) == rpc_nsdMsgStartServer::MinLen);
static_assert(offsetof(rpc_nsdMsgStartServer, serverNode) == 8);

// A primary server that opened the NSD, to its backup.
struct rpc_nsdMsgUnfenceServer
{
  NsdId nsdId;
  NodeAddr primary;

  static const int MinLen = 12;
  [[nodiscard]] static Errno cnvmsg(const char *msgDataP, int msgLen, const NodeChar *ncP,
                                    rpc_nsdMsgUnfenceServer *outP);
};
static_assert(sizeof(rpc_nsdMsgUnfenceServer) == rpc_nsdMsgUnfenceServer::MinLen);
static_assert(offsetof(rpc_nsdMsgUnfenceServer, primary) == 8);

// An NSD's geometry as the getInfo reply carries it.
struct NsdDiskInfo
{
  int64_t totalSectors = 0;
  int64_t startPhysicalSector = 0;
  int32_t sectorSize = 0;
  uint32_t padding = 0;  // written as 0, never read
};
static_assert(sizeof(NsdDiskInfo) == 24);
static_assert(offsetof(NsdDiskInfo, startPhysicalSector) == 8 && offsetof(NsdDiskInfo, sectorSize) == 16);
// Reverses the three integers (the padding stays).
void cnvNsdDiskInfo(NsdDiskInfo *infoP);

struct rpc_nsdReplyGetInfo
{
  NsdDiskInfo info;

  static const int MinLen = 24;
  [[nodiscard]] static Errno cnvmsg(const char *msgDataP, int msgLen, const NodeChar *ncP, rpc_nsdReplyGetInfo *outP);
};
static_assert(sizeof(rpc_nsdReplyGetInfo) == rpc_nsdReplyGetInfo::MinLen);

struct rpc_nsdReplyQueryServer
{
  NodeAddr activeServer;  // -1 when none is known

  static const int MinLen = 4;
  [[nodiscard]] static Errno cnvmsg(const char *msgDataP, int msgLen, const NodeChar *ncP,
                                    rpc_nsdReplyQueryServer *outP);
};
static_assert(sizeof(rpc_nsdReplyQueryServer) == rpc_nsdReplyQueryServer::MinLen);

// The fence request, read in place through checked accessors.  An
// all-zero NsdId marks an entry already settled.
class rpc_nsdMsgFence
{
 public:
  rpc_nsdMsgFence(const char *dataP, int len) : msgDataP(dataP), msgLen(len) {}
  static const int MinLen = 8;
  // E_INVAL unless the data holds the record: both counts at least 0 and
  // their entries inside the message.  Accessors need it to have passed.
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  int32_t nNsdIds() const { return nIds; }
  NsdId nsdId(int i) const;
  int32_t nUnFenceNodes() const { return nNodes; }
  NodeAddr unFenceNode(int i) const;
  // The record for ids and unfence nodes, in this node's order.
  static void build(const std::vector<NsdId> &ids, const std::vector<NodeAddr> &unfence, std::vector<char> *outP);

 private:
  const char *msgDataP;
  int msgLen;
  bool swap = false;
  int32_t nIds = 0;
  int32_t nNodes = 0;
};

// The fence reply: one Errno per NsdId of the request, in its order.
class rpc_nsdReplyFence
{
 public:
  rpc_nsdReplyFence(const char *dataP, int len) : msgDataP(dataP), msgLen(len) {}
  static const int MinLen = 4;
  // E_INVAL unless the count is at least 0 and its Errnos are inside.
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  int32_t nerrnos() const { return n; }
  Errno errnoAt(int i) const;
  static void build(const std::vector<Errno> &errs, std::vector<char> *outP);

 private:
  const char *msgDataP;
  int msgLen;
  bool swap = false;
  int32_t n = 0;
};

// The head of one NSD definition for another cluster (NsdPackedRecord.h):
// its server entries and text follow.
struct rpc_nsdRpcInfo
{
  int32_t recordLen = 0;
  int32_t nsdNameLen = 0;  // the text's length without its NUL
  int32_t serverListLen = 0;

  static const int MinLen = 12;
  [[nodiscard]] static Errno cnvmsg(const char *msgDataP, int msgLen, bool otherByteOrder, rpc_nsdRpcInfo *outP);
};
static_assert(sizeof(rpc_nsdRpcInfo) == rpc_nsdRpcInfo::MinLen);
static_assert(offsetof(rpc_nsdRpcInfo, nsdNameLen) == 4 && offsetof(rpc_nsdRpcInfo, serverListLen) == 8);

// One server entry of a definition.
struct rpc_server
{
  int32_t entryLen = 8;
  uint32_t commAddr = 0;  // IP address, network order; all ones: unknown

  static const int MinLen = 8;
  [[nodiscard]] static Errno cnvmsg(const char *msgDataP, int msgLen, bool otherByteOrder, rpc_server *outP);
};
static_assert(sizeof(rpc_server) == rpc_server::MinLen && offsetof(rpc_server, commAddr) == 4);

// The receiver's number for the peer's cluster in the top byte of an
// address from that peer; reserved values (0xFF800000 and above) stay.
NodeAddr nsdFixClusterIdx(NodeAddr a, const NodeChar *ncP);

#endif

// The records of the parallel check's message service (service 3): the
// manager starts a client for one pass (PFSCK_START), a client asks for
// steps and reports each finished one (PFSCK_GETSTEP), both exchange a
// step's results and the leave to send them (PFSCK_WORKINFO), and the
// manager tells the clients to give up (PFSCK_STOP).
//
// Integers travel in the sender's byte order; a record from a peer of the
// other order is converted in place, field by field.  The file system's
// DiskUID (sgID) and the exported data behind a header are never
// converted here (the importers of the data convert their own).
//
// Nothing a peer sends is trusted: each view's cnvmsg checks that the
// record is whole before it converts it, and the checks after it hold
// every number to what the record can mean (a phase of a pass, offsets
// and lengths inside the data received, an inode range that is one).  A
// refused record is 22.
#ifndef QX_PFSCK_PFSCKMSG_H
#define QX_PFSCK_PFSCKMSG_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

struct NodeChar;

// Service 3, version 1, and its four message types.
const int PfsckService = 3;
const int PfsckVersion = 1;
const uint32_t PfsckServiceWord = (static_cast<uint32_t>(PfsckService) << 16) | PfsckVersion;
enum PfsckMsgType
{
  PFSCK_START = 0,
  PFSCK_GETSTEP = 1,
  PFSCK_WORKINFO = 2,
  PFSCK_STOP = 3,
  PfsckNMsgTypes = 4,
};

// The passes whose scans are spread over nodes.
const int32_t PfsckPhaseBlocks = 2;
const int32_t PfsckPhaseFrags = 4;

// PFSCK_START, behind the file system's name and its NUL; dupFragLength
// bytes of exported fragment list follow (phase 4 only).
struct pfsckStartMsg
{
  int32_t phase;
  int32_t mgrNode;  // NodeAddr of the manager
  int32_t poolId;
  int32_t lowRegion;
  int32_t highRegion;
  uint32_t fsckFlags;
  int32_t nThreads;
  int32_t nInodesPerStep;
  int32_t dupFragLength;
};
static_assert(sizeof(pfsckStartMsg) == 36);
static_assert(offsetof(pfsckStartMsg, phase) == 0 && offsetof(pfsckStartMsg, mgrNode) == 4 &&
              offsetof(pfsckStartMsg, poolId) == 8 && offsetof(pfsckStartMsg, lowRegion) == 12 &&
              offsetof(pfsckStartMsg, highRegion) == 16 && offsetof(pfsckStartMsg, fsckFlags) == 20 &&
              offsetof(pfsckStartMsg, nThreads) == 24 && offsetof(pfsckStartMsg, nInodesPerStep) == 28 &&
              offsetof(pfsckStartMsg, dupFragLength) == 32);

// PFSCK_GETSTEP, request and reply.  Request: err is the sender's last
// step's (or its start-up's), step the one just finished (-1 none) with
// its inodes.  Reply: err 0, step the one given (-1 none).
struct __attribute__((packed)) pfsckStepMsg
{
  DiskUID sgID;
  int32_t phase;
  int32_t err;
  int32_t poolId;
  int32_t lowRegion;
  int32_t highRegion;
  int32_t step;
  int64_t startInode;
  int64_t endInode;
};
static_assert(sizeof(pfsckStepMsg) == 48);
static_assert(offsetof(pfsckStepMsg, sgID) == 0 && offsetof(pfsckStepMsg, phase) == 8 &&
              offsetof(pfsckStepMsg, err) == 12 && offsetof(pfsckStepMsg, poolId) == 16 &&
              offsetof(pfsckStepMsg, lowRegion) == 20 && offsetof(pfsckStepMsg, highRegion) == 24 &&
              offsetof(pfsckStepMsg, step) == 28 && offsetof(pfsckStepMsg, startInode) == 32 &&
              offsetof(pfsckStepMsg, endInode) == 40);

// PFSCK_WORKINFO's kinds.
enum PfsckWorkInfoType
{
  PfsckAskToSend = 1,
  PfsckGoAhead = 2,
  PfsckWait = 3,
  PfsckPart = 4,
  PfsckLastPart = 5,
};

// PFSCK_WORKINFO's header; the exported results follow, every offset
// counting from the first byte after the header.  A length of 0: the
// item is absent.
struct __attribute__((packed)) pfsckWorkInfoMsg
{
  DiskUID sgID;
  int32_t msgType;
  int32_t phase;
  int32_t step;
  int32_t repStatsLength;
  int32_t repStatsOffset;
  int32_t dupFragLength;
  int32_t dupFragOffset;
  int32_t problemListLength;
  int32_t problemListOffset;
  int32_t statsLength;
  int32_t statsOffset;
  int32_t poolId;
  int64_t inodeMapStartInode;
  int64_t inodeMapEndInode;
  int32_t inodeMapLength;
  int32_t inodeMapOffset;
  int32_t subblockStartRegion;
  int32_t subblockEndRegion;
  int32_t subblockMapLength;
  int32_t subblockMapOffset;

  void dump(int client) const;
};
static_assert(sizeof(pfsckWorkInfoMsg) == 96);
static_assert(offsetof(pfsckWorkInfoMsg, sgID) == 0 && offsetof(pfsckWorkInfoMsg, msgType) == 8 &&
              offsetof(pfsckWorkInfoMsg, phase) == 12 && offsetof(pfsckWorkInfoMsg, step) == 16 &&
              offsetof(pfsckWorkInfoMsg, repStatsLength) == 20 && offsetof(pfsckWorkInfoMsg, repStatsOffset) == 24 &&
              offsetof(pfsckWorkInfoMsg, dupFragLength) == 28 && offsetof(pfsckWorkInfoMsg, dupFragOffset) == 32 &&
              offsetof(pfsckWorkInfoMsg, problemListLength) == 36 &&
              offsetof(pfsckWorkInfoMsg, problemListOffset) == 40 && offsetof(pfsckWorkInfoMsg, statsLength) == 44 &&
              offsetof(pfsckWorkInfoMsg, statsOffset) == 48 && offsetof(pfsckWorkInfoMsg, poolId) == 52 &&
              offsetof(pfsckWorkInfoMsg, inodeMapStartInode) == 56 &&
              offsetof(pfsckWorkInfoMsg, inodeMapEndInode) == 64 && offsetof(pfsckWorkInfoMsg, inodeMapLength) == 72 &&
              offsetof(pfsckWorkInfoMsg, inodeMapOffset) == 76 &&
              offsetof(pfsckWorkInfoMsg, subblockStartRegion) == 80 &&
              offsetof(pfsckWorkInfoMsg, subblockEndRegion) == 84 &&
              offsetof(pfsckWorkInfoMsg, subblockMapLength) == 88 && offsetof(pfsckWorkInfoMsg, subblockMapOffset) == 92);

// PFSCK_STOP: the file system's DiskUID alone.
const size_t PfsckStopMsgLen = sizeof(DiskUID);

// ---- Converters, each of a record received in the other byte order.
int32_t cnvCheckPhase(int32_t phase);
void cnvpfsckStartMsg(pfsckStartMsg *mP);
void cnvpfsckStepMsg(pfsckStepMsg *mP);
void cnvpfsckWorkInfoMsg(pfsckWorkInfoMsg *mP);
// mgrNode in this node's numbering of the sender's cluster.
void setcipfsckStartMsg(pfsckStartMsg *mP, const NodeChar *ncP);
// Step records carry no address that a cluster changes.
inline void remappfsckStepMsg(pfsckStepMsg *) {}

// ---- Views over a message as received.

// PFSCK_START: the name (a NUL inside the data), the record behind it,
// converted and its manager remapped, and the export after the record,
// exactly dupFragLength bytes of it.  The record must name a pass (phase
// 2, or 4 with its export), at least one thread and one inode a step, and
// a region range.  The view keeps pointers into the data.
class rpc_PFSCK_START2
{
 public:
  rpc_PFSCK_START2(char *dataP, size_t len) : msgDataP(dataP), msgLen(len) {}
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  const char *name() const { return msgDataP; }
  // The record and the export behind it: valid after a successful cnvmsg.
  char *recordP() const { return recP; }
  const pfsckStartMsg &record() const { return rec; }
  const char *exportP() const { return recP + sizeof(pfsckStartMsg); }
  // Bytes from the record on (the record and its export).
  size_t rest() const { return restLen; }

 private:
  char *msgDataP;
  size_t msgLen;
  char *recP = nullptr;
  size_t restLen = 0;
  pfsckStartMsg rec{};
};

// PFSCK_GETSTEP's request and reply: one whole record, converted.  The
// step is -1 or a step number; a request's inodes are -1 with step -1, a
// range otherwise; a reply's step names a range.
class rpc_PFSCK_GETSTEP
{
 public:
  rpc_PFSCK_GETSTEP(char *dataP, size_t len) : msgDataP(dataP), msgLen(len) {}
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  pfsckStepMsg *recordP() const { return reinterpret_cast<pfsckStepMsg *>(msgDataP); }

 protected:
  char *msgDataP;
  size_t msgLen;
};
class rpc_PFSCK_GETSTEP_REPLY : public rpc_PFSCK_GETSTEP
{
 public:
  using rpc_PFSCK_GETSTEP::rpc_PFSCK_GETSTEP;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  // After cnvmsg: 22 unless the reply is for the client's scan (phase,
  // pool and regions) and a step given names inodes of the file system
  // (below nInodes).
  [[nodiscard]] Errno forScan(int32_t phase, int32_t poolId, int32_t lowRegion, int32_t highRegion,
                              int64_t nInodes) const;
};

// PFSCK_WORKINFO: the header converted, then held to the data behind it:
// a kind of 1 to 5; every present item inside the data; map parts whose
// ranges are ranges.  The reply is the header alone (only msgType set).
class rpc_PFSCK_WORKINFO
{
 public:
  rpc_PFSCK_WORKINFO(char *dataP, size_t len) : msgDataP(dataP), msgLen(len) {}
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  pfsckWorkInfoMsg *recordP() const { return reinterpret_cast<pfsckWorkInfoMsg *>(msgDataP); }
  // The bytes behind the header.
  char *dataP() const { return msgDataP + sizeof(pfsckWorkInfoMsg); }
  size_t dataLen() const { return msgLen - sizeof(pfsckWorkInfoMsg); }

 protected:
  char *msgDataP;
  size_t msgLen;
};
class rpc_PFSCK_WORKINFO_REPLY : public rpc_PFSCK_WORKINFO
{
 public:
  using rpc_PFSCK_WORKINFO::rpc_PFSCK_WORKINFO;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
};

// Whether item (length, offset) of a work-info message lies inside the
// dataLen bytes behind its header (a length of 0 is an absent item).
bool pfsckItemFits(int32_t length, int32_t offset, size_t dataLen);

#endif

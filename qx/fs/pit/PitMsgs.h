// The records of the parallel inode traversal's message service (service
// 9): the master starts the workers (PIT_Start) and stops them
// (PIT_Stop), workers ask for work and hand back completed ranges in the
// same request (PIT_GetInodes), and workers send the addresses of
// unreadable (or searched) blocks (PIT_ReportIOError).
//
// Records travel in the sender's byte order; the receiver converts a
// record from a peer of the other order field by field, and puts every
// node address in its own numbering of the sender's cluster.  Each view's
// cnvmsg checks that the message holds the whole record before it reads
// it, and the numbers it can check alone (counts, ranges): a refused
// message is 22 and changes nothing.
//
//   PIT_Start      PitStartRec | Int32 n | n pool ids | Int32 m | m pool ids
//                  | name NUL | PitWorkerPacket (with 0x800 only)
//   PIT_GetInodes  PitWorkRequest, answered by PitWorkReply
//   PIT_ReportIOError PitIOErrorHdr, then per inode PitIOErrorInode and
//                  its PitIOErrorBlock records
//   PIT_Stop       PitStopRec
#ifndef QX_FS_PIT_PITMSGS_H
#define QX_FS_PIT_PITMSGS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/FileIdSearch.h"
#include "qx/fs/pit/PitWorkItem.h"

class ErrorDetails;
struct NodeChar;

// Service 9, version 1, and its four message types.
const int PitService = 9;
const int PitVersion = 1;
const int PitServiceWord = (PitService << 16) | PitVersion;
enum PitMsgType
{
  PIT_Start = 0,
  PIT_GetInodes = 1,
  PIT_ReportIOError = 2,
  PIT_Stop = 3,
  PitNMsgTypes = 4,
};

// ---- PIT_Start
struct PitStartRec
{
  HiResTime time;           // when the master started the traversal
  int32_t pitWhat;          // PitForWhat
  int32_t userWhat;         // the caller's flags
  int32_t priority;
  int32_t maxNodesWorking;  // chosen nodes plus the master
  uint32_t filesetId;       // -1: none
  int32_t pad;
};
static_assert(sizeof(PitStartRec) == 32);
static_assert(offsetof(PitStartRec, time) == 0 && offsetof(PitStartRec, pitWhat) == 8 &&
              offsetof(PitStartRec, userWhat) == 12 && offsetof(PitStartRec, priority) == 16 &&
              offsetof(PitStartRec, maxNodesWorking) == 20 && offsetof(PitStartRec, filesetId) == 24 &&
              offsetof(PitStartRec, pad) == 28);
// The record, both pool counts and a name of one character with its NUL.
const size_t PitStartMinLen = sizeof(PitStartRec) + 4 + 4 + 1;
static_assert(PitStartMinLen == 41);
// The most nodes a traversal names (and replies it has room for).
const int PitMaxNodesWorking = 4096;

// ---- PIT_GetInodes
// A PitWorkItem on the wire; the empty item has every field -1.
struct PitWorkStruct
{
  int64_t startInode;
  int64_t endInode;
  int64_t startBlock;
  int64_t endBlock;
  int32_t snapId;
  int32_t node;  // NodeAddr
};
static_assert(sizeof(PitWorkStruct) == 40);
static_assert(offsetof(PitWorkStruct, startInode) == 0 && offsetof(PitWorkStruct, endInode) == 8 &&
              offsetof(PitWorkStruct, startBlock) == 16 && offsetof(PitWorkStruct, endBlock) == 24 &&
              offsetof(PitWorkStruct, snapId) == 32 && offsetof(PitWorkStruct, node) == 36);

// The counters of an ErrorDetails, in its order: avail, brok, repg, reps,
// bal, other, ok, total, err.
const int PitErrorWords = 9;

struct PitWorkRequest
{
  DiskUID sgUid;
  int32_t units;  // the requester's maxWorkThreads
  int32_t pad;
  PitWorkStruct returned;
  PitWorkStruct completed;
  int32_t error;  // the requester's traversal error
  int32_t errorDetails[PitErrorWords];
};
static_assert(sizeof(PitWorkRequest) == 136);
static_assert(offsetof(PitWorkRequest, sgUid) == 0 && offsetof(PitWorkRequest, units) == 8 &&
              offsetof(PitWorkRequest, pad) == 12 && offsetof(PitWorkRequest, returned) == 16 &&
              offsetof(PitWorkRequest, completed) == 56 && offsetof(PitWorkRequest, error) == 96 &&
              offsetof(PitWorkRequest, errorDetails) == 100);

struct PitWorkReply
{
  PitWorkStruct item;  // the assigned item, or the empty item
};
static_assert(sizeof(PitWorkReply) == 40);

// ---- PIT_ReportIOError (packed: the inode records follow a 12-byte
// header)
struct __attribute__((packed)) PitIOErrorHdr
{
  DiskUID sgUid;
  int32_t nInodes;
};
static_assert(sizeof(PitIOErrorHdr) == 12);
static_assert(offsetof(PitIOErrorHdr, sgUid) == 0 && offsetof(PitIOErrorHdr, nInodes) == 8);
struct __attribute__((packed)) PitIOErrorInode
{
  int64_t inodeNum;
  int32_t snapId;
  int32_t nBlocks;   // block records that follow
  int32_t fileType;  // set by the file-id search only
  int32_t pad;
};
static_assert(sizeof(PitIOErrorInode) == 24);
static_assert(offsetof(PitIOErrorInode, inodeNum) == 0 && offsetof(PitIOErrorInode, snapId) == 8 &&
              offsetof(PitIOErrorInode, nBlocks) == 12 && offsetof(PitIOErrorInode, fileType) == 16 &&
              offsetof(PitIOErrorInode, pad) == 20);
struct __attribute__((packed)) PitIOErrorBlock
{
  int64_t block;      // block number in the file
  char repAddr[32];   // the replicated disk address as stored
};
static_assert(sizeof(PitIOErrorBlock) == 40);
static_assert(offsetof(PitIOErrorBlock, block) == 0 && offsetof(PitIOErrorBlock, repAddr) == 8);

// ---- PIT_Stop
struct PitStopRec
{
  DiskUID sgUid;
  HiResTime time;  // the traversal's start time
  int32_t error;   // the abort's error
  int32_t pad;
};
static_assert(sizeof(PitStopRec) == 24);
static_assert(offsetof(PitStopRec, sgUid) == 0 && offsetof(PitStopRec, time) == 8 &&
              offsetof(PitStopRec, error) == 16 && offsetof(PitStopRec, pad) == 20);

// ---- Conversions between items and their wire form
PitWorkStruct pitToWire(const PitWorkItem &item);
// 22 unless the wire item is the empty item (every field -1) or a range
// the traversal can hold: 0 <= start < end <= inodeLimit, with both block
// fields -1 or 0 <= startBlock < endBlock, and a snapshot id of 0 or more.
[[nodiscard]] Errno pitFromWire(const PitWorkStruct &w, int64_t inodeLimit, PitWorkItem *itemP);
// Every field in the other byte order.
void cnvPitWorkStruct(PitWorkStruct *wP);
// The node in this node's numbering of the sender's cluster.
void setciPitWorkStruct(PitWorkStruct *wP, const NodeChar *ncP);
void pitErrorsToWire(const ErrorDetails &d, int32_t *words);
void pitErrorsFromWire(const int32_t *words, ErrorDetails *dP);

// ---- Views over a message as received

// PIT_Start: the record and the counts converted; at most 8 pools in
// each list, both arrays inside the message, then a name with its NUL,
// and, with 0x800, a worker packet behind the name (rpc_workerPacket).
// The view keeps pointers into the data.
class rpc_PitStart
{
 public:
  rpc_PitStart(char *dataP, size_t len) : msgDataP(dataP), msgLen(len) {}
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  const PitStartRec &record() const { return rec; }
  int nRepairPools() const { return nPools[0]; }
  int nDeletePools() const { return nPools[1]; }
  SGPoolId repairPool(int i) const { return pools[0][i]; }
  SGPoolId deletePool(int i) const { return pools[1][i]; }
  // Both lists built; 12 without memory.
  [[nodiscard]] Errno buildPoolLists(SGPoolIdList *repairP, SGPoolIdList *deleteP) const;
  const char *name() const { return nameP; }
  // The bytes behind the name (the worker packet) and their count.
  char *restP() const { return afterNameP; }
  size_t restLen() const { return afterNameLen; }

 private:
  char *msgDataP;
  size_t msgLen;
  PitStartRec rec{};
  int32_t nPools[2] = {0, 0};
  SGPoolId pools[2][SGPoolIdList::MaxPools] = {};
  const char *nameP = nullptr;
  char *afterNameP = nullptr;
  size_t afterNameLen = 0;
};

// A worker packet (in an aligned copy of the bytes behind the start's
// name): at most 256 entries, all inside the data, converted.
class rpc_workerPacket
{
 public:
  rpc_workerPacket(char *dataP, size_t len) : msgDataP(dataP), msgLen(len) {}
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  const PitWorkerPacket *packetP() const { return reinterpret_cast<const PitWorkerPacket *>(msgDataP); }

 private:
  char *msgDataP;
  size_t msgLen;
};

// PIT_GetInodes's request: the whole record converted, both items'
// nodes remapped.
class rpc_PitWorkRequest_rpc
{
 public:
  rpc_PitWorkRequest_rpc(char *dataP, size_t len) : msgDataP(dataP), msgLen(len) {}
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  // Valid after a successful cnvmsg (an aligned copy).
  const PitWorkRequest &record() const { return rec; }

 private:
  char *msgDataP;
  size_t msgLen;
  PitWorkRequest rec{};
};

// PIT_GetInodes's reply: the item converted and remapped.
class rpc_PitWorkReply
{
 public:
  rpc_PitWorkReply(char *dataP, size_t len) : msgDataP(dataP), msgLen(len) {}
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  const PitWorkReply &record() const { return rec; }

 private:
  char *msgDataP;
  size_t msgLen;
  PitWorkReply rec{};
};

// PIT_Stop: the record converted.
class rpc_PitStop
{
 public:
  rpc_PitStop(char *dataP, size_t len) : msgDataP(dataP), msgLen(len) {}
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  const PitStopRec &record() const { return rec; }

 private:
  char *msgDataP;
  size_t msgLen;
  PitStopRec rec{};
};

#endif

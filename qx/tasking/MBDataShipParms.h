// The records of the kernel module's data-shipping requests: a run's
// start hint (91), stop hint (92) and the abort of a start (93, no reply),
// the shipped transfer of one piece (47) with its transfer record, and
// the prefetch of a block at another agent (46).
// One definition for the module, which fills them, and the daemon, which
// reads them and writes its answers; pointers are 4-byte kernel-form
// words, every word in the machine's byte order.
// Built into the module as well: nothing here may need the C library.
#ifndef QX_TASKING_MBDATASHIPPARMS_H
#define QX_TASKING_MBDATASHIPPARMS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/DataShipXferRecords.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/MailboxState.h"

class OpenFile;

const uint32_t MBDataShipStartHint = 91;
const uint32_t MBDataShipStopHint = 92;
const uint32_t MBDataShipAbort = 93;
const uint32_t MBDataShipXfer = 47;
const uint32_t MBDataShipPrefetch = 46;

// The open flag of a run whose writes append.
const int32_t DS_APPEND_FLAG = 0x400;

struct MBDataShipStartHintParms  // 91
{
  MailboxHeader hdr;
  KPtr<OpenFile> ofP;
  int32_t openFlags;        // of the issuing instance
  int32_t nInstances;       // instances that take part
  int32_t dsPartitionSize;  // of an explicit mapping (0 when none)
  int32_t nDSAgentSlots;    // of an explicit mapping (0 when none)
  KPtr<int32_t> agentNodesP;  // nDSAgentSlots node numbers of this cluster
  int32_t rc;
  DiskUID dataShipID;  // of the run joined
};
static_assert(sizeof(MBDataShipStartHintParms) == 80);
static_assert(offsetof(MBDataShipStartHintParms, ofP) == 44);
static_assert(offsetof(MBDataShipStartHintParms, openFlags) == 48);
static_assert(offsetof(MBDataShipStartHintParms, nInstances) == 52);
static_assert(offsetof(MBDataShipStartHintParms, dsPartitionSize) == 56);
static_assert(offsetof(MBDataShipStartHintParms, nDSAgentSlots) == 60);
static_assert(offsetof(MBDataShipStartHintParms, agentNodesP) == 64);
static_assert(offsetof(MBDataShipStartHintParms, rc) == 68);
static_assert(offsetof(MBDataShipStartHintParms, dataShipID) == 72);

struct MBDataShipStopHintParms  // 92
{
  MailboxHeader hdr;
  KPtr<OpenFile> ofP;
  DiskUID dataShipID;
  NodeAddr dsMNodeAddr;  // the node holding the run's bookkeeping
  int32_t rc;
};
static_assert(sizeof(MBDataShipStopHintParms) == 64);
static_assert(offsetof(MBDataShipStopHintParms, ofP) == 44);
static_assert(offsetof(MBDataShipStopHintParms, dataShipID) == 48);
static_assert(offsetof(MBDataShipStopHintParms, dsMNodeAddr) == 56);
static_assert(offsetof(MBDataShipStopHintParms, rc) == 60);

struct MBDataShipAbortParms  // 93, freed without reply
{
  MailboxHeader hdr;
  KPtr<OpenFile> ofP;
  DiskUID dataShipID;
  int32_t rsvd;
};
static_assert(sizeof(MBDataShipAbortParms) == 60);
static_assert(offsetof(MBDataShipAbortParms, ofP) == 44);
static_assert(offsetof(MBDataShipAbortParms, dataShipID) == 48);

class StripeGroup;
struct dsXferRecord;

// A shipped piece (47): the module names the file system, the agent and
// the transfer record; the daemon answers with the result and a byte copy
// of the agent's reply header in this machine's order (read it with
// replyHeader: the record is only 4-byte aligned).
struct MBDataShipXferParms
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  NodeAddr agent;
  KPtr<dsXferRecord> xferP;
  int32_t rc;
  uint8_t reply[sizeof(dsRWReplyHeader)];

  dsRWReplyHeader replyHeader() const
  {
    dsRWReplyHeader h;
    __builtin_memcpy(&h, reply, sizeof h);
    return h;
  }
  void setReplyHeader(const dsRWReplyHeader &h) { __builtin_memcpy(reply, &h, sizeof h); }
};
static_assert(sizeof(MBDataShipXferParms) == 84);
static_assert(offsetof(MBDataShipXferParms, sgP) == 44);
static_assert(offsetof(MBDataShipXferParms, agent) == 48);
static_assert(offsetof(MBDataShipXferParms, xferP) == 52);
static_assert(offsetof(MBDataShipXferParms, rc) == 56);
static_assert(offsetof(MBDataShipXferParms, reply) == 60);

class OpenInstance;

// A block that a reader of a run will want next, for the agent of another
// node (46, the module's local transfer names it): the daemon sends that
// agent a prefetch request.  The words the daemon reads are those of the
// file and the run; the instance and buffer words only name the sender.
struct MBDataShipPrefetchParms
{
  MailboxHeader hdr;
  KPtr<OpenInstance> oiP;       // the reader's instance
  KPtr<OpenInstance> agentOiP;  // this node's agent instance (0 none)
  uint32_t bufferWord;          // the buffer descriptor's first word
  NodeAddr agent;               // the agent serving the block
  DiskUID fsId;
  // The 64-bit words lie 4-byte aligned: read and written by copy.
  uint8_t inodeNum[8];          // the file's first word, sign-extended
  int32_t genNum;
  int32_t snapId;
  uint32_t filesetId;
  int32_t rsvd;
  uint8_t dataShipID[8];        // the run
  uint8_t block[8];

  int64_t getInodeNum() const { return get64(inodeNum); }
  void setInodeNum(int64_t v) { __builtin_memcpy(inodeNum, &v, 8); }
  int64_t getBlock() const { return get64(block); }
  void setBlock(int64_t v) { __builtin_memcpy(block, &v, 8); }
  DiskUID getDataShipID() const
  {
    DiskUID u;
    __builtin_memcpy(&u, dataShipID, sizeof u);
    return u;
  }
  void setDataShipID(const DiskUID &u) { __builtin_memcpy(dataShipID, &u, sizeof u); }

 private:
  static int64_t get64(const uint8_t *p)
  {
    int64_t v;
    __builtin_memcpy(&v, p, 8);
    return v;
  }
};
static_assert(sizeof(MBDataShipPrefetchParms) == 108);
static_assert(offsetof(MBDataShipPrefetchParms, oiP) == 44);
static_assert(offsetof(MBDataShipPrefetchParms, agentOiP) == 48);
static_assert(offsetof(MBDataShipPrefetchParms, bufferWord) == 52);
static_assert(offsetof(MBDataShipPrefetchParms, agent) == 56);
static_assert(offsetof(MBDataShipPrefetchParms, fsId) == 60);
static_assert(offsetof(MBDataShipPrefetchParms, inodeNum) == 68);
static_assert(offsetof(MBDataShipPrefetchParms, genNum) == 76);
static_assert(offsetof(MBDataShipPrefetchParms, snapId) == 80);
static_assert(offsetof(MBDataShipPrefetchParms, filesetId) == 84);
static_assert(offsetof(MBDataShipPrefetchParms, rsvd) == 88);
static_assert(offsetof(MBDataShipPrefetchParms, dataShipID) == 92);
static_assert(offsetof(MBDataShipPrefetchParms, block) == 100);

// The transfer record of one shipped piece (the segment's ephemeral
// pool): the data byte count, then from byte 8 the request header that
// the daemon sends as it stands (this machine's order), then from byte
// 120 the data (a write's going out, a read's coming back).
struct dsXferRecord
{
  uint32_t rsvd;
  uint32_t dataLen;
  dsRWRequestHeader hdr;

  char *data() { return reinterpret_cast<char *>(this) + sizeof *this; }
};
static_assert(sizeof(dsXferRecord) == 120);
static_assert(offsetof(dsXferRecord, dataLen) == 4);
static_assert(offsetof(dsXferRecord, hdr) == 8);

#endif

// The records of the kernel module's data-shipping requests: a run's
// start hint (91), stop hint (92) and the abort of a start (93, no reply),
// and the shipped transfer of one piece (47) with its transfer record.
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
#include "qx/fs/DataShipXferRecords.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/MailboxState.h"

class OpenFile;

const uint32_t MBDataShipStartHint = 91;
const uint32_t MBDataShipStopHint = 92;
const uint32_t MBDataShipAbort = 93;
const uint32_t MBDataShipXfer = 47;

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

// What the data-shipping run's parts share besides the OpenFile members
// (DataShipRun.C): the participant table's helpers, the entry into
// shipping of one node, the close of an agent instance and the codes of
// the run.
#ifndef QX_FS_DATASHIPRUN_H
#define QX_FS_DATASHIPRUN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/fs/DataShipState.h"

class OpenFile;
class OpenInstance;
class StripeGroup;

const Errno E_DS_SEND_FAILED = 79;     // an abort or mode update could not be sent
const Errno E_DS_NOT_MOUNTED = 19;     // the file system is not mounted here
const Errno E_DS_SENDER_FAILED = 248;  // the sender failed after it sent
const Errno E_DS_AGENT_FAILED = 233;   // an agent of the run failed

// The participant entry of addr, or -1.
int dsFindParticipant(const DataShipMetaNodeState *mnP, NodeAddr addr);
// One more instance of addr (entered at the end with failCount when
// new): 22 when the table is full, nothing changed then.  nHintsRemaining
// goes down by one.
[[nodiscard]] Errno dsAddParticipant(DataShipMetaNodeState *mnP, NodeAddr addr, int32_t failCount);
// The explicit mapping's distinct agents (its n slots) as participants, in ascending
// order of address (failCount of each from failCountOf), the mapping's
// order untouched: 22 when they do not fit.
[[nodiscard]] Errno dsAddAgentParticipants(DataShipMetaNodeState *mnP, const NodeAddr *slotsP, uint32_t n,
                                           int32_t (*failCountOf)(void *arg, NodeAddr a), void *arg);

// Mode 3 on this node (object mutex held, released while the agent
// instance is made): the mapping copied, this node's agent instance
// made when a slot names it.
[[nodiscard]] Errno dsEnterShipping(OpenFile *ofP, const DataShipMapping *mapP);
// An agent instance handed out by a mode change closed and deleted; no
// lock held.
void dsCloseAgent(OpenInstance *agentP);

// The abort of a start of run id (the module's request 93): the run this
// node holds for the file ends with 4 while it still collects its hints,
// and nothing changes once its vote has begun.
void dsAbortStart(OpenFile *ofP, const DiskUID &id);

// After a node failed or the file system panicked (the remote-failure
// exception thread, the file system mounted here): every run of the file
// system settled from this node's view.  A run whose holder failed ends
// here (files back to mode 0, their instances stale, agents closed); on
// the holder a failed agent aborts its run with 233 and a failed node of
// clients only takes its instances off the count.
void dsNodeFailureOrPanic(StripeGroup *sgP);

#endif

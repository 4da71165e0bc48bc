// The online check's allocation message service (service 6,
// OnlineAllocMsgs.h), registered at daemon start before the check's
// services: a checking node starts and ends the reporting of the
// allocations other mounting nodes make in the regions it checks, and any
// node asks whether an inode is still being created elsewhere
// ("queryBeingCreated", the inode allocation map's query).
//
// On a reporting node the reporting lives in the stripe group's manager
// data: the routing table (allocMsgDestP, an AllocMsgDest), the queue of
// reports (allocMsgQueuesP, an AllocMsgQueue, only when another node
// checks) and the stop flag (allocMsgsNodeFailed: the checking node
// failed; nothing is queued or sent until the next tear-down).  The
// table, and the allocation set's watch begun from it, change under the
// manager data's client mutex, which a join holds while it installs the
// manager's table; start, end and terminate take it inside the stripe
// group's open lock held weak-exclusive, as the fake sync takes that
// lock.
//
// Types 0, 1 and 5 have no handler and are refused with 19.
#ifndef QX_FS_ALLOC_ALLOCMSGQUEUES_H
#define QX_FS_ALLOC_ALLOCMSGQUEUES_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/alloc/OnlineAllocMsgs.h"
#include "qx/fs/alloc/SGAllocMap.h"

class AllocMsgQueue;
class StripeGroup;
struct QxcReply;
struct SGMountFsPart;

class AllocMsgQueues
{
 public:
  // Registers service 6, version 1: E_NOMEM when the registry cannot take
  // it.
  [[nodiscard]] static Errno init();
  // The service's handler table, OnlineAllocNMsgTypes entries.
  static const QxcMsgDesc *msgTable();

  // Types 2, 3, 4, 6 and 7: 22 for a malformed record or a sender outside
  // the cluster, the lookup's error for a file system not known here,
  // else their result.  A start while another routing table is installed
  // gets 16 (the same one again, which a node that joined mid-pass may
  // also have from the manager's answer, is taken); an end finding no
  // table is taken.  Start, end and terminate wait for this node's join
  // of the file system in flight.
  static Errno StartMsgHandler(RpcContext *rctxP, char *dataP);
  static Errno EndMsgHandler(RpcContext *rctxP, char *dataP);
  static Errno TerminateMsgHandler(RpcContext *rctxP, char *dataP);
  static Errno AllocMsgHandler(RpcContext *rctxP, char *dataP);
  static Errno mhFakeSync(RpcContext *rctxP, char *dataP);

  // What the handlers do once the file system is found: begin the
  // reporting of one part (16 while a table is installed), end it (22
  // without a table when needTable), record a sender's reports (19 when
  // the file system is not open here, 22 for a sector that names no place
  // of the map, else the recorder's answer) and run the fake sync.
  [[nodiscard]] static Errno startReporting(StripeGroup *sgP, const fspart &part);
  [[nodiscard]] static Errno endReporting(StripeGroup *sgP, bool needTable);
  [[nodiscard]] static Errno recordReports(NodeAddr from, StripeGroup *sgP, const rpc_FSCKMsgAllocMsgs &msg);
  [[nodiscard]] static Errno fakeSyncHere(StripeGroup *sgP);
  // The fake sync another node's check asks for: fakeSyncHere, then 11
  // when the installed table came with a join of the file system open
  // here and its start never followed.  Such a node was open without
  // reporting since the pass began: what it allocated, wrote and dropped
  // from its cache is in the map on disk but was neither reported nor
  // seen by the scan, so the check's compare would take it for lost.
  [[nodiscard]] static Errno fakeSyncForCheck(StripeGroup *sgP);

  // ---- The reporting on this node (AllocMsgReporting.C).
  // The open's beginning of the reporting from the installed routing
  // table: beginReporting under the client mutex.
  [[nodiscard]] static Errno InitAllocMsgs(StripeGroup *sgP);
  // Begins the reporting from the installed table (client mutex held):
  // nothing without a table, a mounted file system or an allocation set;
  // the queue when another node checks (12 without memory); the
  // allocation set's check of each part (one part at a time: 22 for
  // more); nothing more where it was begun from this table already.
  [[nodiscard]] static Errno beginReporting(StripeGroup *sgP);
  // Installs a table of the given parts (12 without memory, 16 when one is
  // installed); client mutex held.
  [[nodiscard]] static Errno installDest(StripeGroup *sgP, uint32_t nParts, const fspart *partsP);
  // Whether the installed table is the one of these parts (no table for
  // none).
  static bool sameDest(StripeGroup *sgP, uint32_t nParts, const fspart *partsP);
  // The manager's side of a join (SGMgrData::allocMsgDestPartsP): the
  // installed table's parts, mountListMutex held.
  [[nodiscard]] static Errno destParts(StripeGroup *sgP, SGMountFsPart *partsP, uint32_t room, uint32_t *nP);
  // The joining node's (SGMgrData::allocMsgDestJoinP, client mutex held):
  // the table of the answer of manager mgr replaces the one installed (22
  // for parts naming another checking node, bad ranges, or more than
  // one), and the reporting begins from it where the file system is open
  // (else the open begins it), so that what the node allocates in its
  // parts is reported; with the file system open the report of what its
  // cached files hold is made due (reportAfterJoin).
  [[nodiscard]] static Errno joinDest(StripeGroup *sgP, NodeAddr mgr, uint32_t n, const SGMountFsPart *partsP);
  // The step after a join whose answer installed a new table on a node
  // with the file system open (joinDest makes it due): the node may have
  // missed the check's start, so what its cached files hold in memory is
  // reported as a start has it reported (written, recorded, flushed).
  // Taken by the open after its join and by the fake sync before the
  // check's map compare, whichever comes first; the other waits for it.
  // Nothing held: the report asks the manager.  0 when none is due or the
  // report was made; else its error, and it stays due.
  [[nodiscard]] static Errno reportAfterJoin(StripeGroup *sgP);
  // Its states in SGMgrData::allocMsgJoinReport.
  static constexpr int32_t JoinReportNone = 0;
  static constexpr int32_t JoinReportDue = 1;
  static constexpr int32_t JoinReportMaking = 2;
  // What a start and the step after a join report, the file system open:
  // its sync for the check, its cached files' allocations, the flush.
  [[nodiscard]] static Errno reportIncore(StripeGroup *sgP);
  // Ends the reporting here: the allocation set's check, the table and the
  // queue (queued reports dropped); the stop flag cleared.  Client mutex
  // held.
  static void DoneAllocationMessages(StripeGroup *sgP);
  [[nodiscard]] static Errno createAllocMsgQueues(StripeGroup *sgP);
  static void destroyAllocMsgQueues(StripeGroup *sgP);
  // One report for checking node dest.
  [[nodiscard]] static Errno PutInQueue(StripeGroup *sgP, NodeAddr dest, int32_t diskIndex, int64_t sector,
                                        uint8_t nSubblocks);
  // Sends what is queued for dest (nothing when the queue is bound
  // elsewhere), or whatever is queued.  0 without a queue or when the
  // checking node failed.
  [[nodiscard]] static Errno Flush(StripeGroup *sgP, NodeAddr dest);
  [[nodiscard]] static Errno FlushAll(StripeGroup *sgP);
  // The checking node: the fake sync here and on every node that mounts
  // the file system, each node's sync for the check first (its changed
  // files and indirect blocks written, so that the check reads on disk
  // what they hold).  5 when a node that did not fail could not be
  // reached, 12 without memory.
  [[nodiscard]] static Errno FakeSyncAllNodes(StripeGroup *sgP);
  // Whether one of the n destinations of a send did not take it and has
  // not failed.  A node that is up but cannot be reached ends its send as
  // a failed node's does (node_failed), yet it still holds what it
  // allocated: only a node the cluster counts failed or down may be
  // passed over.
  static bool missedByNodeUp(StripeGroup *sgP, int n, const NodeAddr *dests, const QxcReply *replies);
  // The allocation set's routine for parts another node checks: queues a
  // report of n subblocks from subblock of region regNo on disk number
  // diskNum for checkNode.
  static int onlineAllocRmt(NodeAddr checkNode, StripeGroup *sgP, int diskNum, RegionId regNo, int subblock,
                            int nSubblocks);

  // The table and the queue as installed now: for the holder of the
  // client mutex, under which they are created and torn down.  Reports
  // and flushes count their use of the queue instead, and its tear-down
  // frees it only once they are done with it.
  static AllocMsgDest *destOf(StripeGroup *sgP);
  static AllocMsgQueue *queueOf(StripeGroup *sgP);
  static bool stopped(StripeGroup *sgP);
  // In node-failure handling (no lock taken): the stop flag set when the
  // checking node the installed table names is no longer up, so that
  // nothing more is queued or sent for it until the next tear-down.
  static void checkNodeFailed(StripeGroup *sgP, bool (*isUp)(NodeAddr));
};

// Whether the message's sender is a node of this node's cluster list.
bool allocMsgSenderKnown(const RpcContext *rctxP);

#endif

// The parallel side of one check: on the check's manager it hands out the
// steps of a scan and merges what client nodes send back; on a client it
// asks for steps and ships their results.  This holds its state, built and
// torn down with the check object; the coordination itself works on it.
#ifndef QX_PFSCK_PARALLELFSCK_H
#define QX_PFSCK_PARALLELFSCK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/pfsck/ParallelWork.h"
#include "qx/pfsck/PfsckWaitList.h"
#include "qx/tasking/synch.h"

class Fsck;
class StripeGroup;
struct NodeChar;
struct RpcContext;
struct pfsckWorkInfoMsg;

// What of one step's results has reached the manager so far.
struct pfsckWorkInfoReceived
{
  static const uint8_t RepStatsRcvd = 0x01;
  static const uint8_t DupFragsRcvd = 0x02;
  static const uint8_t ProblemListRcvd = 0x04;
  static const uint8_t StatsRcvd = 0x08;
  static const uint8_t InodeMapRcvd = 0x10;
  static const uint8_t SubblockMapRcvd = 0x20;

  int32_t step = 0;
  uint8_t flags = 0;
  int32_t startInode = 0;
  int32_t endInode = 0;
  int32_t poolId = 0;
  int32_t startRegion = 0;
  int32_t endRegion = 0;
  pfsckWorkInfoReceived *nextP = nullptr;

  // Whether an item of the step's first part (one of the first four
  // flags) is still to be merged; it counts as received from now on.  A
  // repeated item of a redone step is not merged twice.
  bool takeItem(uint8_t flag);
  // A part of the inode map, inodes first to last: *mergeP when it is new
  // and continues what was received exactly (the received range grows),
  // false for a part that lies within it (a redone step's, ignored).  22
  // for a range that is none, lies beyond what a record holds, or starts
  // elsewhere (a gap, or a part that begins inside and ends beyond).
  [[nodiscard]] Errno takeInodeMapPart(int64_t first, int64_t last, bool *mergeP);
  // The same for a part of the subblock map of a pool, regions first to
  // last; a part of another pool than the one received is 22.
  [[nodiscard]] Errno takeSubblockMapPart(int32_t pool, int32_t first, int32_t last, bool *mergeP);

  void dump(int client) const;
};

class ParallelFsck
{
 public:
  // Header room in front of the exported data of a message.
  static const int MsgHeaderLen = 96;
  static const int MinMsgDataLength = (1 << 20) + MsgHeaderLen;
  static const int MaxWaiters = PfsckWaitList::MaxWaiters;

  // E_NOMEM (nothing kept) when a buffer cannot be had.  sgP must belong
  // to this node's own cluster.
  ParallelFsck(Fsck *fsckP, StripeGroup *sgP, Errno *errP);
  ~ParallelFsck();
  ParallelFsck(const ParallelFsck &) = delete;
  ParallelFsck &operator=(const ParallelFsck &) = delete;

  // The larger of 1 MiB and the first part of a step's results at its
  // largest (a block's worth of fragments, a full problem list, both
  // statistics), with the header.
  static int msgLengthFor(const StripeGroup *sgP);
  // Whether a client's memory for a pass holds the pass's regions low to
  // high of a pool of segments of segmentBytes, segsPerRegion to a
  // region: 0, 12 when fewer fit, 22 for a pool of no segments (not one
  // of this file system's) or no region range.
  [[nodiscard]] static Errno clientRegionsFit(int64_t memPerPass, int64_t segmentBytes, int64_t segsPerRegion,
                                              int32_t lowRegion, int32_t highRegion);

  void dump(int client);
  // A client waiting for leave to send its results gives up the wait (the
  // check is stopping).
  void wakeExportWaiters();

  // ---- The manager (ParallelFsckMgr.C)
  // One scan of a pass over this node and the nOther nodes of nodesP:
  // the step table's error, 0 when every step succeeded.
  [[nodiscard]] Errno doCheckRegions(int32_t phase, int32_t poolId, int32_t lowRegion, int32_t highRegion,
                                     int64_t nInodes, int32_t inodesPerBlock, unsigned flags, int32_t nThreads,
                                     int nOther, const NodeAddr *nodesP);
  // PFSCK_GETSTEP and PFSCK_WORKINFO behind the service's handlers, their
  // records converted and checked (PfsckMsg.h); each replies, or answers
  // 22 for a request that is not one of the scan's
  // (a sender outside the scan's nodes, a step it does not hold, a part
  // from a node that has no leave to send).
  [[nodiscard]] Errno getStepMH(RpcContext *rctxP, char *dataP);
  [[nodiscard]] Errno workInfoMH(RpcContext *rctxP, char *dataP);
  // One part of a step's results merged (mutex not held): 22 for a part
  // that does not fit what was received of the step.
  [[nodiscard]] Errno serverWorkInfoReceive(const NodeChar *ncP, const pfsckWorkInfoMsg *mP, const char *dataP,
                                            size_t dataLen);
  // The command was stopped: the scan's other nodes are told.
  void doStop();
  // A node's failure seen on this node, the check's manager being mgrNode.
  void handleNodeFailurePhase1(NodeAddr mgrNode);
  // A client's stop message: the check gives up (clientTerm set) and a
  // wait for leave to send ends.
  void stopClient();

  // ---- A client (ParallelFsckClient.C)
  // The steps of one pass until the manager has none left: the node's
  // error (12 when the pass's regions do not fit its memory).
  [[nodiscard]] Errno clientCheckRegions(const NodeChar *ncP, int32_t phase, NodeAddr mgrNode, int32_t poolId,
                                         int32_t lowRegion, int32_t highRegion, int32_t dupFragLength,
                                         const char *exportP);
  // One finished step's results shipped to the manager.
  [[nodiscard]] Errno clientWorkInfoSend(int32_t phase, int32_t step, int32_t poolId, int32_t lowRegion,
                                         int32_t highRegion, int64_t startInode, int64_t endInode,
                                         NodeAddr mgrNode);

  int getMsgDataLength() const { return msgDataLength; }
  char *getMsgBuffer() const { return msgBufP; }

 private:
  // Mutex held for all of these.
  pfsckWorkInfoReceived *receivedQueue(int step);
  void receivedDequeue(int step);
  void informNextWaiter();
  void handleNodeError(NodeAddr node);
  bool inScan(NodeAddr node) const;
  // The step's inodes in the current scan; false for no such step.
  bool stepRange(int step, int64_t *firstP, int64_t *lastP) const;
  // Message 197 (start) or 198 (end) of a step with -v.
  void stepMessage(bool starting, NodeAddr node, int64_t first, int64_t last);
  // A client asks to send a step's results and waits for the leave: 0,
  // or why it may not send (the manager's refusal, the check stopped).
  [[nodiscard]] Errno waitForLeave(int32_t phase, int32_t step, NodeAddr mgrNode);
  // The manager's own steps, until none is left or one fails.
  [[nodiscard]] Errno takeSteps();

  // The step table; its mutex and condition variable guard every field
  // below as well.
  ParallelWork work;
  ThMutex &mutex = work.mutex;
  ThCond &cond = work.cond;
  int32_t exportWait = 0;
  StripeGroup *sgP;
  Fsck *fsckP;
  char *msgBufP = nullptr;
  int msgDataLength = 0;
  int phase = 0;
  int poolId = -1;
  int lowRegion = -1;
  int highRegion = -1;
  int nInodesPerStep = 0;
  int64_t nInodes = 0;
  unsigned scanFlags = 0;
  NodeAddr nodeInfoIntransit;
  // The clients waiting for leave to send, newest last.
  PfsckWaitList waitToSend;
  NodeAddr *nodeListP = nullptr;
  int nNodes = 0;
  pfsckWorkInfoReceived *receivedP = nullptr;
};

#endif

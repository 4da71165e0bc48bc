// The step table of one parallel scan of the file system check: a numbered
// range of steps handed out one at a time to the nodes that ask, taken back
// when a node fails, and counted as they end.  The manager's parallel side
// (ParallelFsck.h) holds one and guards its own state with the table's
// mutex too.  Also the arithmetic that cuts a scan's inodes into steps.
#ifndef QX_PFSCK_PARALLELWORK_H
#define QX_PFSCK_PARALLELWORK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/synch.h"

class StripeGroup;

// The steps of a scan of nInodes inodes, inodesPerBlock to an inode block,
// over the manager and nOtherNodes clients: about one step a node, each a
// whole number of inode blocks.
struct PfsckStepPlan
{
  int64_t inodeBlocks = 0;
  int64_t blocksPerStep = 0;
  int64_t inodesPerStep = 0;
  int64_t nSteps = 0;
};
// 22 for a count that is negative or an inode block of no inodes.
[[nodiscard]] Errno pfsckPlanSteps(int64_t nInodes, int32_t inodesPerBlock, int32_t nOtherNodes, PfsckStepPlan *planP);
// Step k's first and last inode; false for a step outside the plan.
bool pfsckStepRange(const PfsckStepPlan &plan, int64_t nInodes, int64_t k, int64_t *firstP, int64_t *lastP);

class ParallelWork
{
 public:
  // A step ended with this error went back to the table: its node's file
  // system was panicked.
  static inline const Errno PanicErr = 666;

  ParallelWork() = default;
  ~ParallelWork();
  ParallelWork(const ParallelWork &) = delete;
  ParallelWork &operator=(const ParallelWork &) = delete;

  // 22 (nothing else changed but the stripe group, error and list) for a
  // negative first step or count.
  [[nodiscard]] Errno init(StripeGroup *sgP, int firstStep, int nSteps);
  // 0 and *stepP the step given (a given-back one before a new one), 2
  // and -1 when none is left, 12 without memory.  locked: the caller
  // holds the mutex.
  [[nodiscard]] Errno getStep(NodeAddr node, int *stepP, int locked);
  // The step node holds ended with err: 666 gives it back, any other ends
  // it (a non-zero err becomes the table's error).  false when the node
  // holds no such step (nothing changes).
  bool endStep(NodeAddr node, int step, Errno err, int locked);
  // 1 when a given-back step waits for a taker, 0 when every step is
  // complete (or the file system was panicked: error 666).
  int waitWorkers();
  // node -1: every step held by a node that is not up goes back; else the
  // first step of that node.
  void handleNodeFailure(int locked, NodeAddr node);
  void dump(int client);

  Errno getError() const { return error; }
  // An error the owner stores (the first is kept).
  void setErrorIfNone(Errno e)
  {
    if (error == E_OK)
      error = e;
  }
  void setError(Errno e) { error = e; }
  int getNWorkers() const { return nWorkers; }
  // Whether node holds step now (the caller holds the mutex).
  bool holdsStep(NodeAddr node, int step) const;
  int getNStepsCompleted() const { return nStepsCompleted; }

  // Whether a node is up; the cluster's view unless a test replaces it.
  static bool (*nodeUpP)(NodeAddr node);

  ThMutex mutex{143};       // "Parallel work mutex"
  ThCond cond{&mutex, 49};  // "wait for Parallel Work"

 private:
  struct Item
  {
    int step;
    NodeAddr node;  // -1: given back, waiting for a taker
    Item *nextP;
  };
  void giveBack(Item *iP);
  void freeItems();

  StripeGroup *sgP = nullptr;
  Item *headP = nullptr;  // newest first
  int nWorkers = 0;
  int nStepsTotal = 0;
  int firstStep = 0;
  int nextStepToDo = 0;
  int nStepsCompleted = 0;
  Errno error = E_OK;
};

#endif

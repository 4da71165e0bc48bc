// The parallel work driver: runs the steps firstStep .. totalSteps-1 on
// the calling thread plus up to n-1 extra daemon threads.  Steps are
// handed out in increasing order, each once.  A derived class says what a
// step does and may make some steps rendezvous points: such a step starts
// only after every step handed out before it has finished, and a once-only
// action (doRendezvous) runs just before it, on the thread that finished
// the last of those earlier steps.  The first error stops the handing out
// of steps and is what doit returns.  Progress in percent goes to the
// command client that asked for the work, at most every 5 seconds.
#ifndef QX_TASKING_MULTITHREADWORK_H
#define QX_TASKING_MULTITHREADWORK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/synch.h"

class StripeGroup;

// Names of the work's mutex and condition variable.
const MutexName MultiThreadWorkMutexName = 12;
const CondvarName MultiThreadWorkCondName = 79;

// Wait reasons of the driver: component 2 (code 2048 + index).
enum : int
{
  WaitWorkerThreads = 2049,
  WaitRendezvousClaimed = 2050,
  WaitRendezvousPending = 2051,
};

// Seconds between two progress lines.
const uint32_t MultiThreadWorkPrintInterval = 5;

class MultiThreadWork
{
 public:
  MultiThreadWork(StripeGroup *stripeGroupP, int outputHandle);
  virtual ~MultiThreadWork();
  MultiThreadWork(const MultiThreadWork &) = delete;
  MultiThreadWork &operator=(const MultiThreadWork &) = delete;

  // Prepares a run of the steps firstStep .. totalSteps-1; a non-zero
  // `flags` enables the rendezvous test.
  void init(int firstStep, int totalSteps, unsigned flags);

  // Runs every step with at most nThreads threads, the caller included;
  // the extra ones are started under `name` in `pool` (0: the name's
  // default pool).  A thread that cannot be started is no error: the work
  // runs with fewer.  Returns once every worker has left, with the first
  // error or 0.
  [[nodiscard]] Errno doit(int nThreads, ThreadName name, ThreadPoolName pool = ThPoolNone);

  // The body of each extra thread (parm: the work).
  static void workerThreadBody(void *parm);

  // Progress output; called with the work mutex held.
  void printPercentageComplete();

 protected:
  // One step: 0 for success, anything else is an error.  Runs without the
  // work mutex.
  [[nodiscard]] virtual Errno doOneStep(int step) = 0;
  // Non-zero when `step` is a rendezvous point.
  virtual int doIsRendezvous(int step);
  // The once-only action before a rendezvous step, with the work mutex
  // held; non-zero is an error.
  [[nodiscard]] virtual Errno doRendezvous(int step);
  // Run in each worker thread before its first step and after its last,
  // with the work mutex held.
  virtual void initWorker();
  virtual void termWorker();

  StripeGroup *getStripeGroup() const { return stripeGroupP; }
  // A step's own lines to the output, between these two (not nested):
  // under the work mutex, so that a message to a tool and the answer it
  // waits for never interleave with another worker's or the progress.
  void beginStepOutput() { workMutex.acquire(); }
  void endStepOutput() { workMutex.release(); }

 private:
  // The loop of every worker; the work mutex is held on entry and exit.
  void workerMain();
  // Records the first error; later ones are dropped.
  void noteResultM(Errno result);

  ThMutex workMutex;
  ThCond workCond;
  StripeGroup *stripeGroupP;
  int32_t outputHandle;        // negative: no progress output
  int32_t totalSteps = 0;
  int32_t nextStep = 0;
  int32_t completedSteps = 0;  // starts at the first step
  int32_t lastPercentage = -1;
  HiResTime lastPrintTime;
  int32_t activeWorkers = 0;
  Errno firstError = E_OK;
  uint32_t rendezvousEnabled = 0;
  int32_t stepsInProgress = 0;
  int32_t pendingRendezvous = -1;
};

#endif

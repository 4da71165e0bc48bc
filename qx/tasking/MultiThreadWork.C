// The parallel work driver (see MultiThreadWork.h).
#include "qx/tasking/MultiThreadWork.h"

#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/TerminalPrint.h"

MultiThreadWork::MultiThreadWork(StripeGroup *stripeGroupP, int outputHandle)
  : workMutex(MultiThreadWorkMutexName),
    workCond(&workMutex, MultiThreadWorkCondName),
    stripeGroupP(stripeGroupP),
    outputHandle(outputHandle)
{
}

MultiThreadWork::~MultiThreadWork() = default;

int MultiThreadWork::doIsRendezvous(int)
{
  return 0;
}

Errno MultiThreadWork::doRendezvous(int)
{
  return E_OK;
}

void MultiThreadWork::initWorker()
{
}

void MultiThreadWork::termWorker()
{
}

void MultiThreadWork::init(int firstStep, int totalStepsArg, unsigned flags)
{
  LOGASSERT_TEXT(totalStepsArg >= 0, "totalSteps >= 0");
  totalSteps = totalStepsArg;
  nextStep = firstStep;
  completedSteps = firstStep;
  pendingRendezvous = -1;
  lastPercentage = -1;
  stepsInProgress = 0;
  rendezvousEnabled = flags;
  lastPrintTime = HiResTime::now();
  activeWorkers = 0;
  firstError = E_OK;
}

Errno MultiThreadWork::doit(int nThreads, ThreadName name, ThreadPoolName pool)
{
  workMutex.acquire();
  int left = totalSteps - nextStep;
  int k = nThreads < left ? nThreads : left;
  for (int i = 1; i < k; i++)
  {
    if (newThread(name, workerThreadBody, this, pool) == nullptr)
      break;
    // The new thread needs the work mutex before it can do anything, so
    // counting it after the start is as good as before.
    activeWorkers++;
  }

  activeWorkers++;
  workerMain();
  activeWorkers--;
  while (activeWorkers > 0)
    workCond.wait(WaitWorkerThreads, "waiting for worker threads");
  Errno result = firstError;
  workMutex.release();
  return result;
}

void MultiThreadWork::workerThreadBody(void *parm)
{
  MultiThreadWork *workP = static_cast<MultiThreadWork *>(parm);
  workP->workMutex.acquire();
  workP->workerMain();
  if (--workP->activeWorkers == 0)
    workP->workCond.broadcast(E_OK);
  workP->workMutex.release();
}

void MultiThreadWork::noteResultM(Errno result)
{
  if (result != E_OK && firstError == E_OK)
    firstError = result;
}

void MultiThreadWork::workerMain()
{
  initWorker();
  while (firstError == E_OK && nextStep < totalSteps)
  {
    int step = nextStep++;
    bool runStep = true;

    if (rendezvousEnabled != 0 && doIsRendezvous(step) != 0)
    {
      pendingRendezvous = step;
      if (stepsInProgress > 0)
      {
        // Whichever running step finishes last runs the rendezvous.
        while (pendingRendezvous != -1)
          workCond.wait(WaitRendezvousClaimed, "waiting for rendezvous");
        runStep = false;
      }
      else
      {
        noteResultM(doRendezvous(step));
        pendingRendezvous = -1;
        workCond.broadcast(E_OK);
      }
    }

    while (runStep)
    {
      stepsInProgress++;
      workMutex.release();
      Errno rc = doOneStep(step);
      workMutex.acquire();
      if (rc == E_OK)
      {
        completedSteps++;
        printPercentageComplete();
      }
      else
        noteResultM(rc);
      stepsInProgress--;

      runStep = false;
      if (pendingRendezvous != -1)
      {
        if (stepsInProgress > 0)
        {
          while (pendingRendezvous != -1)
            workCond.wait(WaitRendezvousPending, "waiting for rendezvous");
        }
        else
        {
          // This thread finished the last step before the rendezvous: it
          // runs the rendezvous and then the rendezvous step itself.
          step = pendingRendezvous;
          noteResultM(doRendezvous(step));
          pendingRendezvous = -1;
          workCond.broadcast(E_OK);
          runStep = true;
        }
      }
    }
  }
  termWorker();
}

void MultiThreadWork::printPercentageComplete()
{
  if (outputHandle < 0)
    return;
  char timeBuf[CONSOLE_TIME_LEN];
  if (completedSteps < totalSteps)
  {
    // 64 bits: a count of steps times 200 overflows 32 bits beyond about
    // ten million steps.
    int percentage = static_cast<int>((int64_t(completedSteps) * 200 + 1) / (int64_t(totalSteps) * 2));
    if (percentage <= lastPercentage)
      return;
    HiResTime now = HiResTime::now();
    if ((now - lastPrintTime).tv_sec < MultiThreadWorkPrintInterval)
      return;
    (void)terminalPrintf(TERMINAL_STDOUT, outputHandle, 2, 15, " %3d %% complete on %s\n", percentage, consoleTime(timeBuf));
    lastPrintTime = now;
    lastPercentage = percentage;
  }
  else
  {
    if (lastPercentage >= 0 && lastPercentage < 100)
      (void)terminalPrintf(TERMINAL_STDOUT, outputHandle, 2, 15, " %3d %% complete on %s\n", 100, consoleTime(timeBuf));
    lastPercentage = 100;
  }
}

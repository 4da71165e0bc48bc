// The step table of a parallel scan (ParallelWork.h).
#include "qx/pfsck/ParallelWork.h"

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

bool clusterNodeUp(NodeAddr node)
{
  ClusterConfiguration *ccP = myClusterCfg();
  return ccP != nullptr && ccP->getNodeStatus(node) == NodeInfo::nodeUp;
}

const NodeAddr NoNode = NodeAddr();

}  // namespace

bool (*ParallelWork::nodeUpP)(NodeAddr node) = clusterNodeUp;

Errno pfsckPlanSteps(int64_t nInodes, int32_t inodesPerBlock, int32_t nOtherNodes, PfsckStepPlan *planP)
{
  *planP = PfsckStepPlan();
  if (nInodes < 0 || inodesPerBlock < 1 || nOtherNodes < 0)
    return E_INVAL;
  const int64_t b = inodesPerBlock, n = nOtherNodes;
  planP->inodeBlocks = (nInodes + b - 1) / b;
  planP->blocksPerStep = (planP->inodeBlocks + n) / (n + 1);
  planP->inodesPerStep = b * planP->blocksPerStep;
  planP->nSteps =
      planP->blocksPerStep > 0 ? (planP->inodeBlocks + planP->blocksPerStep - 1) / planP->blocksPerStep : 0;
  return E_OK;
}

bool pfsckStepRange(const PfsckStepPlan &plan, int64_t nInodes, int64_t k, int64_t *firstP, int64_t *lastP)
{
  *firstP = *lastP = -1;
  if (k < 0 || k >= plan.nSteps || plan.inodesPerStep <= 0)
    return false;
  *firstP = k * plan.inodesPerStep;
  const int64_t last = (k + 1) * plan.inodesPerStep - 1;
  *lastP = last < nInodes - 1 ? last : nInodes - 1;
  return *firstP <= *lastP;
}

ParallelWork::~ParallelWork()
{
  freeItems();
}

void ParallelWork::freeItems()
{
  while (headP != nullptr)
  {
    Item *nextP = headP->nextP;
    delete headP;
    headP = nextP;
  }
}

Errno ParallelWork::init(StripeGroup *sgArgP, int first, int nSteps)
{
  mutex.acquire();
  sgP = sgArgP;
  error = E_OK;
  freeItems();
  nWorkers = 0;
  Errno err = E_OK;
  if (first < 0 || nSteps < 0)
    err = E_INVAL;
  else
  {
    nStepsCompleted = 0;
    firstStep = nextStepToDo = first;
    nStepsTotal = nSteps;
  }
  mutex.release();
  return err;
}

Errno ParallelWork::getStep(NodeAddr node, int *stepP, int locked)
{
  *stepP = -1;
  if (!locked)
    mutex.acquire();
  Errno err = E_OK;
  Item *iP = headP;
  while (iP != nullptr && !(iP->node == NoNode))
    iP = iP->nextP;
  if (iP == nullptr)
  {
    if (nStepsCompleted == nStepsTotal || nextStepToDo - firstStep == nStepsTotal)
      err = 2;
    else if ((iP = new (std::nothrow) Item{nextStepToDo, NoNode, headP}) == nullptr)
      err = E_NOMEM;
    else
    {
      nextStepToDo++;
      headP = iP;
    }
  }
  if (err == E_OK)
  {
    nWorkers++;
    iP->node = node;
    *stepP = iP->step;
  }
  if (!locked)
    mutex.release();
  return err;
}

bool ParallelWork::endStep(NodeAddr node, int step, Errno err, int locked)
{
  if (!locked)
    mutex.acquire();
  Item **linkP = &headP;
  while (*linkP != nullptr && !((*linkP)->node == node && (*linkP)->step == step))
    linkP = &(*linkP)->nextP;
  const bool found = *linkP != nullptr;
  if (found)
  {
    if (err == PanicErr)
      (*linkP)->node = NoNode;
    else
    {
      if (err != E_OK)
        error = err;
      Item *iP = *linkP;
      *linkP = iP->nextP;
      delete iP;
      nStepsCompleted++;
    }
    nWorkers--;
    cond.broadcast(E_OK);
  }
  if (!locked)
    mutex.release();
  return found;
}

bool ParallelWork::holdsStep(NodeAddr node, int step) const
{
  for (const Item *iP = headP; iP != nullptr; iP = iP->nextP)
    if (iP->step == step)
      return iP->node == node;
  return false;
}

int ParallelWork::waitWorkers()
{
  mutex.acquire();
  int answer = 0;
  for (;;)
  {
    if (sgP != nullptr && sgP->isPanicked())
    {
      error = PanicErr;
      freeItems();
      nStepsCompleted = nStepsTotal;
      cond.broadcast(E_OK);
      break;
    }
    if (nStepsCompleted == nStepsTotal)
    {
      LOGASSERT_TEXT(headP == nullptr, "headP == __null");
      break;
    }
    bool waiting = false;
    for (const Item *iP = headP; iP != nullptr && !waiting; iP = iP->nextP)
      waiting = iP->node == NoNode;
    if (waiting)
    {
      answer = 1;
      break;
    }
    (void)cond.wait(0, "Waiting on parallel workers.");
  }
  mutex.release();
  return answer;
}

void ParallelWork::giveBack(Item *iP)
{
  iP->node = NoNode;
  nWorkers--;
  cond.broadcast(E_OK);
}

void ParallelWork::handleNodeFailure(int locked, NodeAddr node)
{
  if (!locked)
    mutex.acquire();
  for (Item *iP = headP; iP != nullptr; iP = iP->nextP)
  {
    if (iP->node == NoNode)
      continue;
    if (node == NoNode)
    {
      if (!nodeUpP(iP->node))
        giveBack(iP);
    }
    else if (iP->node == node)
    {
      giveBack(iP);
      break;
    }
  }
  if (!locked)
    mutex.release();
}

void ParallelWork::dump(int client)
{
  char name[IPADDR_STRLEN + 16];
  mutex.acquire();
  dcprintf(client, "  ParallelWork:\n");
  dcprintf(client, "    nWorkers...........%d\n", nWorkers);
  dcprintf(client, "    nStepsTotal........%d\n", nStepsTotal);
  dcprintf(client, "    firstStep..........%d\n", firstStep);
  dcprintf(client, "    nextStepToDo.......%d\n", nextStepToDo);
  dcprintf(client, "    nStepsCompleted....%d\n", nStepsCompleted);
  dcprintf(client, "    error..............%d\n", error);
  for (const Item *iP = headP; iP != nullptr; iP = iP->nextP)
  {
    dcprintf(client, "  ParallelWorkItem:\n");
    dcprintf(client, "    step...............%d\n", iP->step);
    dcprintf(client, "    node...............%s\n", iP->node.tostring(name));
  }
  mutex.release();
}

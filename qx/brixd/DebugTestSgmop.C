// The debug command's "sgmop" word (DebugTestCommand.h): a thread that
// runs one file system manager operation, a test operation at a priority
// level with a delay, or the manager role moved to a node or to the best
// node.  The thread prints on the daemon's standard output.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/brixd/DebugCommand.h"
#include "qx/brixd/DebugTestCommand.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/NodeRecordTerms.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Thread.h"

namespace {

const ThreadName kTestThread = 113;  // "Test thread"

enum SgmopKind
{
  sgmopTestOp,
  sgmopMigrateTo,
  sgmopMigrateBest,
  sgmopInvalid,
};

struct SgmopRequest
{
  char name[129] = "";
  char node[129] = "";
  int priority = 0;
  int delay = 0;
};

// The three forms, each only when all its words are there; the quiesce
// form of the usage is never accepted.
SgmopKind parseSgmop(const char *text, SgmopRequest *r)
{
  char word[16] = "";
  int end = 0;
  if (sscanf(text, "sgmop %128s %d %d", r->name, &r->priority, &r->delay) == 3)
    return sgmopTestOp;
  if (sscanf(text, "sgmop %128s migrate %128s", r->name, r->node) == 2)
    return sgmopMigrateTo;
  if (sscanf(text, "sgmop %128s %15s%n", r->name, word, &end) == 2 && strcmp(word, "migrate") == 0 &&
      text[end + strspn(text + end, " \t\n")] == '\0')
    return sgmopMigrateBest;
  return sgmopInvalid;
}

void printSgmopUsage(const char *text)
{
  printf("invalid sgmop parameters \"%s\"\n", text);
  printf("usage:\n");
  printf("  sgmop <SG name> <priority level> <delay>\n");
  printf("  sgmop <SG name> quiesce\n");
  printf("  sgmop <SG name> migrate [node]\n");
}

// The node form's target, or false after saying why it is none.
bool sgmopTarget(ClusterConfiguration *ccP, const char *node, NodeAddr *targetP)
{
  const Errno err = ccP == nullptr ? E_NOENT : targetP->parse(ccP, node);
  if (err == E_OK)
    return true;
  if (err == E_INVAL)
    printf("invalid node \"%s\"\n", node);
  else if (err == E_NOENT)
    printf("unknown node \"%s\"\n", node);
  else
    printf("error parsing node \"%s\"\n", node);
  return false;
}

// The manager moves of the test thread, reported on the daemon's
// standard output (connection 1): to a node, or to the best one.
Errno migrateSGMgr(ClusterConfiguration *ccP, const char *name, NodeAddr target)
{
  return ccP->migrateMgrCmd(1, name, target, 0);
}

Errno migrateSGBest(ClusterConfiguration *ccP, const char *name)
{
  return ccP->migrateMgrCmd(1, name, NODE_NONE, 0);
}

Errno runSgmop(SgmopKind kind, const SgmopRequest &r, StripeGroup *sgP, ClusterConfiguration *ccP,
               NodeAddr target)
{
  switch (kind)
  {
    case sgmopTestOp:
      // The test operation goes to this cluster's managers only.
      if (sgP->homeClusterP.get() != ccP)
      {
        printf("stripe group \"%s\" is not in the local cluster.\n", r.name);
        return E_INVAL;
      }
      return SGTestOp(sgP, r.priority, r.delay);
    case sgmopMigrateTo:
      return migrateSGMgr(ccP, r.name, target);
    default:
      return migrateSGBest(ccP, r.name);
  }
}

void sgmopThreadBody(void *parm)
{
  char *text = static_cast<char *>(parm);
  SgmopRequest r;
  const SgmopKind kind = parseSgmop(text, &r);
  ClusterConfiguration *ccP = myClusterCfg();
  NodeAddr target = NODE_NONE;
  StripeGroup *sgP = nullptr;
  if (kind == sgmopInvalid)
    printSgmopUsage(text);
  else if (kind != sgmopMigrateTo || sgmopTarget(ccP, r.node, &target))
  {
    sgP = debugUseByName(r.name, SG_USE_WAIT_CLEANUP);
    if (sgP == nullptr || ccP == nullptr)
      printf("stripe group \"%s\" not found.\n", r.name);
    else
    {
      printf("starting sgmop thread\n");
      fflush(stdout);
      const Errno err = runSgmop(kind, r, sgP, ccP, target);
      printf("sgmop thread ended, err = %d\n", err);
    }
  }
  fflush(stdout);
  if (sgP != nullptr)
    sgP->EndUse();
  free(text);
}

}  // namespace

// "sgmop ...": the thread gets its own copy of the whole text.
int debugSgmopCommand(const char *text, const char *)
{
  char *copy = strdup(text);
  if (copy == nullptr)
    return 0;
  if (newThread(kTestThread, sgmopThreadBody, copy) == nullptr)
    free(copy);
  return 0;
}

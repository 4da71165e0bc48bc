// The debug command's token timing word of a test tree ("tokenperf", see
// DebugTestCommand.h): worker threads acquire the tokens of test objects
// of a mounted file system, one exclusive-write token at a time, and the
// command prints how long the acquisitions took.
//
// The test objects are objects of the file table, the table whose objects
// the inode and byte-range revokes of other nodes look up, so that a
// revoke finds the very object a worker acquires for, waits for it and
// lowers its token as for any file.  Their keys are the file system's id,
// an inode number no file has (bit 31 set: a file system holds fewer
// than 2^31 inodes) and a counter from 1.  Every worker uses the key of
// counter 1 ("same"), or a new counter for each token ("new"); a worker
// holds its object while it uses it, and the last hold gives back what
// the object still holds.
//
// Each token is acquired in xw with the acquire flags 0x2000000: the
// operation index WRITE in the top byte, which the server reads only for a
// multi-acquire, so the request is a plain acquire.  After the grant the
// worker sets the cached token back to nl (inode) or drops its range tree
// (byte range) without telling the server: the next acquire asks the
// server again, which grants what this node already holds.
#include "qx/brixd/DebugTestTokenPerf.h"

#include <stdio.h>
#include <string.h>

#include "qx/brixd/DebugCommand.h"
#include "qx/brixd/DebugTestCommand.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/qxcomm/qxcWait.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/Conflict.h"

namespace {

const MutexName TestMutexName = 90;     // "Test mutex"
const CondvarName TestCondName = 64;    // "test condvar"
const ThreadName TestThreadName = 113;  // "Test thread"

// The command thread waits for the whole run.
const int kMaxThreads = 256;
const int kMaxTokens = 1000000;
// The operation index WRITE in the acquire flags' top byte.
const int kAcquireFlags = 0x2000000;
// Word 2 of a test object's key: no file's inode number.
const uint32_t kTestKeyWord2 = 0x80000000u;

struct TokenPerfState
{
  ThMutex mutex{TestMutexName};
  ThCond cond{&mutex, TestCondName};
  int toAcquire = 0;
  int toComplete = 0;
  int running = 0;
  int acquired = 0;
  StripeGroup *sgP = nullptr;
  SharedHashTab *filesP = nullptr;
  bool byteRange = false;
  bool sameObject = true;
  // The first failure, for the measuring thread to print: the workers
  // have no command output of their own.
  bool failed = false;
  Errno failRc = E_OK;
};

ObjKey testKey(const StripeGroup *sgP, uint32_t counter)
{
  return ObjKey{{sgP->sgUid.word[0], sgP->sgUid.word[1], kTestKeyWord2, counter}};
}

// One acquisition on the held object (its mutex held); the token's
// result.
Errno acquireOne(CacheObj *cP, bool byteRange)
{
  int got = lm_nl;
  if (byteRange)
  {
    BrObj *brP = cP->brObjP(objTypeBR);
    ByteRange granted = WholeFileRange;
    Errno err = brP->crtAcquire(cP, br_xw, &got, kAcquireFlags, WholeFileRange, WholeFileRange, &granted,
                                nullptr, 0, nullptr);
    // A revoke answering meanwhile still works on the tree.
    while (brP->state != STABLE)
      brP->ctTransitionWait();
    if (err == E_OK)
      brP->crtCleanup();
    return err;
  }
  ClientToken &tok = cP->lkObjP(objTypeInode)->token;
  // Workers of one object take turns; a revoke answering waits its turn.
  while (tok.state != STABLE)
    tok.ctTransitionWait();
  Errno err = tok.ctAcquire(cP, lm_xw, &got, kAcquireFlags, nullptr);
  while (tok.state != STABLE)
    tok.ctTransitionWait();
  if (err == E_OK)
    tok.ctSetMode(lm_nl);
  return err;
}

void noteFailure(TokenPerfState *st, Errno err)
{
  if (!st->failed)
  {
    st->failed = true;
    st->failRc = err;
  }
}

// The held object of `counter` (its mutex released), or null with the
// failure noted (the state mutex held throughout).
CacheObj *holdObject(TokenPerfState *st, uint32_t counter)
{
  CacheObj *cP = nullptr;
  st->mutex.release();
  Errno err = st->filesP->lookupAndHold(&cP, testKey(st->sgP, counter), st->sgP, LO_CREAT);
  if (err == E_OK)
    cP->mutex.release();
  st->mutex.acquire();
  if (err != E_OK)
  {
    noteFailure(st, err);
    return nullptr;
  }
  return cP;
}

void releaseObject(CacheObj *cP)
{
  cP->mutex.acquire();
  cP->cacheObjReleM();
}

void tokenPerfWorker(void *arg)
{
  auto *st = static_cast<TokenPerfState *>(arg);
  uint32_t counter = 1;
  st->mutex.acquire();
  CacheObj *cP = holdObject(st, counter);
  while (cP != nullptr && st->toAcquire > 0)
  {
    st->toAcquire--;
    st->mutex.release();
    cP->mutex.acquire();
    Errno err = acquireOne(cP, st->byteRange);
    cP->mutex.release();
    st->mutex.acquire();
    if (err != E_OK)
    {
      noteFailure(st, err);
      break;
    }
    st->acquired++;
    if (--st->toComplete == 0)
      st->cond.broadcast(E_OK);
    if (!st->sameObject && st->toAcquire > 0)
    {
      // The next token concerns another object.
      st->mutex.release();
      releaseObject(cP);
      st->mutex.acquire();
      cP = holdObject(st, ++counter);
    }
  }
  st->mutex.release();
  if (cP != nullptr)
    releaseObject(cP);
  st->mutex.acquire();
  // The last worker to leave ends the wait, whatever was acquired.
  if (--st->running == 0)
  {
    st->toComplete = 0;
    st->cond.broadcast(E_OK);
  }
  st->mutex.release();
}

void printSyntax(int scanned)
{
  static const char *const kLines[] = {
      "Syntax:\n",
      "brixadm test tokenperf nThreads sgname nTokens tokenType (same|new)\n",
      "Where:\n",
      "nThreads  - number of threads to start\n",
      "sgname    - a stripe group name like 'esh0'\n",
      "nTokens   - number of token to acquire\n",
      "tokenType - i for inode token\n",
      "            m for mnode token\n",
      "            b for byte range token\n",
      "same      - get the same token every time\n",
      "new       - get new token every time\n",
  };
  dprintf("missing or invalid parameters. %d parameters out of 5\n", scanned);
  for (const char *line : kLines)
    dprintf("%s", line);
}

// The run on a used file system with a token domain; the workers are
// waited for before it returns.
void runTokenPerf(TokenPerfState &st, int nThreads, int nTokens)
{
  st.toAcquire = st.toComplete = nTokens;
  st.mutex.acquire();
  int started = 0;
  for (; started < nThreads; started++)
  {
    st.running++;
    if (newThread(TestThreadName, tokenPerfWorker, &st) == nullptr)
    {
      st.running--;
      dprintf("WARNING: No more threads available. Only %d threads created\n", started);
      break;
    }
  }
  if (started == 0)
    st.toComplete = 0;
  const HiResTime start = HiResTime::now();
  while (st.toComplete > 0)
    st.cond.wait(WaitTokenPerfTest, "wait for token perf test");
  const HiResTime end = HiResTime::now();
  while (st.running > 0)
    st.cond.wait(WaitTokenPerfThreads, "wait for token perf test threads");
  st.mutex.release();
  if (st.failed)
    dprintf("  token.Acquire: err %d\n", st.failRc);
  char t[32];
  (end - start).asString(t, sizeof t);
  dprintf("Time to acquire %d tokens using %d threads is %s\n", st.acquired, started, t);
}

}  // namespace

int MeasureTokenPerf(const char *sgName, int nThreads, int nTokens, const char *tokenType, const char *sameOrNew)
{
  StripeGroup *sgP = debugUseByName(sgName, SG_USE_WAIT_CLEANUP);
  if (sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found.\n", sgName);
    return -1;
  }
  SharedHashTab *filesP = SharedHashTab::tableOf(objClassFile);
  // Without a domain (one node, or not mounted) no token is ever asked.
  if (sgP->tokenDomainP.get() == nullptr || filesP == nullptr)
  {
    dprintf("no token class for SG \"%s\".\n", sgName);
    sgP->EndUse();
    return -1;
  }
  TokenPerfState st;
  st.sgP = sgP;
  st.filesP = filesP;
  st.byteRange = tokenType[0] == 'b';
  st.sameObject = sameOrNew[0] != 'n';
  runTokenPerf(st, nThreads, nTokens);
  sgP->EndUse();
  return 0;
}

// "tokenperf THREADS FS TOKENS TYPE MODE".
int debugTokenperfCommand(const char *, const char *after)
{
  int nThreads = 0, nTokens = 0;
  char name[129] = "", type[16] = "", mode[16] = "";
  const int scanned = sscanf(after, "%d %128s %d %15s %15s", &nThreads, name, &nTokens, type, mode);
  if (scanned < 5)
  {
    printSyntax(scanned < 0 ? 0 : scanned);
    return debugCmdTestWordRefused;
  }
  if (nThreads < 1 || nThreads > kMaxThreads || nTokens < 1 || nTokens > kMaxTokens)
  {
    dprintf("nThreads must be 1 to %d and nTokens 1 to %d.\n", kMaxThreads, kMaxTokens);
    return debugCmdTestWordRefused;
  }
  (void)MeasureTokenPerf(name, nThreads, nTokens, type, mode);
  return 0;
}

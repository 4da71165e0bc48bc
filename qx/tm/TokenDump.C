// The token manager's sections of the dump command: "tokenmgr" (every
// domain's state, server lists, statistics and queues), "tokens" (every
// server token) and "tmstats" (one line of this node's token-server
// load since the first sample).  Without locks the dump reads the
// domains as they are; with locks it holds each domain's lock, and a
// token's own lock while printing that token.
#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tm/RevokeReq.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmMsgQueue.h"
#include "qx/tm/token/PointerArrayAllocator.h"

namespace {

// A domain is dumped when no file system is named, or the name is its
// uid as text or its file system's full name.
// The file system's full name, or null.
const char *fullName(const StripeGroup *sgP)
{
  return sgP != nullptr && sgFullNameHookP != nullptr ? sgFullNameHookP(sgP) : nullptr;
}

bool selected(TokenClass *tcP, const char *fsName)
{
  if (fsName == nullptr || fsName[0] == '\0')
    return true;
  char uidText[32];
  if (tcP->uid.asString(uidText, sizeof uidText) == 0 && strcmp(uidText, fsName) == 0)
    return true;
  const char *name = fullName(tcP->sgP.get());
  return name != nullptr && strcmp(name, fsName) == 0;
}

void printServerList(int n, const TCServerEntry *list)
{
  for (int i = 0; i < n; i++)
    dprintf(" %d:%d", list[i].tcServerNodeId, list[i].tcServerChange);
}

void dumpQueue(const char *title, const tmMsgQueue_t &q)
{
  if (q.isEmpty())
    return;
  dprintf("%s", title);
  q.dprintq();
}

// The sampler's state: the first sample's time, the previous one's and
// its request total.
struct TmStatsSampler
{
  bool started = false;
  HiResTime start;
  HiResTime last;
  uint64_t lastRequests = 0;
} sampler;

// The operations of the prefetch rows 0 to 15.
const char *const opNames[TM_OP_STORED_ROWS] = {
  "UNUSED0", "READ",   "WRITE",  "APPEND",    "TRUNC",  "CREATE",   "DESTROY",  "STAT",
  "GETATTR", "SETATTR", "LOOKUP", "DIRUPDATE", "REPAIR", "UNUSED13", "UNUSED14", "UNUSED15",
};

}  // namespace

const char *tmOpRowName(int row, char *buf, size_t len)
{
  if (row < 0 || row >= TM_OP_ROWS)
    (void)snprintf(buf, len, "??");
  else if (row >= TM_OP_NO_DM)
  {
    char base[32];
    (void)snprintf(buf, len, "%s NO_DM", tmOpRowName(row - TM_OP_NO_DM, base, sizeof base));
  }
  else if (row == TM_OP_NO_BR)
    (void)snprintf(buf, len, "UNUSED16");
  else if (row > TM_OP_NO_BR + 12)
    (void)snprintf(buf, len, "UNUSED%d NO_BR", row);
  else if (row > TM_OP_NO_BR)
    (void)snprintf(buf, len, "%s NO_BR", opNames[row - TM_OP_NO_BR]);
  else
    (void)snprintf(buf, len, "%s", opNames[row]);
  return buf;
}

void TokenClass::dumpPerClient()
{
  dprintf("       ----- per-client stats as of last storage usage adjustment -----\n");
  for (int i = 0; i < TC_MAX_NODES; i++)
    if (tcClientReqCount[i] != 0 || tcClientActivity[i] != 0)
      dprintf("       Node %d ReqCount %6d StealCount %5u cliMaxFilesToCache %5d\n", i, tcClientReqCount[i],
              tcClientActivity[i], tcClientMaxFilesPct[i]);
}

bool TokenClass::servesHere()
{
  int16_t self = getnodeid();
  return tcRecoveryState != DOMAIN_DISABLED && clusterIdx() == 0 && self >= 0 && tcIsServer(self);
}

void TokenClass::tcDumpStats()
{
  const TcClientStats &c = tcClientStats;
  dprintf("    Client stats: acquires %llu revokes %llu nTellServers %llu\n",
          static_cast<unsigned long long>(c.acquires), static_cast<unsigned long long>(c.revokes),
          static_cast<unsigned long long>(c.nTellServers));
  dprintf("           nranges %u reclaims %llu\n", static_cast<unsigned>(tcClientNRanges),
          static_cast<unsigned long long>(c.reclaims));
  for (int t = objTypeInode; t <= objTypeBR; t++)
    dprintf("       type %-7s %7d hits %7d prefetches %7d revokes before use\n", ObjTypeNameTab[t], c.typeHits[t],
            c.typePrefetches[t], c.typeRevokesBeforeUse[t]);
  dprintf("       total        %7lld hits %7lld prefetches\n", static_cast<long long>(c.hits),
          static_cast<long long>(c.prefetches));
  for (int r = 0; r < TM_OP_ROWS; r++)
    if (c.rowUsed[r] != 0)
    {
      char name[32];
      dprintf("       entry %3d %-22s %7d used %7d items cached\n", r, tmOpRowName(r, name, sizeof name),
              static_cast<int>(c.rowUsed[r]), static_cast<int>(c.rowCached[r]));
    }
  if (!servesHere())
    return;
  const TcServerStats &s = tcStats;
  dprintf("    Server stats: requests %llu ServerSideRevokes %llu FastTrack try %llu got %llu\n",
          static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.serverSideRevokes),
          static_cast<unsigned long long>(s.fastTrackTry), static_cast<unsigned long long>(s.fastTrackGot));
  dprintf("           nTokens %u nranges %u reclaims %llu\n", static_cast<unsigned>(tcTokenCount),
          static_cast<unsigned>(tcNRanges), static_cast<unsigned long long>(s.reclaims));
  dprintf("           designated mnode appointed %llu thrash %llu revoke %llu query yes %llu no %llu\n",
          static_cast<unsigned long long>(s.dmAppointed), static_cast<unsigned long long>(s.dmThrash),
          static_cast<unsigned long long>(s.dmRevoke), static_cast<unsigned long long>(s.dmQueryYes),
          static_cast<unsigned long long>(s.dmQueryNo));
  // The resource monitor's figures as of its last pass.
  dprintf("           request rate %u/sec token space %llu\n", tcRequestRate,
          static_cast<unsigned long long>(tcTokenSpace));
  dumpPerClient();
}

void TokenClass::tcDump(unsigned withLocks, int what)
{
  if (withLocks)
    tcLock();
  const char *name = tcRecoveryState != DOMAIN_DISABLED ? fullName(sgP.get()) : nullptr;
  char uidText[32] = "";
  (void)uid.asString(uidText, sizeof uidText);
  dprintf("\n  Domain %s id %s tcRecoveryState %d this 0x%lX\n", name != nullptr ? name : "not used", uidText,
          tcRecoveryState, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
  if (what & 1)
  {
    dprintf("    tcLockNest %d tcRecoveryState %d tcFlags 0x%X tcPctMaxFilesToCache %d\n", tcLockNest, tcRecoveryState,
            tcFlags, tcPctMaxFilesToCache);
    dprintf("    Servers: %d [", tcNServers);
    printServerList(tcNServers, tcServers);
    dprintf(" ] changeCount %d\n", changeCount);
    if (tcNServersOld >= 0)
    {
      dprintf("        old: %d [", tcNServersOld);
      printServerList(tcNServersOld, tcServersOld);
      dprintf(" ]\n");
    }
  }
  if (what & 2)
    tcDumpStats();
  if (what & 4)
  {
    if (tcRevokeReqListP != nullptr)
    {
      dprintf("    revokeReq list:\n");
      static_cast<const RevokeReq *>(tcRevokeReqListP)->dprintList();
    }
    tcRecoveringNodes.dump("\n    Recovering nodes:");
    dprintf("\n");
    dumpQueue("\n    Pending requests recovery queue:\n", tcRecoveryQueue);
    dprintf("\n    Pending requests transition wait queues:\n");
    for (const tmMsgQueue_t &q : tcTransitionQueues)
      q.dprintq();
  }
  if ((what & 8) && tcHashTableP != nullptr)
    for (int b = 0; b < tcHashTableP->size; b++)
    {
      Token *tokP = tcHashTableP->bucket(b)->get();
      if (withLocks && tokP != nullptr)
        tokP->tHold();
      while (tokP != nullptr)
      {
        if (withLocks)
        {
          tcUnlock();
          tokP->tLock();
        }
        tokP->tPrint();
        Token *nextP;
        if (withLocks)
        {
          tokP->tUnlock();
          tcLock();
          nextP = tokP->next.get();
          if (nextP != nullptr)
            nextP->tHold();
          tokP->tRelease(this);
        }
        else
          nextP = tokP->next.get();
        tokP = nextP;
      }
    }
  if (withLocks)
    tcUnlock();
}

void tmDump(unsigned withLocks, const char *fsName)
{
  dprintf("Token Manager: %s\n", withLocks ? "with locks" : "without locks");
  dumpQueue("     GlobalWaitQueue:\n", GlobalWaitQueue);
  dumpQueue("     GlobalRevokeQueue1:\n", GlobalRevokeQueue1);
  dumpQueue("     GlobalRevokeQueue2:\n", GlobalRevokeQueue2);
  PAA.paaDump();
  const TmLoadFigures f = tmLoadFigures();
  dprintf("  Resources: passes %llu free space %llu (%u%%) token space %llu requests %u/sec daemon time %u%%\n",
          static_cast<unsigned long long>(f.passes), static_cast<unsigned long long>(f.freeSpace), f.pctFreeSpace,
          static_cast<unsigned long long>(f.totalTmSpace), f.totalTmRequests, f.totalTmTime);
  tcForEachDomain([&](TokenClass *tcP) {
    if (selected(tcP, fsName))
      tcP->tcDump(withLocks, 7);
  });
}

void tmDumpTokens(unsigned withLocks, const char *fsName)
{
  dprintf("Tokens: %s\n", withLocks ? "with locks" : "without locks");
  tcForEachDomain([&](TokenClass *tcP) {
    if (selected(tcP, fsName))
      tcP->tcDump(withLocks, 8);
  });
}

void tmDumpStats(unsigned header)
{
  uint64_t tokens = 0, ranges = 0, requests = 0;
  tcForEachDomain([&](TokenClass *tcP) {
    if (!tcP->servesHere())
      return;
    tokens += static_cast<uint64_t>(tcP->tcTokenCount);
    ranges += static_cast<uint64_t>(tcP->tcNRanges);
    requests += __atomic_load_n(&tcP->tcStats.requests, __ATOMIC_RELAXED);
  });
  HiResTime now = HiResTime::now();
  double rate = 0;
  if (!sampler.started)
  {
    sampler.started = true;
    sampler.start = now;
  }
  else if (static_cast<double>(now - sampler.last) > 0)
    rate = static_cast<double>(requests - sampler.lastRequests) / static_cast<double>(now - sampler.last);
  double elapsed = static_cast<double>(now - sampler.start);
  long ms = static_cast<long>(elapsed * 1000.0);
  if (header)
    dprintf("%9s %9s %9s %9s %10s\n", "time", "nTokens", "nRanges", "nRequests", "req/sec");
  dprintf("%5ld.%03ld %9llu %9llu %9llu %10.4f\n", ms / 1000, ms % 1000, static_cast<unsigned long long>(tokens),
          static_cast<unsigned long long>(ranges), static_cast<unsigned long long>(requests), rate);
  sampler.last = now;
  sampler.lastRequests = requests;
}

void tmRegisterDumps()
{
  tmDumpP = tmDump;
  tmDumpTokensP = tmDumpTokens;
  tmDumpStatsP = tmDumpStats;
}

// Test-build commands of token recovery (debug command "test"), on the
// token domain of the test files (tmClientTestCmd.C).  Until the file
// system manager drives recovery when a node fails, a test plays the
// manager: it runs each phase on every node in turn.
//
//   test tmphase PHASE FAILED SERVERS
//                           runs one phase (0 to 7) with the failed nodes
//                           and the new server list, each a list of node
//                           names separated by commas or "-" for none:
//                           prints "tmphase: phase P rc R"
//   test tmsrvshow INO      the holders this server records of the test
//                           file's inode token: "tmsrvshow: ino I
//                           holders <N>:MODE ..." (none when it has no
//                           token of the file)
#include <stdio.h>
#include <string.h>

#include "qx/tasking/DebugOutput.h"
#include "qx/tm/TokenClass.h"

TokenClass *tmTestFilesDomain();
uint32_t tmTestFilesUidWord(int i);

// "-" is no node; otherwise names separated by commas, at most max: how
// many, or -1.
int tmTestNodeList(const char *text, NodeAddr (*resolveP)(const char *), NodeAddr *listP, int max)
{
  if (strcmp(text, "-") == 0)
    return 0;
  char names[1025] = "";
  if (strlen(text) >= sizeof names)
    return -1;
  strcpy(names, text);
  int n = 0;
  for (char *saveP = nullptr, *nameP = strtok_r(names, ",", &saveP); nameP != nullptr;
       nameP = strtok_r(nullptr, ",", &saveP))
  {
    if (n == max)
      return -1;
    listP[n] = resolveP(nameP);
    if (listP[n] == NodeAddr())
      return -1;
    n++;
  }
  return n;
}

namespace {

int showServerHolders(TokenClass *tcP, unsigned ino)
{
  TokenID_t id{};
  id.key = ObjKey{{tmTestFilesUidWord(0), tmTestFilesUidWord(1), ino, 0}};
  id.tokType = objTypeInode;
  tokenFamily(objTypeInode, &id.majType, &id.minType);
  char line[1024] = "";
  int at = 0;
  tcP->tcLock();
  Token *tokP = tcP->tcFindToken(&id);
  tcP->tcUnlock();
  if (tokP != nullptr)
  {
    tokP->tLock();
    ClientNodeListTraversal tr(&tokP->tClients);
    for (ClientNode *cP = tr.traverseNext(); cP != nullptr && at < 900; cP = tr.traverseNext())
      at += snprintf(line + at, sizeof line - static_cast<size_t>(at), " <%d>:%s", cP->cliNode,
                     lockmode_tostring(cP->getClMode(objTypeInode)));
    tokP->tUnlock();
    tcP->tcLock();
    tokP->tRelease(tcP);
    tcP->tcUnlock();
  }
  dprintf("tmsrvshow: ino %u holders%s\n", ino, at > 0 ? line : " none");
  return 0;
}

}  // namespace

int tmRecoveryTestCommand(const char *rest, NodeAddr (*resolveP)(const char *))
{
  TokenClass *tcP = tmTestFilesDomain();
  if (tcP == nullptr)
    return -1;
  unsigned ino = 0;
  if (sscanf(rest, "tmsrvshow %u", &ino) == 1)
    return showServerHolders(tcP, ino);
  int phase = -1;
  char failedText[1025] = "", serversText[1025] = "";
  if (sscanf(rest, "tmphase %d %1024s %1024s", &phase, failedText, serversText) != 3)
    return -1;
  static NodeAddr failed[TM_MAX_PHASE_FAILED];
  static NodeAddr servers[TM_MAX_PHASE_SERVERS];
  int nFailed = tmTestNodeList(failedText, resolveP, failed, TM_MAX_PHASE_FAILED);
  int nServers = tmTestNodeList(serversText, resolveP, servers, TM_MAX_PHASE_SERVERS);
  if (nFailed < 0 || nServers < 0)
    return -1;
  // The phase's own checks answer a phase number out of range.
  Errno rc = tcP->FailureCleanup(nullptr, phase, nFailed, failed, nServers, servers);
  dprintf("tmphase: phase %d rc %d\n", phase, rc);
  return 0;
}

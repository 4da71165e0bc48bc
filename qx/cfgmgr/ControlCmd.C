// The control command (see ControlCmd.h).
#include "qx/cfgmgr/ControlCmd.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include "qx/cfgmgr/RunTimeConfig.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/UidRemap.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"

Errno (*nsdReReadConfigP)() = nullptr;
Errno (*resetEFOptionsP)(int client, int argc, char **argv) = nullptr;

namespace {

Errno quorumState(bool quiet)
{
  ClusterConfiguration *ccP = myClusterCfg();
  if (ccP == nullptr)
    return E_QUORUM_NOT_REACHED;
  int joined = 0;
  bool reached = ccP->isNodeQuorumJoined(&joined);
  if (minQ != 0)
  {
    // The disks elected the group: a node in it has disk quorum.
    ccP->gpdMutex.acquire();
    reached = ccP->IHaveJoined;
    ccP->gpdMutex.release();
    if (!quiet)
      dprintf("1*:%d:%d:%s\n", joined, ccP->localCount, reached ? "Active" : "Initial");
  }
  else if (!quiet)
  {
    int quorum = ccP->quorumOverride > 0 ? ccP->quorumOverride : ccP->quorumCount / 2 + 1;
    dprintf("%d:%d:%d:%s\n", quorum, joined, ccP->localCount, reached ? "Active" : "Initial");
  }
  if (!reached)
    return E_QUORUM_NOT_REACHED;
  return shSeg()->acceptingNewSessions == 1 ? E_OK : E_AGAIN;
}

Errno dispatch(int client, int argc, char **argv)
{
  char sub[CFG_MAX_RUNTIME_NAME + 1];
  if (argc < 2 || !cfgLowerName(argv[1], sub))
    return E_INVAL;
  char arg[CFG_MAX_RUNTIME_NAME + 1] = "";
  if (argc > 2 && !cfgLowerName(argv[2], arg))
    arg[0] = '\0';
  ClusterConfiguration *ccP = myClusterCfg();
  if (strcmp(sub, "quorumstate") == 0)
    return quorumState(strcmp(arg, "-q") == 0);
  if (strcmp(sub, "clusternodeinfo") == 0 && ccP != nullptr)
    return ccP->printClusterNodeInfo();
  if (strcmp(sub, "showcfgvalue") == 0)
    return showConfig(argc > 2 ? argv[2] : nullptr);
  if (strcmp(sub, "setcfgvalue") == 0)
    return setConfig(argc, argv);
  if (strcmp(sub, "rereadnodelist") == 0 && ccP != nullptr)
  {
    // A single node has no node list to read again (the reader refuses
    // that cluster type with an assertion, which would end the daemon).
    if (clusterType != CLUSTER_TYPE_SINGLE)
      ccP->refresh_clustfile(false);
    return E_OK;
  }
  if (strcmp(sub, "rereadcontactnodes") == 0 && argc >= 3 && ccP != nullptr)
  {
    // A cluster this node does not use has no contact list to read.
    ClusterConfiguration::refresh_contacts(argv[2]);
    return E_OK;
  }
  if (strcmp(sub, "rereadnsd") == 0)
    return nsdReReadConfigP != nullptr ? nsdReReadConfigP() : ENODEV;
  if (strcmp(sub, "uidinvalidate") == 0 && argc == 5)
    return uidRemapCacheInvalidate(client, 5, argv);
  if (strcmp(sub, "resetefoptions") == 0)
    return resetEFOptionsP != nullptr ? resetEFOptionsP(client, argc, argv) : ENODEV;
  dprintf("%s", CatGets(18, 31,
                        "Usage: qxctl {showCfgValue var | setCfgValue var val [var val ...] | "
                        "quorumState [-q]} \n"));
  return E_INVAL;
}

}  // namespace

Errno runQXControl(int client, int argc, char **argv)
{
  dprintfInit(client);
  Errno err = dispatch(client, argc, argv);
  dprintfTerm();
  return err;
}

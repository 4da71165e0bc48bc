// The debug command's test words that only a test tree's daemon has:
// CMake adds this source to the daemon only in test trees, and it
// installs them in the debug command's seam before main
// (DebugCommand.h).
#include <stdio.h>
#include <string.h>

#include <string>

#include "qx/brixd/DebugCommand.h"
#include "qx/brixd/DebugTestCommand.h"
#include "qx/brixd/DebugTestTokenPerf.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/dmapi/dmSGEventListMsgs.h"
#include "qx/dmapi/shared/dmSeqRun.h"
#include "qx/dmapi/dmSessCleanup.h"
#include "qx/fs/DataShipRunTestCmd.h"
#include "qx/fs/SanStateTestCmd.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/RepairFS.h"
#include "qx/fs/SyncFS.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/fs/quota/QuotaTestHook.h"
#include "qx/nsd/NsdServer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/mbServed.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tm/ClientToken.h"

// The token server's test commands (qx/tm/testcmd/tmTestCmd.C).
int tmTestCommand(const char *rest, NodeAddr (*resolveP)(const char *));

namespace {

const int kNotHandled = debugCmdNotHandled;
const int kRefused = debugCmdQuiet;

// "quiesce FS" and "resume FS": the kernel's operations on a mounted file
// system stop at its gate (kernel call 110; returns once those inside have
// parked) or go on (111), as the daemon's own quiesce does.
int quiesceCommand(const char *rest, bool quiesce)
{
  char name[256] = "";
  if (sscanf(rest, "%255s", name) != 1)
    return kNotHandled;
  SGTableMutex().acquire();
  StripeGroup *sgP = StripeGroupCfg::getStripeGroup(name);
  const kxKernAddr_t sgK = sgP != nullptr ? toKernelForm(sgP) : 0;
  SGTableMutex().release();
  if (sgK == 0)
  {
    dprintf("unknown file system %s\n", name);
    return kRefused;
  }
  // The kernel refuses a stripe group that no mount has.
  int rc = quiesce ? kxQuiesceOperations(sgK) : kxResumeOperations(sgK);
  dprintf("%s %s returns %d\n", quiesce ? "quiesce" : "resume", name, rc);
  return 0;
}

// A use of the file system named first in `rest` when this node manages
// it (and `ready` holds of it); else null, said on the debug output.
template <class Ready>
StripeGroup *useManagedHere(const char *rest, char (&name)[256], Ready ready)
{
  if (sscanf(rest, "%255s", name) != 1)
    return nullptr;
  StripeGroup *sgP = nullptr;
  if (StripeGroupCfg::useStripeGroupByName(&sgP, name, 0, nullptr, -1) != E_OK || sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found.\n", name);
    return nullptr;
  }
  if (sgServices.getMgrAddr(sgP) != sgP->myAddr || !ready(sgP))
  {
    dprintf("Must run this command on mgr node for SG \"%s\".\n", name);
    sgP->EndUse();
    return nullptr;
  }
  return sgP;
}

// "reinitmaps FS": on the file system's manager, every pool's block
// allocation map built again from its file, here and, through the
// manager's broadcast, on every mounting node, as after a disk deletion.
int reinitMapsCommand(const char *rest)
{
  char name[256] = "";
  StripeGroup *sgP = useManagedHere(rest, name, [](StripeGroup *) { return true; });
  if (sgP == nullptr)
    return kNotHandled;
  const SGPoolIdList allPools;
  const Errno err = sgServices.reinitAllocMaps(sgP, 1, &allPools);
  dprintf("reinitmaps %s: err %d\n", name, err);
  sgP->EndUse();
  return err == E_OK ? 0 : kRefused;
}

// The stripe group of a test command's name with a use held, or null
// after saying that there is none.
StripeGroup *useNamedStripeGroup(const char *name)
{
  StripeGroup *sgP = nullptr;
  if (StripeGroupCfg::useStripeGroupByName(&sgP, name, 0, nullptr, -1) != E_OK || sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found.\n", name);
    return nullptr;
  }
  return sgP;
}

// "allocperiod FS [maps]": the allocation sync periods of the file system
// on this node end now rather than a minute after they began, its maps'
// and, without "maps" and where this node manages the file system, the
// allocation manager's; then the periodic sync runs as the kernel's
// periodic flush starts it.  A test waits for the work of a new period
// (queued frees applied, region changes reported; the manager's: a
// recovery's end, summary files made and written) without waiting for
// the minute.
int allocPeriodCommand(const char *rest)
{
  char name[256] = "";
  char what[8] = "";
  const int words = sscanf(rest, "%255s %7s", name, what);
  const bool mapsOnly = words == 2 && strcmp(what, "maps") == 0;
  if (words < 1 || (words == 2 && !mapsOnly))
    return kNotHandled;
  StripeGroup *sgP = useNamedStripeGroup(name);
  if (sgP == nullptr)
    return kRefused;
  if (SGAllocSet *setP = sgP->allocSetP.get())
    setP->endSyncPeriod();
  const bool manager = !mapsOnly && endAllocManagerPeriod(sgP);
  sgP->EndUse();
  const Errno err = PVXSyncFS(0);
  if (mapsOnly)
    dprintf("allocperiod %s maps: err %d\n", name, err);
  else
    dprintf("allocperiod %s: err %d, manager %d\n", name, err, manager ? 1 : 0);
  return err == E_OK ? 0 : kRefused;
}

// "sgpanic FS CODE": the file system panics on this node with CODE, as
// an error it cannot recover from would make it.
int sgPanicCommand(const char *rest)
{
  char name[256] = "";
  int code = 0;
  if (sscanf(rest, "%255s %d", name, &code) != 2 || code <= 0)
    return kNotHandled;
  StripeGroup *sgP = useNamedStripeGroup(name);
  if (sgP == nullptr)
    return kRefused;
  sgP->SGPanic(__FILE__, __LINE__, code, 0, 0);
  dprintf("sgpanic %s: code %d\n", name, code);
  sgP->EndUse();
  return 0;
}

// "pittraverse FS": a traversal of the debug purpose over FS from this
// node alone, its result printed; what a second traversal meets while
// one runs.
int pitTraverseCommand(const char *rest)
{
  char name[256] = "";
  if (sscanf(rest, "%255s", name) != 1)
    return kNotHandled;
  StripeGroup *sgP = useNamedStripeGroup(name);
  if (sgP == nullptr)
    return kRefused;
  SGPoolIdList all, none;
  Errno err = all.addToList(AllPoolsId);
  if (err == E_OK)
    err = ParallelInodeTraverse(sgP, all, none, PitForDebug, 0, nullptr, 0, 1, nullptr, -1, nullptr, PitNoFileset);
  dprintf("pittraverse %s: err %d\n", name, static_cast<int>(err));
  sgP->EndUse();
  return 0;
}

// "dmseq COUNT": COUNT tokens from the segment's counters on this thread,
// while the module's hook (`hook dm seq`) takes its own.
int dmSeqCommand(const char *rest)
{
  long count = 0;
  if (sscanf(rest, "%ld", &count) != 1 || count < 1 || count > 1000000)
    return kNotHandled;
  dmSeqRun r = dmTakeSeqRun(shSeg(), myNodeAddr.value(), count);
  dprintf("dmseq taken %ld err %d rising %d\n", r.taken, (int)r.err, r.rising ? 1 : 0);
  return 0;
}

// "dmsgel ID get", "dmsgel ID set LIST": a file system's event list read
// or set through the session manager (as a node that does not have the
// file system open asks); "dmsgel NAME send LIST": set at the manager
// from a node where the file system is open.
int dmSGEventListCommand(const char *rest)
{
  char what[256] = "", verb[8] = "";
  unsigned list = 0;
  const int n = sscanf(rest, "%255s %7s %i", what, verb, &list);
  if (n < 2 || (strcmp(verb, "get") != 0 && n != 3))
    return kNotHandled;
  uint32_t l = list;
  Errno err = E_INVAL;
  if (strcmp(verb, "send") == 0)
  {
    StripeGroup *sgP = nullptr;
    if (StripeGroupCfg::useStripeGroupByName(&sgP, what, 0, nullptr, -1) != E_OK || sgP == nullptr)
    {
      dprintf("stripe group \"%s\" not found.\n", what);
      return kRefused;
    }
    err = dmSendSGEventList(sgP, l);
    sgP->EndUse();
  }
  else
  {
    int bad = 0;
    const DiskUID id = DiskUID::parse(what, &bad);
    if (bad != 0 || (strcmp(verb, "get") != 0 && strcmp(verb, "set") != 0))
      return kNotHandled;
    err = dmSessMgrSetOrGetEventList(strcmp(verb, "set") == 0, id, &l);
  }
  dprintf("dmsgel %s: err %d list 0x%08X\n", verb, (int)err, l);
  return 0;
}

// "dmcleanupticks N": N ticks of the session clean-up clock at once (the
// clean-up time of a day has no key).
int dmCleanupTicksCommand(const char *rest)
{
  int count = 0;
  if (sscanf(rest, "%d", &count) != 1 || count < 1 || count > 1000)
    return kNotHandled;
  for (int i = 0; i < count; i++)
    dmHandleSessionCleanupTimeoutTick();
  dprintf("dmcleanupticks %d\n", count);
  return 0;
}

// "sanexport FS": the export request that the SAN service makes when a
// SAN client needs a file system that is not exported yet.
int sanExportCommand(const char *rest)
{
  char name[256] = "";
  if (sscanf(rest, "%255s", name) != 1)
    return kNotHandled;
  StripeGroup *sgP = useNamedStripeGroup(name);
  if (sgP == nullptr)
    return kRefused;
  Errno err = sgP->requestFluxarExport();
  dprintf("sanexport %s: err %d\n", name, err);
  sgP->EndUse();
  return err == E_OK ? 0 : kRefused;
}

// "intransit FS INO": whether inode INO of FS is still being created on
// this node or on any other node that mounts FS, as the manager's
// deferred deletions ask it ("intransit FS INO: err E", 16 for busy).
int inTransitCommand(const char *rest)
{
  char name[256] = "";
  long long ino = -1;
  if (sscanf(rest, "%255s %lld", name, &ino) != 2)
    return kNotHandled;
  StripeGroup *sgP = useNamedStripeGroup(name);
  if (sgP == nullptr)
    return kRefused;
  FileSystem *fsP = sgP->fsP.get();
  Errno err = fsP != nullptr && fsP->inodeMapP != nullptr ? fsP->inodeMapP->CheckIntransitInode(ino) : E_STALE;
  dprintf("intransit %s %lld: err %d\n", name, ino, err);
  sgP->EndUse();
  return err == E_OK ? 0 : kRefused;
}

// "brtprefetch FS INODE [show]": the cached file's byte-range token,
// when this node holds one, marked as a multi-acquire's prefetch marks
// it (its full mode and the token itself not used yet), so that the
// offer of an inode token revoke can be run; "show" only says the marks,
// whether a token is held and whether buffers and indirect blocks of the
// file are cached.
int brtPrefetchCommand(const char *rest)
{
  char name[129] = "", word[16] = "";
  int inode = 0;
  const int got = sscanf(rest, "%128s %d %15s", name, &inode, word);
  const bool show = got == 3 && strcmp(word, "show") == 0;
  if (got < 2 || inode < 0 || (got == 3 && !show))
    return kNotHandled;
  StripeGroup *sgP = debugUseOrSayNotFound(name);
  if (sgP == nullptr)
    return kRefused;
  const GlobalFS *g = gblFS();
  SharedHashTab *htP = g != nullptr ? g->OpenFileHTP.get() : nullptr;
  CacheObj *cP = nullptr;
  const ObjKey key{{sgP->sgUid.word[0], sgP->sgUid.word[1], static_cast<uint32_t>(inode), 0}};
  Errno err = htP == nullptr ? E_NOENT : htP->lookupAndHold(&cP, key, sgP, 0);
  if (err != E_OK || cP == nullptr || cP->isCompact())
  {
    dprintf("brtprefetch: inode %d not cached (err %d)\n", inode, err != E_OK ? err : E_NOENT);
    if (err == E_OK && cP != nullptr)
      cP->cacheObjReleM();
    sgP->EndUse();
    return kRefused;
  }
  auto *ofP = static_cast<OpenFile *>(cP);
  const bool held = !ofP->brLk.isEmpty();
  if (!show && held)
    ofP->brLk.flags |= ClientToken::CTF_PREFETCH_MODE | ClientToken::CTF_PREFETCH_UNUSED;
  dprintf("brtprefetch: inode %d marks 0x%X token %s buffers %s indirect %s\n", inode,
          ofP->brLk.flags & (ClientToken::CTF_PREFETCH_MODE | ClientToken::CTF_PREFETCH_UNUSED),
          held ? "held" : "none", ofP->firstBufferP.get() != nullptr ? "cached" : "none",
          ofP->metadata.indBlockListEmpty() ? "none" : "cached");
  ofP->cacheObjReleM();
  sgP->EndUse();
  return 0;
}

// The words after "test ".
int testWords(const char *rest)
{
  // "mbunserved": the registered mailbox types whose handler answers "not
  // supported" in this daemon now, in one line.
  if (strcmp(rest, "mbunserved") == 0)
  {
    std::string line = "mailbox types not served:";
    for (uint32_t t : mbUnservedTypes())
      line += " " + std::to_string(t);
    dprintf("%s.\n", line.c_str());
    return 0;
  }
  // "nsd server stop": this node's NSD server stops as at the daemon's
  // end ("nsd server stopped"); a reread of the NSD table starts it again.
  if (strcmp(rest, "nsd server stop") == 0)
  {
    nsdServerStop();
    dprintf("nsd server stopped\n");
    return 0;
  }
  if (strncmp(rest, "tokenperf ", 10) == 0)
    return debugTokenperfCommand(rest, rest + 10);
  if (strncmp(rest, "tm", 2) == 0)
  {
    int rc = tmTestCommand(rest, [](const char *name) {
      NodeAddr a;
      return debugResolveNode(myClusterCfg(), name, &a) ? a : NodeAddr();
    });
    return rc == 0 ? 0 : kNotHandled;
  }
  // "repairfs <n>": the file system repair's stand-in answers n (-1:
  // "not supported" again).  Each says when it is in place: the command
  // runs after the tool that sent it has ended.
  int answer = 0;
  if (sscanf(rest, "repairfs %d", &answer) == 1)
  {
    __atomic_store_n(&repairFSAnswer, answer, __ATOMIC_SEQ_CST);
    dprintf("repairfs: answer %d\n", answer);
    return 0;
  }
  // "repairfsflags <n>", "repairfsformat <n>": a real repair's flags and
  // the format version its steps go by (-1: its own again).
  if (sscanf(rest, "repairfsflags %d", &answer) == 1)
  {
    __atomic_store_n(&repairFSFlagsOverride, answer < 0 ? -1 : answer, __ATOMIC_SEQ_CST);
    dprintf("repairfsflags: %d\n", answer);
    return 0;
  }
  if (sscanf(rest, "repairfsformat %d", &answer) == 1)
  {
    __atomic_store_n(&repairFSFormatOverride, answer < 0 ? -1 : answer, __ATOMIC_SEQ_CST);
    dprintf("repairfsformat: %d\n", answer);
    return 0;
  }
  if (strncmp(rest, "dmseq ", 6) == 0)
    return dmSeqCommand(rest + 6);
  if (strncmp(rest, "dmsgel ", 7) == 0)
    return dmSGEventListCommand(rest + 7);
  if (strncmp(rest, "dmcleanupticks ", 15) == 0)
    return dmCleanupTicksCommand(rest + 15);
  if (strncmp(rest, "allocperiod ", 12) == 0)
    return allocPeriodCommand(rest + 12);
  if (strncmp(rest, "reinitmaps ", 11) == 0)
    return reinitMapsCommand(rest + 11);
  if (strncmp(rest, "sgpanic ", 8) == 0)
    return sgPanicCommand(rest + 8);
  if (strncmp(rest, "pittraverse ", 12) == 0)
    return pitTraverseCommand(rest + 12);
  if (strncmp(rest, "intransit ", 10) == 0)
    return inTransitCommand(rest + 10);
  if (strncmp(rest, "sanexport ", 10) == 0)
    return sanExportCommand(rest + 10);
  // "sanactive 0|1": what the SAN service is said to be here.
  if (sscanf(rest, "sanactive %d", &answer) == 1)
  {
    __atomic_store_n(&fluxarActiveAnswer, answer != 0 ? 1 : 0, __ATOMIC_RELEASE);
    return 0;
  }
  if (strncmp(rest, "dsrun ", 6) == 0)
    return dsRunTestCommand(rest + 6) == 0 ? 0 : kNotHandled;
  if (strncmp(rest, "sanstate ", 9) == 0)
    return sanStateTestCommand(rest + 9) == 0 ? 0 : kNotHandled;
  // "quota FS TYPE ID BLOCKUSAGE INODEUSAGE BLOCKSOFT": an entry of the
  // quota manager of FS changed and marked modified.
  {
    char fs[129] = "";
    int qtype = -1;
    unsigned id = 0;
    long long blocks = 0, soft = 0;
    int inodes = 0;
    if (sscanf(rest, "quota %128s %d %u %lld %d %lld", fs, &qtype, &id, &blocks, &inodes, &soft) == 6)
    {
      Errno qerr = quotaTestSetEntry(fs, qtype, id, blocks, inodes, soft);
      dprintf("quota test entry: err %d\n", qerr);
      return qerr == E_OK ? 0 : kRefused;
    }
  }
  // "quotagrace FS TYPE ID SECONDSAGO": the id's block grace time put in
  // the past, its shares called back first.
  {
    char fs[129] = "";
    int qtype = -1, ago = 0;
    unsigned id = 0;
    if (sscanf(rest, "quotagrace %128s %d %u %d", fs, &qtype, &id, &ago) == 4)
    {
      Errno qerr = quotaTestExpireGrace(fs, qtype, id, ago);
      dprintf("quota test grace: err %d\n", qerr);
      return qerr == E_OK ? 0 : kRefused;
    }
  }
  if (strncmp(rest, "brtprefetch ", 12) == 0)
    return brtPrefetchCommand(rest + 12);
  if (strncmp(rest, "quiesce ", 8) == 0)
    return quiesceCommand(rest + 8, true);
  if (strncmp(rest, "resume ", 7) == 0)
    return quiesceCommand(rest + 7, false);
  return kNotHandled;
}

const bool installed = (debugTestCommandP = testWords, true);

}  // namespace

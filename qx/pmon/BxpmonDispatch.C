#include "qx/pmon/BxpmonDispatch.h"

#include <string.h>

#include "qx/pmon/BxpmonDiskHist.h"
#include "qx/pmon/BxpmonDiskStats.h"
#include "qx/pmon/BxpmonIoStats.h"
#include "qx/pmon/BxpmonLimits.h"
#include "qx/pmon/BxpmonMsg.h"
#include "qx/pmon/exporter/BxpmonNodeList.h"
#include "qx/pmon/BxpmonNodeListCmd.h"
#include "qx/pmon/BxpmonNodeHist.h"
#include "qx/pmon/BxpmonNodeNugget.h"
#include "qx/pmon/BxpmonNsdStats.h"
#include "qx/pmon/BxpmonReset.h"
#include "qx/pmon/BxpmonRpcReplies.h"
#include "qx/pmon/EECommand.h"
#include "qx/pmon/exporter/EEPaths.h"
#include "qx/pmon/exporter/EventsExporterAnchor.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

// What a request accepts after its name.
enum ArgRule
{
  argAny,        // anything, passed on
  argNone,       // nothing at all
  argOptional,   // an optional argument, no rest
  argReset,      // none or "reset", no rest
  argDiskStats,  // none; "reset" without rest; "f" with a filter
  argNodeList,   // "+", "?", "-", "~", "!" or "populate", rest passed on
  argNsdReset,   // none; "l" or "lp" without rest
  argResetAll,   // none; "all", "l" or "lp" without rest
  argHistogram,  // a subcommand and its data, checked by the histogram code
};

struct Request;
// The request, the connection's kind, the flag bits, the argument and the
// rest of the line (each null when absent).
using Handler = Errno (*)(const Request &req, int type, unsigned flags, const char *arg, const char *rest,
                          EEReply *replyP);

struct Request
{
  const char *name;
  int code;
  int multi;
  ArgRule rule;
  Handler handler;  // null: not served by this node yet
};

Errno where(const Request &req, int, unsigned, const char *, const char *, EEReply *replyP)
{
  BxpmonNodeNugget me;
  return replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _p_ %d _ns_ %s\n", req.name, me.addr, me.name,
                     eventsExporterTcpPort, eventsExporterNamedSocketFile);
}

// The platform is reported by its index in the monitor's platform table:
// this daemon runs on 64-bit x86 only.
Errno version(const Request &req, int, unsigned, const char *, const char *, EEReply *replyP)
{
  BxpmonNodeNugget me;
  return replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _p_ %s _f_ 0x%x _v_ %d _lv_ %d _vt_ %d\n", req.name,
                     me.addr, me.name, "X86_64", 0x80, 3, 1, 0);
}

Errno how(const Request &req, int type, unsigned, const char *, const char *, EEReply *replyP)
{
  BxpmonNodeNugget me;
  char port[16];
  const char *kind = "other";
  if (type == eeNamedSocket)
    kind = eventsExporterNamedSocketFile;
  else if (type == eeRpcRequest)
    kind = "RPC";
  else if (type == eeAdminRequest)
    kind = "brixadm";
  else if (type == eeDaemonPort || type == eeExporterPort)
  {
    (void)snprintf(port, sizeof port, "%d", eventsExporterTcpPort);
    kind = port;
  }
  return replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _h_ %s\n", req.name, me.addr, me.name, kind);
}

// "edpc" and "ddpc": only the node's own named socket may open or close the
// daemon port to monitor clients.
Errno daemonPortSwitch(const Request &req, int type, unsigned, const char *, const char *, EEReply *replyP)
{
  int want = strcmp(req.name, "edpc") == 0 ? 1 : 0;
  int rc = 2;
  if (type == eeNamedSocket)
    rc = eventsExporter_edpc.exchange(want) == want ? 1 : 0;
  BxpmonNodeNugget me;
  return replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _rc_ %d\n", req.name, me.addr, me.name, rc);
}

Errno totalIo(const Request &req, int, unsigned flags, const char *, const char *, EEReply *replyP)
{
  return processBxpmon_ioStats(req.name, flags | (strcmp(req.name, "tgis") == 0 ? bxpmonLong : 0u), replyP);
}

Errno mountedIo(const Request &req, int, unsigned flags, const char *, const char *, EEReply *replyP)
{
  return ioStats_loop(req.name, flags | (strcmp(req.name, "gis") == 0 ? bxpmonLong : 0u), replyP);
}

Errno perFsIo(const Request &req, int, unsigned flags, const char *, const char *, EEReply *replyP)
{
  return fs_ioStats_loop(req.name, flags | (strcmp(req.name, "gfis") == 0 ? bxpmonLong : 0u), replyP);
}

// The histogram requests, with their subcommand and its data.
Errno histogram(const Request &req, const char *arg, const char *rest, EEReply *replyP)
{
  if (strcmp(req.name, "all_h") == 0)
    return processBxpmon_allHistograms(req.name, arg, rest, replyP);
  Bxpmon_HistogramControl *ctlP = bxpmonHistogramControl(req.name);
  if (strcmp(req.name, "dh") == 0 || strcmp(req.name, "nsd_dh") == 0)
    return processBxpmon_diskHistogram(ctlP, req.name, arg, rest, replyP);
  return processBxpmon_histogram(ctlP, req.name, arg, rest, replyP);
}

// "ds" and "dst", with the filter after "f".
Errno diskIo(const Request &req, const char *arg, const char *rest, unsigned flags, EEReply *replyP)
{
  Disk_FS_Filters filter;
  if (arg != nullptr && strcmp(arg, "f") == 0 && filter.populate(rest) != E_OK)
    return 216;
  if (strcmp(req.name, "dst") == 0)
    flags |= bxpmonShortDisk;
  return processBxpmon_nodeStats(0, req.name, flags, replyP, &filter);
}

Errno fsIo(const Request &req, int, unsigned flags, const char *, const char *, EEReply *replyP)
{
  return processBxpmon_nodeStats(1, req.name, flags | bxpmonSummary, replyP, nullptr);
}

Errno nodeIo(const Request &req, int, unsigned flags, const char *, const char *, EEReply *replyP)
{
  return processBxpmon_nodeStats(2, req.name, flags | bxpmonPerNode | bxpmonSummary, replyP, nullptr);
}

Errno clientLimit(const Request &req, int, unsigned, const char *arg, const char *, EEReply *replyP)
{
  return processBxpmon_clientLimit(req.name, arg, replyP);
}

Errno moreRanges(const Request &req, int, unsigned, const char *arg, const char *, EEReply *replyP)
{
  return processBxpmon_moreRanges(req.name, arg, replyP);
}

// "nsd_ds", "nsd_dst" and "nsd_ns": the disks served here.
Errno nsdIo(const Request &req, int, unsigned flags, const char *, const char *, EEReply *replyP)
{
  flags |= bxpmonNsd;
  if (strcmp(req.name, "nsd_ns") == 0)
    return processBxpmon_nsd_ns_Stats(req.name, flags | bxpmonSummary, replyP);
  return processBxpmon_nsd_ds_Stats(req.name, flags | (strcmp(req.name, "nsd_dst") == 0 ? bxpmonShortDisk : 0u),
                                    replyP);
}

unsigned resetFlags(const char *arg)
{
  if (arg == nullptr)
    return 0;
  return strcmp(arg, "l") == 0 ? bxpmonResetTimes : strcmp(arg, "lp") == 0 ? bxpmonResetExtremes : 0u;
}

Errno nsdReset(const Request &req, int, unsigned, const char *arg, const char *, EEReply *replyP)
{
  return processBxpmon_nsdReset(req.name, resetFlags(arg), replyP);
}

Errno reset(const Request &req, int, unsigned, const char *arg, const char *, EEReply *replyP)
{
  if (arg != nullptr && strcmp(arg, "all") == 0)
    return processBxpmon_resetAll(req.name, arg, replyP);
  return processBxpmon_fsReset(req.name, resetFlags(arg), replyP);
}

Errno test(const Request &req, int type, unsigned, const char *arg, const char *rest, EEReply *replyP)
{
  return processBxpmon_test(type, req.name, arg, rest, replyP);
}

// Ordered by name; the codes follow except that "tgis" stands before "tis".
const Request kRequests[] = {
  {"all_h", 0, 1, argHistogram, nullptr},          {"clientLimit", 1, 0, argOptional, clientLimit},
  {"ddpc", 2, 0, argNone, daemonPortSwitch}, {"dh", 3, 1, argHistogram, nullptr},
  {"ds", 4, 1, argDiskStats, nullptr},       {"dst", 5, 1, argDiskStats, nullptr},
  {"edpc", 6, 0, argNone, daemonPortSwitch}, {"fis", 7, 1, argReset, perFsIo},
  {"fs", 8, 1, argReset, fsIo},           {"gis", 9, 1, argReset, mountedIo},
  {"gfis", 10, 1, argReset, perFsIo},        {"h", 11, 0, argNone, how},
  {"is", 12, 1, argReset, mountedIo},          {"moreRanges", 13, 1, argOptional, moreRanges},
  {"n", 14, 0, argNodeList, nullptr},        {"nh", 15, 1, argHistogram, nullptr},
  {"ns", 16, 1, argReset, nodeIo},          {"nsd_dh", 17, 1, argHistogram, nullptr},
  {"nsd_ds", 18, 1, argReset, nsdIo},      {"nsd_dst", 19, 1, argReset, nsdIo},
  {"nsd_nh", 20, 1, argHistogram, nullptr},        {"nsd_ns", 21, 1, argReset, nsdIo},
  {"nsd_reset", 22, 1, argNsdReset, nsdReset}, {"reset", 23, 1, argResetAll, reset},
  {"rh", 24, 1, argHistogram, nullptr},            {"test", 25, 0, argAny, test},
  {"tgis", 27, 1, argReset, totalIo},        {"tis", 26, 1, argReset, totalIo},
  {"v", 28, 1, argNone, version},            {"w", 29, 1, argNone, where},
};
static_assert(sizeof kRequests / sizeof kRequests[0] == 30);

const Request *bxpmonXlateRequest(const char *name)
{
  for (const Request &r : kRequests)
    if (strcmp(r.name, name) == 0)
      return &r;
  return nullptr;
}

bool isOneOf(const char *word, std::initializer_list<const char *> words)
{
  for (const char *w : words)
    if (strcmp(word, w) == 0)
      return true;
  return false;
}

bool argumentsFit(ArgRule rule, const char *arg, const char *rest)
{
  switch (rule)
  {
    case argAny:
    case argHistogram:
      return true;
    case argNone:
      return arg == nullptr && rest == nullptr;
    case argOptional:
      return rest == nullptr;
    case argReset:
      return rest == nullptr && (arg == nullptr || strcmp(arg, "reset") == 0);
    case argDiskStats:
      return arg == nullptr || (strcmp(arg, "reset") == 0 && rest == nullptr) ||
             (strcmp(arg, "f") == 0 && rest != nullptr);
    case argNodeList:
      return arg != nullptr && isOneOf(arg, {"+", "?", "-", "~", "!", "populate"});
    case argNsdReset:
      return rest == nullptr && (arg == nullptr || isOneOf(arg, {"l", "lp"}));
    case argResetAll:
      return rest == nullptr && (arg == nullptr || isOneOf(arg, {"all", "l", "lp"}));
  }
  return false;
}

const char *skipBlanks(const char *p)
{
  if (p == nullptr)
    return nullptr;
  p += strspn(p, " \t\n");
  return *p == '\0' ? nullptr : p;
}

// `processBxpmonCommandMulti`: the request sent to every node of the list.
Errno sendToNodeList(BxpmonNodeList *listP, const char *name, const char *arg, const char *rest, EEReply *replyP)
{
  char *lineP = bxpmon_reassembleRequest(name, arg, rest);
  if (lineP == nullptr)
    return E_NOMEM;
  Errno err = listP->addrVec() == nullptr
                ? E_NOMEM
                : bxpmonSendRequest(myClusterCfg(), listP->addrVec(), listP->addrVecCount(), lineP, replyP);
  free(lineP);
  return err;
}

// A list of this node alone is answered here, framed like an answer of
// the message service.
bool listIsJustMe(const BxpmonNodeList *listP)
{
  ClusterConfiguration *ccP = myClusterCfg();
  return __atomic_load_n(&bxpmon_nodeList_justMe_disabled, __ATOMIC_RELAXED) == 0 && listP->isNodeListJustMe(ccP != nullptr ? ccP->myAddr : myNodeAddr);
}

Errno runHere(const Request &req, int type, const char *arg, const char *rest, EEReply *replyP)
{
  unsigned flags = (arg != nullptr && strcmp(arg, "reset") == 0) ? unsigned(bxpmonReset) : 0u;
  if (req.rule == argDiskStats)
    return diskIo(req, arg, rest, flags, replyP);
  if (req.rule == argHistogram)
    return histogram(req, arg, rest, replyP);
  return req.handler(req, type, flags, arg, rest, replyP);
}

}  // namespace

int bxpmon_nodeList_justMe_disabled = 0;

const char *xlateErrno(Errno err)
{
  switch (err)
  {
    case 0:
      return nullptr;
    case 12:
      return "storage";
    case 16:
      return "already-in-use";
    case 19:
      return "no filesystems mounted";
    case 22:
      return "argument not valid";
    case 216:
      return "bad-command";
    default:
      return "unexpected-bxpmon-error";
  }
}

const char *processBxpmonCommand(int type, BxpmonNodeList *listP, const char *name, const char *arg,
                                 const char *rest, EEReply *replyP, Errno *errP)
{
  const char *rawRest = rest;
  rest = skipBlanks(rest);
  if (name == nullptr)
    return "object";
  const Request *reqP = bxpmonXlateRequest(name);
  if (reqP == nullptr || !argumentsFit(reqP->rule, arg, rest))
    return xlateErrno(216);
  Errno err = E_OK;
  bool closeSub = false;
  if (reqP->rule == argNodeList)
  {
    // A request on behalf of another node edits a list that ends with it.
    BxpmonNodeList scratch;
    err = processBxpmon_nodeListRequest(listP != nullptr ? listP : &scratch, reqP->name, arg, rawRest, replyP);
  }
  else if (reqP->multi && listP != nullptr && listP->count() > 0 && !listIsJustMe(listP))
    err = sendToNodeList(listP, reqP->name, arg, rest, replyP);
  else if (reqP->handler == nullptr && reqP->rule != argDiskStats && reqP->rule != argHistogram)
    return "unexpected-bxpmon-error";
  else
  {
    closeSub = reqP->multi && listP != nullptr && listP->count() > 0;
    err = runHere(*reqP, type, arg, rest, replyP);
  }
  if (err == E_OK && closeSub)
    err = replyP->add("_subresponse_ end\n");
  if (err == E_NOMEM)
    *errP = E_NOMEM;
  return (err == E_NOMEM || err == 216) ? xlateErrno(err) : nullptr;
}

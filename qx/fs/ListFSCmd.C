// The attribute list (qxlsfs, and bxlsfs, the administration form that
// hides the tuning attributes): every argument is checked before the first
// line, each line comes from the descriptor in memory, and only the quota
// lines ask the file system manager, whose failure shows "none".
#include <langinfo.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/disk/Disk.h"
#include "qx/fs/FSReportCmds.h"
#include "qx/fs/alloc/QuotaClient.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

const int ListMsgSet = ListFSMsgSet;
// The quota-type words are of the daemon's catalogue set 8.
const int QuotaWordSet = 8;
// Manager searches of the quota query; each failed exchange costs one.
const int MaxQuotaAttempts = 10;
// A list of names wraps once its line holds more than this many characters.
const int WrapAt = 160;

// The attributes in table order and where they are shown.
enum : int
{
  Both = 0,
  InternalOnly = 4,
  InternalOnlyW = 8,
  WithPools = 2,
};
struct Attr
{
  char letter;
  int mark;
};
const Attr attrTable[] = {
    {'s', Both}, {'l', InternalOnly}, {'f', Both}, {'i', Both}, {'I', Both},  {'m', Both},
    {'M', Both}, {'p', InternalOnly}, {'r', Both}, {'R', Both}, {'j', Both},  {'w', InternalOnlyW},
    {'D', Both}, {'k', Both},         {'a', Both}, {'n', Both}, {'c', InternalOnly}, {'B', Both},
    {'Q', Both}, {'F', Both},         {'V', Both}, {'x', InternalOnly}, {'u', Both}, {'z', Both},
    {'L', InternalOnly}, {'E', Both}, {'S', Both}, {'P', WithPools}, {'d', Both},
};
const int NAttrs = static_cast<int>(sizeof attrTable / sizeof attrTable[0]);
static_assert(NAttrs == 29);

const Attr *findAttr(const char *arg)
{
  if (arg[0] != '-' || arg[1] == '\0' || arg[2] != '\0')
    return nullptr;
  for (const Attr &a : attrTable)
    if (a.letter == arg[1])
      return &a;
  return nullptr;
}

bool shownIn(const Attr &a, bool admin)
{
  return !admin || a.mark == Both || a.mark == WithPools;
}

const char *baseOf(const char *path)
{
  const char *slash = path != nullptr ? strrchr(path, '/') : nullptr;
  return slash != nullptr ? slash + 1 : path != nullptr ? path : "";
}

void usage(int fd, const char *progPath)
{
  if (is_bx_command(progPath))
    (void)eprintf(fd, ListMsgSet, 72,
                  "Usage: %s Device [-a] [-B] [-C] [-d]%s [-E] [-f] [-F] [-i] [-I]%s\n"
                  "                     [-m] [-M] [-n] [-Q] [-r] [-R] [-s]%s [-S]%s [-V]\n",
                  "bxlsfs", " [-D]", " [-k]", " [-z]", " [-P]");
  else
    (void)eprintf(fd, ListMsgSet, 71,
                  "Usage: %s Device [-s] [-l] [-f] [-i] [-I]%s\n"
                  "                     [-E] [-S] [-m] [-M] [-r] [-R] [-p] [-w]%s\n"
                  "                     [-a] [-n] [-c] [-B] [-Q] [-F]%s [-V] [-x]%s [-d] [-L]%s\n",
                  baseOf(progPath), " [-k]", " [-D]", " [-z]", " [-P]", " [-u]");
}

// The two flag triples of the quota lines, all clear unless an answer
// says otherwise.
struct QuotaFlags
{
  int32_t enforced[3] = {0, 0, 0};
  int32_t defaults[3] = {0, 0, 0};
};

// The manager's answer to message 22: at least the Errno word and the
// record, in the sender's byte order.  22 for a short reply.
Errno takeQuotaReply(const QxcReply &r, QuotaFlags *flagsP)
{
  if (r.reply_len < 0)
    return E_INVAL;
  QuotaMsgView v(quotaReplyLayout(quotaMsgCheckQuotaOnOff), r.reply_data, static_cast<size_t>(r.reply_len));
  Errno err = v.cnvmsg(r.peer);
  if (err != E_OK)
    return err;
  if (v.wordAt(0) != E_OK)
    return v.wordAt(0);
  for (int t = 0; t < 3; t++)
  {
    flagsP->enforced[t] = v.wordAt(4 + 4 * static_cast<size_t>(t));
    flagsP->defaults[t] = v.wordAt(16 + 4 * static_cast<size_t>(t));
  }
  return E_OK;
}

// This node's quota client's switches, when it has a client for the file
// system; read under the table mutex, which the client's end takes before
// the client goes.
bool clientQuotaFlags(StripeGroup *sgP, QuotaFlags *flagsP)
{
  ThMutex &tm = SGTableMutex();
  tm.acquire();
  const QuotaClient *qcP = sgP->quClientP.get();
  for (int t = 0; qcP != nullptr && t < 3; t++)
  {
    bool enforced = false, defaults = false;
    if (qcP->kindSwitches(t, &enforced, &defaults))
    {
      flagsP->enforced[t] = enforced ? 1 : 0;
      flagsP->defaults[t] = defaults ? 1 : 0;
    }
  }
  tm.release();
  return qcP != nullptr;
}

// Asks the file system manager which quota types are enforced and which
// have default quotas; any failure leaves the flags clear.  A refusal of
// this node's closing manager is asked again once the close has yielded
// to this command's use; at most MaxQuotaAttempts exchanges are tried.
QuotaFlags askQuotaFlags(StripeGroup *sgP)
{
  QuotaFlags flags;
  // A node that counts the file system's quotas itself knows; the manager
  // is asked only by the others.
  if (clientQuotaFlags(sgP, &flags))
    return flags;
  if (cmdSGCalls.rpcStart == nullptr)
    return flags;
  Errno prev = E_OK;
  int32_t gen = 0;
  const char *name = sgP->getName();
  for (int attempt = 0; attempt < MaxQuotaAttempts; attempt++)
  {
    NodeAddr mgr(-1);
    if (cmdSGCalls.rpcStart(sgP, &mgr, &gen, prev, 0) != E_OK)
      break;
    QxcReply r;
    r.clear();
    (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(QuotaService, QuotaVersion), quotaMsgCheckQuotaOnOff, 1, &mgr,
                    &r, nullptr, static_cast<int>(strlen(name)) + 1, name, QXC_PL_END);
    Errno err;
    if (r.status == QxcReply::success)
      err = takeQuotaReply(r, &flags);
    else if (r.status == QxcReply::node_failed)
      err = E_POLL_ERROR;
    else
      err = r.err != E_OK ? r.err : E_IO;
    qxcFreeReplyData(1, &r);
    if (err == E_OK)
      return flags;
    flags = QuotaFlags();
    if (sgP->refusedByOwnClose(mgr, err))
    {
      // The manager, this node, serves again once the close has yielded;
      // another manager is not to be waited for.
      sgP->waitForCloseToStepAside();
      prev = E_OK;
      continue;
    }
    prev = err;
  }
  return flags;
}

// Prints the option word's " %s  " head of a name list, then each name
// followed by ";" (the last by two blanks), wrapping above WrapAt
// characters, and pads a short unwrapped list to the description column.
struct NameList
{
  int fd;
  const char *option;
  int count = 0;
  bool wrapped = false;

  void begin() { (void)cprintf(fd, ListMsgSet, 26, " %s  ", option); }
  void add(const char *name, bool last)
  {
    if (count > WrapAt)
    {
      (void)cprintf(fd, 0, 0, "\n");
      begin();
      count = 0;
      wrapped = true;
    }
    (void)cprintf(fd, 0, 0, "%s%s", name, last ? "  " : ";");
    count += static_cast<int>(strlen(name)) + 1;
  }
  void end()
  {
    if (!wrapped && count <= 12)
    {
      char spaces[15] = "              ";
      spaces[14 - count] = '\0';
      (void)cprintf(fd, 0, 0, "%s", spaces);
    }
  }
};

void printDiskList(int fd, const char *option, StripeGroup *sgP)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  auto listed = [&](int slot) {
    const SGDiskData *d = g.getDiskData(slot + 1);
    return d != nullptr && d->status != NotInUse && d->status != BeingDeleted;
  };
  int last = -1;
  for (int i = 0; i < g.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
    if (listed(i))
      last = i;
  NameList l{fd, option};
  l.begin();
  for (int i = 0; i <= last; i++)
    if (listed(i))
    {
      Disk *diskP = sgP->getDisk(i);
      l.add(diskP != nullptr && diskP->getName() != nullptr ? diskP->getName() : "", i == last);
    }
  l.end();
  (void)cprintf(fd, ListMsgSet, 27, "Disks in file system\n");
}

void printPoolList(int fd, const char *option, StripeGroup *sgP)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  if (g.curFmtVersion <= 900 || g.poolDataP == nullptr)
    return;
  int last = -1;
  for (int s = 0; s < g.maxSGPoolItems; s++)
    if (g.poolDataP[s].poolStatus != PoolNotInUse)
      last = s;
  NameList l{fd, option};
  l.begin();
  for (int s = 0; s <= last; s++)
    if (g.poolDataP[s].poolStatus != PoolNotInUse)
    {
      const char *name = sgP->getStoragePoolName(g.poolDataP[s].poolId);
      l.add(name != nullptr ? name : "", s == last);
    }
  l.end();
  (void)cprintf(fd, ListMsgSet, 99, "Disk storage pools in file system\n");
}

double versionOf(int32_t v)
{
  switch (v)
  {
    case 6:
      return 1.00;
    case 7:
      return 2.00;
    case 8:
      return 2.01;
    case 9:
      return 3.00;
    default:
      return v / 100.0;
  }
}

const char *stripeMethodName(int32_t m)
{
  switch (m)
  {
    case 1:
      return "balancedRandom";
    case 2:
      return "random";
    case 3:
      return "roundRobin";
    case 4:
      return "balancedRoundRobin";
    default:
      return "unknown";
  }
}

const char *aclName(int32_t a)
{
  if (a == 0 || a == 1)
    return "posix";
  if (a == 2)
    return "nfs4";
  if (a == INT32_MAX)
    return "all";
  return "???";
}

int clampInt(int64_t v)
{
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// A yes/no line: the words from the tool's catalogue, given back at once.
void printYesNo(int fd, int number, const char *format, const char *option, bool value, StripeGroup *sgP)
{
  char *yes = nullptr, *no = nullptr;
  Errno err = get_std_nls_str(fd, YESSTR, &yes);
  if (err == E_OK)
    err = get_std_nls_str(fd, NOSTR, &no);
  if (err == E_OK)
    (void)cprintf(fd, ListMsgSet, number, format, option, value ? yes : no);
  else
    (void)printErrnoMsg(fd, err, sgP);
  free(yes);
  free(no);
}

void printAttr(int fd, StripeGroup *sgP, char letter)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  const char opt[3] = {'-', letter, '\0'};
  switch (letter)
  {
    case 'B':
      (void)cprintf(fd, ListMsgSet, 60, " %s  %-14d Block size\n", opt,
                    clampInt(static_cast<int64_t>(g.subblockSize) * g.subblocksPerFullBlock));
      break;
    case 'D':
      (void)cprintf(fd, ListMsgSet, 45, " %s  %-14s File locking semantics in effect\n", opt,
                    g.SMBCIFSSemantic == 1 ? "nfs4" : "posix");
      break;
    case 'E':
      printYesNo(fd, 46, " %s  %-14s Exact mtime mount option\n", opt, sgP->approxMtime == 0, sgP);
      break;
    case 'F':
      (void)cprintf(fd, ListMsgSet, 73, " %s  %-14d Maximum number of inodes\n", opt, g.maxInodes);
      break;
    case 'I':
      (void)cprintf(fd, ListMsgSet, 33, " %s  %-14d Indirect block size in bytes\n", opt, g.indirectBlockSize);
      break;
    case 'L':
    {
      int nBlocks = 0;
      int64_t dataBytes = 0;
      if (LogFile::layoutLogFile(sgP, g.logFileSize, &nBlocks, &dataBytes) != E_OK)
        nBlocks = 0;
      (void)cprintf(fd, ListMsgSet, 75, " %s  %-14d Logfile size\n", opt,
                    clampInt(static_cast<int64_t>(nBlocks) * g.subblockSize * g.subblocksPerFullBlock));
      break;
    }
    case 'M':
      (void)cprintf(fd, ListMsgSet, 36, " %s  %-14d Maximum number of metadata replicas\n", opt,
                    g.defaultMaxMetadataReplicas);
      break;
    case 'P':
      printPoolList(fd, opt, sgP);
      break;
    case 'Q':
    {
      QuotaFlags q = askQuotaFlags(sgP);
      char enforced[33] = "", defaults[33] = "";
      bld_qStr(q.enforced[0] == 1, q.enforced[1] == 1, q.enforced[2] == 1, enforced);
      bld_qStr(q.defaults[0] == 1, q.defaults[1] == 1, q.defaults[2] == 1, defaults);
      (void)cprintf(fd, ListMsgSet, 61, " %s  %-14s Quotas enforced\n", opt, enforced);
      (void)cprintf(fd, ListMsgSet, 62, " %s  %-14s Default quotas enabled\n", "  ", defaults);
      break;
    }
    case 'R':
      (void)cprintf(fd, ListMsgSet, 38, " %s  %-14d Maximum number of data replicas\n", opt, g.defaultMaxDataReplicas);
      break;
    case 'S':
      printYesNo(fd, 47, " %s  %-14s Suppress atime mount option\n", opt, sgP->noAtime != 0, sgP);
      break;
    case 'V':
      (void)cprintf(fd, ListMsgSet, 74, " %s  %-14.2f File system version. Highest supported version: %0.2f\n", opt,
                    versionOf(g.curFmtVersion), 9.03);
      break;
    case 'a':
      (void)cprintf(fd, ListMsgSet, 42, " %s  %-14d Estimated average file size\n", opt, g.avgFileSize);
      break;
    case 'c':
      (void)cprintf(fd, ListMsgSet, 59, " %s  %-14d Maximum concurrent I/O operations per disk\n", opt,
                    g.ioParallelism < 0 ? 0 : g.ioParallelism);
      break;
    case 'd':
      printDiskList(fd, opt, sgP);
      break;
    case 'f':
      (void)cprintf(fd, ListMsgSet, 31, " %s  %-14d Minimum fragment size in bytes\n", opt, g.subblockSize);
      break;
    case 'i':
      (void)cprintf(fd, ListMsgSet, 32, " %s  %-14d Inode size in bytes\n", opt, g.inodeSize);
      break;
    case 'j':
      (void)cprintf(fd, ListMsgSet, 34, " %s  %-14s Block allocation type\n", opt,
                    g.blockMapType == 1 ? "cluster" : "scatter");
      break;
    case 'k':
      (void)cprintf(fd, ListMsgSet, 87, " %s  %-14s ACL semantics in effect\n", opt, aclName(g.AclSupport));
      break;
    case 'l':
      (void)cprintf(fd, ListMsgSet, 30, " %s  %-14d Logical sector size in bytes\n", opt,
                    sectorSizeOrDefault(g.sectorSize));
      break;
    case 'm':
      (void)cprintf(fd, ListMsgSet, 35, " %s  %-14d Default number of metadata replicas\n", opt,
                    g.defaultMetadataReplicas);
      break;
    case 'n':
      (void)cprintf(fd, ListMsgSet, 43, " %s  %-14d Estimated number of nodes that will mount file system\n", opt,
                    g.nNodes);
      break;
    case 'p':
      (void)cprintf(fd, ListMsgSet, 28, " %s  %-14d Prefetch buffers\n", opt, g.prefetchBuffers);
      break;
    case 'r':
      (void)cprintf(fd, ListMsgSet, 37, " %s  %-14d Default number of data replicas\n", opt, g.defaultDataReplicas);
      break;
    case 's':
      (void)cprintf(fd, ListMsgSet, 29, " %s  %-14s Stripe method\n", opt, stripeMethodName(g.stripeMethod));
      break;
    case 'u':
      printYesNo(fd, 48, " %s  %-14s Support for large LUNs?\n", opt, g.diskAddrSize == 12, sgP);
      break;
    case 'w':
      (void)cprintf(fd, ListMsgSet, 41, " %s  %-14u Maximum expected disk I/O latency in milliseconds\n", opt,
                    static_cast<unsigned>(g.longIOWarnLen.tv_sec * 1000u + g.longIOWarnLen.tv_nsec / 1000000u));
      break;
    case 'x':
      (void)cprintf(fd, ListMsgSet, 40, " %s  %-14d Aggressiveness level of tokens prefetch\n", opt,
                    g.tokenPrefetchLevel);
      break;
    case 'z':
      printYesNo(fd, 44, " %s  %-14s Is DMAPI enabled?\n", opt, g.EnableDmapi == 1, sgP);
      break;
    default:
      break;
  }
}

}  // namespace

bool is_bx_command(const char *path)
{
  return strncmp(baseOf(path), "bx", 2) == 0;
}

void quotasString(char *buf, int len, int32_t user, int32_t group, int32_t fileset)
{
  if (buf == nullptr || len <= 0)
    return;
  buf[0] = '\0';
  const bool set[3] = {user != 0, group != 0, fileset != 0};
  const char *words[3] = {CatGets(QuotaWordSet, 43, "user"), CatGets(QuotaWordSet, 44, "group"),
                          CatGets(QuotaWordSet, 45, "fileset")};
  // Whole words only: a word that does not fit ends the text before it.
  size_t at = 0;
  bool any = false;
  for (int t = 0; t < 3; t++)
  {
    if (!set[t])
      continue;
    any = true;
    const size_t need = strlen(words[t]) + (at > 0 ? 1 : 0);
    if (at + need >= static_cast<size_t>(len))
      return;
    (void)snprintf(buf + at, static_cast<size_t>(len) - at, "%s%s", at > 0 ? ";" : "", words[t]);
    at += need;
  }
  if (!any)
    (void)snprintf(buf, static_cast<size_t>(len), "%s", CatGets(QuotaWordSet, 46, "none"));
}

void bld_qStr(int32_t user, int32_t group, int32_t fileset, char *out32)
{
  char text[33];
  quotasString(text, sizeof text, user, group, fileset);
  memcpy(out32, text, 32);
}

Errno runQXListFS(int fd, StripeGroup *sgP, int argc, char **argv)
{
  const char *prog = argc > 0 ? argv[0] : "qxlsfs";
  Errno err = deviceArgsCheck(fd, sgP, argc, 0, usage, prog);
  if (err != E_OK)
    return err;
  const bool admin = is_bx_command(prog);
  for (int i = 2; i < argc; i++)
  {
    const Attr *a = findAttr(argv[i]);
    if (a == nullptr || !shownIn(*a, admin))
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, argv[i]);
      usage(fd, prog);
      return E_INVAL;
    }
    if (a->letter == 'P' && sgP->sgDesc.curFmtVersion <= 900)
    {
      (void)eprintf(fd, ListMsgSet, 101, "Storage pools have not been enabled for file system '%s'.\n",
                    sgP->getFullName());
      return 236;
    }
  }
  // Not mounted here: the mount flags the lines show are those of the
  // options configured for the file system.
  if (!sgP->mountedHere && sgP->mountOptionsP.get() != nullptr)
    sgP->scanMountOptions(sgP->mountOptionsP.get(), 1);
  (void)cprintf(fd, ListMsgSet, 25,
                "flag value          description\n"
                "---- -------------- -----------------------------------------------------\n");
  if (argc <= 2)
  {
    for (const Attr &a : attrTable)
      if (shownIn(a, admin))
        printAttr(fd, sgP, a.letter);
  }
  else
    for (int i = 2; i < argc; i++)
      printAttr(fd, sgP, argv[i][1]);
  return E_OK;
}

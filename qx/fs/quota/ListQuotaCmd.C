// The list quota command (code 20, see ListQuotaCmd.h): the caller's
// words checked against the tool process, the options, one quotaMsgSGList
// per file system and id, a line (or with -q the warnings) per type.
#include "qx/fs/quota/ListQuotaCmd.h"

#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/classes/basic/textParse.h"
#include "qx/fs/quota/EditQuota.h"
#include "qx/fs/quota/QuotaClt.h"
#include "qx/fs/quota/QuotaDeviceName.h"
#include "qx/fs/quota/QuotaFilesetNames.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/fs/quota/QuotaOnOffCmd.h"
#include "qx/fs/quota/ReportQuotaCmd.h"
#include "qx/fs/quota/ToolCredentials.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

const int LsSet = 1;
const Errno E_LS_OFFLINE = 46;
const Errno E_LS_PERM = 1;
const int MaxCallerGroups = 64;
const char *const LsTypeNames[MAXQUOTAS] = {"USR", "GRP", "FILESET"};

void lsUsage(int fd, const char *prog)
{
  (void)eprintf(fd, LsSet, 34, "Usage: %s [-u User | -g Group | -j Fileset] [-v | -q] [-e] [Device[ Device...]]\n",
                prog);
  (void)eprintf(fd, LsSet, 35, "         or\n       %s -d {-u | -g | -j} [Device[ Device...]]\n", prog);
}

// The caller as the tool's last words name it.
struct Caller
{
  uint32_t uid = 0;
  std::vector<uint32_t> groups;
  int words = 0;  // how many of argv they took
};

bool numberWord(const char *w, uint32_t *vP)
{
  if (!alldigits(w))
    return false;
  const unsigned long long v = strtoull(w, nullptr, 10);
  if (v > 0xFFFFFFFFull)
    return false;
  *vP = static_cast<uint32_t>(v);
  return true;
}

// The caller's words off the end; false when they are not the tool's.
bool takeCaller(int argc, char **argv, Caller *cP)
{
  uint32_t n = 0;
  if (argc < 3 || !numberWord(argv[argc - 1], &n) || n > MaxCallerGroups || static_cast<int>(n) + 3 > argc)
    return false;
  const int first = argc - 2 - static_cast<int>(n);
  if (!numberWord(argv[first], &cP->uid))
    return false;
  for (int i = first + 1; i < argc - 1; i++)
  {
    uint32_t g = 0;
    if (!numberWord(argv[i], &g))
      return false;
    cP->groups.push_back(g);
  }
  cP->words = static_cast<int>(n) + 2;
  return true;
}

// The words must be the tool process's own: its real user and groups it
// is in.
bool callerProven(const Caller &c, const ToolCredentials *credP)
{
  if (credP == nullptr || c.uid != credP->uid)
    return false;
  for (uint32_t g : c.groups)
    if (!credP->hasGroup(g))
      return false;
  return true;
}

struct LsArgs
{
  FlagsQuList f{};
  const char *user = nullptr, *group = nullptr, *fileset = nullptr;
  int dType = -1;
  std::vector<std::string> devices;
};

bool takesName(int i, int n, char **argv)
{
  return i + 1 < n && argv[i + 1][0] != '-';
}

Errno parseLsArgs(int fd, int n, char **argv, const char *prog, LsArgs *a)
{
  FlagsQuList &f = a->f;
  for (int i = 1; i < n; i++)
  {
    const char *w = argv[i];
    if (!strcmp(w, "-u") || !strcmp(w, "-g"))
    {
      const bool user = w[1] == 'u';
      (user ? f.uflag : f.gflag)++;
      if (takesName(i, n, argv))
        (user ? a->user : a->group) = argv[++i];
    }
    else if (!strcmp(w, "-j"))
    {
      f.jflag++;
      if (!takesName(i, n, argv))
      {
        lsUsage(fd, prog);
        return E_INVAL;
      }
      a->fileset = argv[++i];
    }
    else if (!strcmp(w, "-v"))
      f.vflag++;
    else if (!strcmp(w, "-q"))
      f.qflag++;
    else if (!strcmp(w, "-e"))
      f.eflag++;
    else if (!strcmp(w, "-d"))
    {
      f.dflag++;
      const char *t = i + 1 < n ? argv[i + 1] : "";
      a->dType = !strcmp(t, "-u") ? USRQUOTA : !strcmp(t, "-g") ? GRPQUOTA : !strcmp(t, "-j") ? FILESETQUOTA : -1;
      if (a->dType < 0)
      {
        lsUsage(fd, prog);
        return E_INVAL;
      }
      i++;
    }
    else if (!strcmp(w, "-"))
    {
      lsUsage(fd, prog);
      return E_INVAL;
    }
    else
      a->devices.emplace_back(bypassDevPrefix(w));
  }
  const bool bad = (f.vflag && f.qflag) || (f.uflag && f.gflag && f.jflag) ||
                   (f.dflag && (f.qflag || f.vflag || f.eflag || f.uflag || f.gflag || f.jflag || f.dflag > 1));
  if (bad)
  {
    lsUsage(fd, prog);
    return E_INVAL;
  }
  if (f.dflag)
  {
    (a->dType == USRQUOTA ? f.uflag : a->dType == GRPQUOTA ? f.gflag : f.jflag) = 1;
    a->user = a->group = a->fileset = nullptr;
  }
  else if (!f.uflag && !f.gflag && !f.jflag)
    f.uflag = 1;
  return E_OK;
}

// What one pass lists: the ids and the fileset's name.
struct Pass
{
  IdQuList ids{0, 0, 0};
  bool haveGroup = false;
};

// The answer to quotaMsgSGList, taken apart from its 204 bytes.
struct LsReply
{
  OnOffReply status;
  QuotaInfo info[MAXQUOTAS];
};
const size_t LsReplyBytes = sizeof(OnOffReply) + MAXQUOTAS * sizeof(QuotaInfo);
static_assert(LsReplyBytes == 204);

void adjustRoots(const LsArgs &a, LsReply *r, bool defaultOff[MAXQUOTAS])
{
  const int32_t asked[MAXQUOTAS] = {a.f.uflag, a.f.gflag, a.f.jflag};
  Errno *status[MAXQUOTAS] = {&r->status.userErr, &r->status.groupErr, &r->status.filesetErr};
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    QuotaInfo &q = r->info[t];
    defaultOff[t] = false;
    if (!asked[t] || *status[t] != E_OK || q.quoId != 0)
      continue;
    if (!a.f.dflag)
    {
      q.blockHardLimit = q.blockSoftLimit = 0;
      q.inodeHardLimit = q.inodeSoftLimit = 0;
      continue;
    }
    // The manager's root record: any other entry type is not one.
    const int32_t et = q.entryType;
    if (et != RESERVED_ENTRY && et != ROOT_ENTRY_DEFAULT_ON && et != ROOT_ENTRY_DEFAULT_OFF)
      *status[t] = E_VALIDATE;
    else if (et == ROOT_ENTRY_DEFAULT_OFF)
      defaultOff[t] = true;
    else
      q.blockUsage = q.blockInDoubt = q.inodeUsage = q.inodeInDoubt = 0;
  }
}

void printWarnings(int fd, const char *dev, int t, const QuotaInfo &q, int64_t now)
{
  const char *tn = LsTypeNames[t];
  if (q.blockHardLimit > 0 && q.blockUsage >= q.blockHardLimit)
    (void)cprintf(fd, LsSet, 62, "%s Block limit reached on %s\n", tn, dev);
  else if (q.blockSoftLimit > 0 && q.blockUsage > q.blockSoftLimit)
  {
    if (now < static_cast<uint32_t>(q.blockGraceTime))
      (void)cprintf(fd, LsSet, 63, "%s In block grace period on %s\n", tn, dev);
    else
      (void)cprintf(fd, LsSet, 64, "%s Over block quota on %s\n", tn, dev);
  }
  if (q.inodeHardLimit > 0 && q.inodeUsage >= q.inodeHardLimit)
    (void)cprintf(fd, LsSet, 59, "%s File limit reached on %s\n", tn, dev);
  else if (q.inodeSoftLimit > 0 && q.inodeUsage > q.inodeSoftLimit)
  {
    if (now < static_cast<uint32_t>(q.inodeGraceTime))
      (void)cprintf(fd, LsSet, 60, "%s In file grace period on %s\n", tn, dev);
    else
      (void)cprintf(fd, LsSet, 61, "%s Over file quota on %s\n", tn, dev);
  }
}

void printLine(int fd, const LsArgs &a, const char *prog, const char *dev, const char *remark, int t, Errno err,
               const QuotaInfo &q, bool defaultOff)
{
  const char *tn = LsTypeNames[t];
  if (err == E_QUOTA_NOT_ENABLED)
    (void)cprintf(fd, LsSet, 338, "%s: no %s quota management enabled\n", dev, tn);
  else if (err != E_OK)
    (void)cprintf(fd, LsSet, 325, "Error while performing %s on %s\n", prog, dev);
  else if (a.f.dflag && defaultOff)
    (void)cprintf(fd, LsSet, 48, "%-10s %-8s    default quota is off\n", dev, tn);
  else if (q.blockHardLimit <= 0 && q.blockSoftLimit <= 0 && q.inodeHardLimit <= 0 && q.inodeSoftLimit <= 0)
  {
    if (a.f.dflag)
      (void)cprintf(fd, LsSet, 76, "%-10s %-8s    no default limits %25s\n", dev, tn, remark);
    else
      (void)cprintf(fd, LsSet, 75, "%-10s %-8s    no limits %35s\n", dev, tn, remark);
  }
  else if (q.blockUsage <= 0 && q.inodeUsage <= 0 && q.blockInDoubt <= 0 && q.inodeInDoubt <= 0 && !a.f.vflag &&
           !a.f.dflag)
    (void)cprintf(fd, LsSet, 58, "%-10s %-8s       none %50s\n", dev, tn, remark);
  else if (a.f.dflag)
    (void)cprintf(fd, LsSet, 56, "%-10s %-8s %10lld %10lld  |  %8d %8d %s\n", dev, tn,
                  static_cast<long long>(q.blockSoftLimit), static_cast<long long>(q.blockHardLimit),
                  q.inodeSoftLimit, q.inodeHardLimit, remark);
  else
  {
    char bg[64] = "none", ig[64] = "none";
    if (q.quoId != 0)
    {
      (void)timeprt(static_cast<uint32_t>(q.blockGraceTime), 1, bg);
      (void)timeprt(static_cast<uint32_t>(q.inodeGraceTime), 1, ig);
    }
    const long long bd = q.blockInDoubt < 0 ? -q.blockInDoubt : q.blockInDoubt;
    const int id = q.inodeInDoubt < 0 ? -q.inodeInDoubt : q.inodeInDoubt;
    (void)cprintf(fd, LsSet, 55, "%-10s %-8s %10lld %10lld %10lld %10lld %8s | %8d %7d %8d %8d %8s %s\n", dev, tn,
                  static_cast<long long>(q.blockUsage), static_cast<long long>(q.blockSoftLimit),
                  static_cast<long long>(q.blockHardLimit), bd, bg, q.inodeUsage, q.inodeSoftLimit,
                  q.inodeHardLimit, id, ig, remark);
  }
}

struct ListState
{
  bool headerDone = false;
  bool filesetFound = false;
};

// One file system of a pass: asked and printed.  Its result.
Errno listOne(int fd, const LsArgs &a, const char *prog, const std::string &device, Pass p, ListState *st)
{
  const char *dev = device.c_str();
  StripeGroup *sgP = nullptr;
  Errno err = useQuotaDevice(&sgP, dev, fd);
  if (err != E_OK)
    return err;
  const std::string remark = owningClusterRemark(sgP);
  if (a.fileset != nullptr)
  {
    const int64_t id = alldigits(a.fileset) ? -1 : quotaFilesetId(sgP, fd, a.fileset);
    if (id < 0)
    {
      sgP->EndUse();
      return E_OK;
    }
    p.ids.filesetId = static_cast<uint32_t>(id);
    st->filesetFound = true;
  }
  char buf[LsReplyBytes] = {};
  QuotaMgrAnswer ans{buf, static_cast<int>(sizeof buf), 0};
  err = quotaMgrCall(sgP, quotaMsgSGList, &a.f, static_cast<int>(sizeof a.f), &p.ids, static_cast<int>(sizeof p.ids),
                     nullptr, 0, &ans, false, nullptr);
  if (err == E_OK && ans.len < static_cast<int>(sizeof buf))
    err = E_VALIDATE;
  if (err != E_OK)
  {
    if (err == E_QUOTA_NOT_ENABLED)
      (void)cprintf(fd, LsSet, 341, "%s: no quota management enabled\n", dev);
    else if (err == E_LS_OFFLINE)
      (void)printCLEM(fd, CLEM_NOT_READY);
    else
    {
      (void)eprintf(fd, LsSet, 335, "An error occurred while executing command for %s:\n", dev);
      (void)printErrnoMsg(fd, err, sgP);
    }
    sgP->EndUse();
    return err;
  }
  sgP->EndUse();
  LsReply r;
  memcpy(&r.status, buf, sizeof r.status);
  for (int t = 0; t < MAXQUOTAS; t++)
    memcpy(&r.info[t], buf + sizeof(OnOffReply) + static_cast<size_t>(t) * sizeof(QuotaInfo), sizeof(QuotaInfo));
  bool defaultOff[MAXQUOTAS];
  adjustRoots(a, &r, defaultOff);
  if (!st->headerDone && !(a.f.qflag && !a.f.dflag))
  {
    if (a.f.dflag)
      (void)cprintf(fd, LsSet, 50,
                    "                   Default Block Limits    |  Default File Limits\nFilesystem type       quota "
                    "     limit     |     quota    limit Remarks\n");
    else
      (void)cprintf(fd, LsSet, 49,
                    "                         Block Limits                                    |     File Limits\n"
                    "Filesystem type             KB      quota      limit   in_doubt    grace |    files   quota    "
                    "limit in_doubt    grace  Remarks\n");
    st->headerDone = true;
  }
  const int32_t asked[MAXQUOTAS] = {a.f.uflag, a.f.gflag, a.f.jflag};
  const Errno status[MAXQUOTAS] = {r.status.userErr, r.status.groupErr, r.status.filesetErr};
  const int64_t now = time(nullptr);
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    if (!asked[t])
      continue;
    if (a.f.qflag && !a.f.dflag)
    {
      if (status[t] == E_OK)
        printWarnings(fd, dev, t, r.info[t], now);
    }
    else
      printLine(fd, a, prog, dev, remark.c_str(), t, status[t], r.info[t], defaultOff[t]);
  }
  return E_OK;
}

}  // namespace

namespace {

// The ids of the passes: one per group with -g (the named one, or each
// of the caller's), else one.  False after the message of a name that is
// not known.
bool buildPasses(int fd, const LsArgs &a, const Caller &c, std::vector<Pass> *passesP)
{
  Pass base;
  if (!a.f.dflag)
  {
    base.ids.userId = c.uid;
    if (a.user != nullptr)
    {
      const int64_t id = quotaLookupId(fd, a.user, false);
      if (id < 0)
        return false;
      base.ids.userId = static_cast<uint32_t>(id);
    }
  }
  if (!a.f.gflag)
  {
    passesP->push_back(base);
    return true;
  }
  base.haveGroup = true;
  if (a.f.dflag)
    passesP->push_back(base);
  else if (a.group != nullptr)
  {
    const int64_t id = quotaLookupId(fd, a.group, true);
    if (id < 0)
      return false;
    base.ids.groupId = static_cast<uint32_t>(id);
    passesP->push_back(base);
  }
  else
    for (uint32_t g : c.groups)
    {
      base.ids.groupId = g;
      passesP->push_back(base);
    }
  return true;
}

// A caller other than root lists its own user and groups only, and no
// default limits.
bool permitted(const LsArgs &a, const Caller &c, const std::vector<Pass> &passes)
{
  if (c.uid == 0)
    return true;
  if (a.f.dflag)
    return false;
  for (const Pass &p : passes)
  {
    if (a.f.uflag && p.ids.userId != c.uid)
      return false;
    if (!p.haveGroup)
      continue;
    bool member = false;
    for (uint32_t g : c.groups)
      member = member || g == p.ids.groupId;
    if (!member)
      return false;
  }
  return true;
}

void groupTitle(int fd, uint32_t gid)
{
  char buf[4096];
  struct group g, *gp = nullptr;
  std::string name = std::to_string(gid);
  if (getgrgid_r(gid, &g, buf, sizeof buf, &gp) == 0 && gp != nullptr && gp->gr_name[0] != '\0')
    name = gp->gr_name;
  (void)cprintf(fd, LsSet, 53, "\nDisk quotas for group %s (gid %d):\n", name.c_str(), static_cast<int>(gid));
}

}  // namespace

Errno runQXListQuota(int fd, int argc, char **argv, const ToolCredentials *credP)
{
  const char *prog = "qxlsquota";
  if (argc > 0)
  {
    const char *s = strrchr(argv[0], '/');
    prog = s != nullptr ? s + 1 : argv[0];
  }
  if (argc > 1 && (!strcmp(argv[1], "-?") || !strcmp(argv[1], "-h") || !strcmp(argv[1], "--help") ||
                   !strcmp(argv[1], "--")))
  {
    lsUsage(fd, prog);
    return E_INVAL;
  }
  Caller c;
  if (!takeCaller(argc, argv, &c) || !callerProven(c, credP))
  {
    (void)printErrnoMsg(fd, E_LS_PERM, nullptr);
    return E_LS_PERM;
  }
  LsArgs a;
  Errno err = parseLsArgs(fd, argc - c.words, argv, prog, &a);
  if (err != E_OK)
    return err;
  std::vector<Pass> passes;
  if (!buildPasses(fd, a, c, &passes))
    return E_INVAL;
  if (!permitted(a, c, passes))
  {
    (void)printErrnoMsg(fd, E_LS_PERM, nullptr);
    return E_LS_PERM;
  }
  if (a.devices.empty())
    a.devices = quotaEnabledFileSystems();
  if (a.devices.empty())
  {
    (void)eprintf(fd, LsSet, 355, "No quota enabled file system found.\n");
    return E_INVAL;
  }
  ListState st;
  Errno result = E_OK;
  for (const Pass &p : passes)
  {
    if (p.haveGroup && !a.f.dflag)
      groupTitle(fd, p.ids.groupId);
    for (const std::string &d : a.devices)
      result = listOne(fd, a, prog, d, p, &st);
  }
  if (a.fileset != nullptr && !st.filesetFound)
  {
    (void)eprintf(fd, LsSet, 183, "%s: no such fileset\n", a.fileset);
    return E_INVAL;
  }
  return result;
}

void installListQuotaCommands()
{
  setCmdHandler(20, [](CmdRun &r) -> Errno {
    ToolCredentials cred;
    const bool proven = toolCredentialsOf(r.toolPid, r.toolAddr, &cred) == E_OK;
    return runQXListQuota(*r.fdP, r.argc, r.argv, proven ? &cred : nullptr);
  });
  setCmdHandler(21, cmdHandlerNoSG<runQXReportQuota>);
}

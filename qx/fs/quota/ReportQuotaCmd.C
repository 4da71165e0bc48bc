// The report quota command (code 21, see ReportQuotaCmd.h): the options,
// one quotaMsgSGReport per file system, a line per entry.
#include "qx/fs/quota/QuotaDeviceName.h"
#include "qx/fs/quota/ReportQuotaCmd.h"

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/classes/basic/textParse.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/quota/EditQuota.h"
#include "qx/fs/quota/QuotaClt.h"
#include "qx/fs/quota/QuotaFilesetNames.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/fs/quota/QuotaOnOffCmd.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

const int RepSet = 1;
const Errno E_REP_OFFLINE = 46;
const size_t NameField = 60;
const char *const RepTypeNames[MAXQUOTAS] = {"USR", "GRP", "FILESET"};

void repUsage(int fd, const char *prog)
{
  (void)eprintf(fd, RepSet, 37, "Usage: %s [-u] [-g] [-j] [-e] [-q] [-n] [-v] {Device[ Device...] | -a}\n", prog);
}

struct RepArgs
{
  FlagsQuReport f{};
  std::vector<std::string> devices;
};

Errno parseRepArgs(int fd, int argc, char **argv, const char *prog, RepArgs *a)
{
  if (argc < 2)
  {
    (void)printCLEM(fd, CLEM_TOO_FEW_ARGS);
    repUsage(fd, prog);
    return E_INVAL;
  }
  const char *first = argv[1];
  if (!strcmp(first, "-?") || !strcmp(first, "-h") || !strcmp(first, "--help") || !strcmp(first, "--"))
  {
    repUsage(fd, prog);
    return E_INVAL;
  }
  FlagsQuReport &f = a->f;
  struct
  {
    const char *opt;
    int32_t *count;
  } const opts[] = {{"-u", &f.uflag}, {"-g", &f.gflag}, {"-j", &f.jflag}, {"-v", &f.vflag},
                    {"-e", &f.eflag}, {"-n", &f.nflag}, {"-q", &f.qflag}, {"-a", &f.aflag}};
  int i = 1;
  for (; i < argc; i++)
  {
    if (!strcmp(argv[i], "-"))
    {
      repUsage(fd, prog);
      return E_INVAL;
    }
    bool known = false;
    for (const auto &o : opts)
      if (!strcmp(argv[i], o.opt))
      {
        (*o.count)++;
        known = true;
      }
    if (!known)
      break;
    // -a reports in the verbose layout.
    if (!strcmp(argv[i], "-a"))
      f.vflag++;
  }
  for (; i < argc; i++)
    a->devices.emplace_back(bypassDevPrefix(argv[i]));
  if (a->devices.empty() && f.aflag == 0)
  {
    repUsage(fd, prog);
    return E_INVAL;
  }
  if (f.uflag == 0 && f.gflag == 0 && f.jflag == 0 && f.qflag == 0)
    f.uflag = f.gflag = f.jflag = 1;
  if (f.aflag)
  {
    a->devices = quotaEnabledFileSystems();
    if (a->devices.empty())
    {
      (void)eprintf(fd, RepSet, 355, "No quota enabled file system found.\n");
      return E_INVAL;
    }
  }
  return E_OK;
}

// The name of an id as the report shows it: from the host's databases or
// the fileset records, else (and with -n) its number.
std::string nameOf(StripeGroup *sgP, int fd, int type, uint32_t id, bool numeric)
{
  std::string name;
  char buf[4096];
  if (!numeric && type == USRQUOTA)
  {
    struct passwd p, *pp = nullptr;
    if (getpwuid_r(id, &p, buf, sizeof buf, &pp) == 0 && pp != nullptr)
      name = pp->pw_name;
  }
  else if (!numeric && type == GRPQUOTA)
  {
    struct group g, *gp = nullptr;
    if (getgrgid_r(id, &g, buf, sizeof buf, &gp) == 0 && gp != nullptr)
      name = gp->gr_name;
  }
  else if (!numeric)
    name = quotaFilesetName(sgP, fd, id);
  if (name.empty())
    name = std::to_string(id);
  return name.substr(0, NameField - 1);
}

bool isEmpty(const QuotaInfo &q)
{
  return q.blockUsage == 0 && q.blockHardLimit == 0 && q.blockSoftLimit == 0 && q.blockInDoubt == 0 &&
         q.inodeUsage == 0 && q.inodeHardLimit == 0 && q.inodeSoftLimit == 0 && q.inodeInDoubt == 0;
}

void zeroLimits(QuotaInfo *q)
{
  q->blockHardLimit = q->blockSoftLimit = 0;
  q->inodeHardLimit = q->inodeSoftLimit = 0;
}

long long absLL(long long v)
{
  return v < 0 ? -v : v;
}

void printEntry(int fd, StripeGroup *sgP, const FlagsQuReport &f, int type, QuotaInfo q)
{
  // The root has no limits of its own; a user root that holds only its
  // limits is still a line.
  if (type != USRQUOTA && q.quoId == 0)
    zeroLimits(&q);
  if (isEmpty(q) && !(f.vflag && type == FILESETQUOTA))
    return;
  if (type == USRQUOTA && q.quoId == 0)
    zeroLimits(&q);
  const std::string name = nameOf(sgP, fd, type, q.quoId, f.nflag > 0);
  char bg[64] = "none", ig[64] = "none";
  if (q.quoId != 0)
  {
    (void)timeprt(static_cast<uint32_t>(q.blockGraceTime), 1, bg);
    (void)timeprt(static_cast<uint32_t>(q.inodeGraceTime), 1, ig);
  }
  const long long bu = q.blockUsage, bs = q.blockSoftLimit, bh = q.blockHardLimit, bd = absLL(q.blockInDoubt);
  const int id = q.inodeInDoubt < 0 ? -q.inodeInDoubt : q.inodeInDoubt;
  if (f.vflag)
    (void)cprintf(fd, RepSet, 57, "%-10s %-8s %10lld %10lld %10lld %10lld %8s | %8d %7d %8d %8d %8s %-10s\n",
                  name.c_str(), RepTypeNames[type], bu, bs, bh, bd, bg, q.inodeUsage, q.inodeSoftLimit,
                  q.inodeHardLimit, id, ig, quotaEntryTypeText(static_cast<uint32_t>(q.entryType)));
  else
    (void)cprintf(fd, RepSet, 54, "%-10s %-8s %10lld %10lld %10lld %10lld %8s | %8d %7d %8d %8d %8s\n",
                  name.c_str(), RepTypeNames[type], bu, bs, bh, bd, bg, q.inodeUsage, q.inodeSoftLimit,
                  q.inodeHardLimit, id, ig);
}

// The report's answer of one file system: its status words, then the
// lines.  237 when no type asked for could be reported.
Errno printReport(int fd, StripeGroup *sgP, const char *dev, const FlagsQuReport &f, const std::vector<char> &data)
{
  RepReply rep;
  memcpy(&rep, data.data(), sizeof rep);
  const Errno status[MAXQUOTAS] = {rep.userErr, rep.groupErr, rep.filesetErr};
  const int32_t asked[MAXQUOTAS] = {f.uflag, f.gflag, f.jflag};
  const int32_t counts[MAXQUOTAS] = {rep.numUsers, rep.numGroups, rep.numFilesets};
  bool left[MAXQUOTAS] = {};
  bool anyAsked = false, anyLeft = false;
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    if (status[t] == E_QUOTA_NOT_ENABLED)
      (void)cprintf(fd, RepSet, 338, "%s: no %s quota management enabled\n", dev, RepTypeNames[t]);
    left[t] = asked[t] > 0 && status[t] == E_OK && (t != FILESETQUOTA || sgP->sgDesc.curFmtVersion > 901);
    anyAsked = anyAsked || asked[t] > 0;
    anyLeft = anyLeft || left[t];
  }
  if (status[0] != E_OK && status[1] != E_OK && status[2] != E_OK)
    return E_QUOTA_NOT_ENABLED;
  if (f.qflag)
    for (int t = 0; t < MAXQUOTAS; t++)
      if (status[t] == E_OK)
        (void)cprintf(fd, RepSet, 66, "%-10s %-8s quota is %s; default quota is %s\n", dev, RepTypeNames[t],
                      rep.quotaOn[t] ? "on" : "off", rep.defaultQuotaOn[t] ? "on" : "off");
  if (!anyLeft)
    return anyAsked ? E_QUOTA_NOT_ENABLED : E_OK;
  if (f.vflag)
  {
    std::string types;
    for (int t = 0; t < MAXQUOTAS; t++)
      if (left[t])
        types += std::string(RepTypeNames[t]) + " ";
    (void)cprintf(fd, RepSet, 65, "*** Report for %s quotas on %s\n", types.c_str(), dev);
  }
  const char *header =
      "                         Block Limits                                    |                     File Limits\n"
      "Name       type             KB      quota      limit   in_doubt    grace |    files   quota    limit "
      "in_doubt    grace%s\n";
  (void)cprintf(fd, RepSet, f.vflag ? 52 : 51, header, f.vflag ? " entryType" : "");
  size_t at = sizeof rep;
  for (int t = 0; t < MAXQUOTAS; t++)
    for (int32_t i = 0; i < counts[t]; i++, at += sizeof(QuotaInfo))
    {
      QuotaInfo q;
      memcpy(&q, data.data() + at, sizeof q);
      if (left[t])
        printEntry(fd, sgP, f, t, q);
    }
  return E_OK;
}

Errno reportOne(int fd, const FlagsQuReport &flags, const char *dev)
{
  StripeGroup *sgP = nullptr;
  Errno err = useQuotaDevice(&sgP, dev, fd);
  if (err != E_OK)
    return err;
  // A file system of another cluster is answered by the owning cluster's
  // manager; this node never opens it as its own, which would make it
  // appoint itself that file system's manager.
  if (!ownedByOtherCluster(sgP))
    err = PVXOpenFS(sgP, OpenForMgmnt, 0, fd);
  if (err != E_OK)
  {
    sgP->EndUse();
    return err;
  }
  std::vector<char> data;
  QuotaMgrAnswer ans;
  ans.wholeP = &data;
  FlagsQuReport f = flags;
  err = quotaMgrCall(sgP, quotaMsgSGReport, &f, static_cast<int>(sizeof f), nullptr, 0, nullptr, 0, &ans, false,
                     nullptr);
  // A reply whose records do not hold what its counts announce is not
  // read.
  if (err == E_OK && (ans.len < static_cast<int>(sizeof(RepReply)) || data.size() < sizeof(RepReply)))
    err = E_VALIDATE;
  if (err == E_QUOTA_NOT_ENABLED)
    (void)cprintf(fd, RepSet, 341, "%s: no quota management enabled\n", dev);
  else if (err == E_REP_OFFLINE)
    (void)printCLEM(fd, CLEM_NOT_READY);
  else if (err != E_OK)
  {
    (void)eprintf(fd, RepSet, 335, "An error occurred while executing command for %s:\n", dev);
    (void)printErrnoMsg(fd, err, sgP);
  }
  if (err == E_OK)
    err = printReport(fd, sgP, dev, flags, data);
  sgP->EndUse();
  return err;
}

}  // namespace

Errno runQXReportQuota(int fd, int argc, char **argv)
{
  const char *prog = "qxrepquota";
  if (argc > 0)
  {
    const char *s = strrchr(argv[0], '/');
    prog = s != nullptr ? s + 1 : argv[0];
  }
  RepArgs a;
  Errno err = parseRepArgs(fd, argc, argv, prog, &a);
  if (err != E_OK)
    return err;
  Errno result = E_OK;
  for (const std::string &d : a.devices)
    result = reportOne(fd, a.f, d.c_str());
  return result;
}

// The edit quota commands (codes 22 and 39): the limits of users, groups or
// filesets, the grace periods of a quota type, or a type's default limits,
// edited as a text in the tool's editor and sent to each file system's
// quota manager (see EditQuota.h).
#include "qx/fs/quota/EditQuota.h"

#include <ctype.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/cfgmgr/RepositoryQueries.h"
#include "qx/classes/basic/textParse.h"
#include "qx/fs/quota/QuotaClt.h"
#include "qx/fs/quota/QuotaDeviceName.h"
#include "qx/fs/quota/QuotaFilesetNames.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/fs/quota/QuotaOnOffCmd.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

const int Set = 1;
const Errno E_OFFLINE = 46;
const Errno E_FORMAT = 326;
const Errno E_NEGATIVE = 224;
const Errno E_HARD_BELOW_SOFT = 223;
const Errno E_NEGATIVE_GRACE = 222;
const Errno E_OLD_FORMAT = 236;

const char *const UsageText =
    "Usage: %s {-u [-p ProtoUser] User... |\n                  -g [-p ProtoGroup] Group... |\n"
    "                  -j [-p ProtoFileset] Fileset... |\n                  -d {-u User... | -g Group... | -j "
    "Fileset} |\n                  -t {-u | -g | -j}}\n";

const char *baseName(const char *p)
{
  const char *s = strrchr(p, '/');
  return s != nullptr ? s + 1 : p;
}

void usage(int fd, const char *prog)
{
  (void)eprintf(fd, Set, 20, UsageText, baseName(prog));
}

void usage_editdef(int fd, const char *prog)
{
  (void)eprintf(fd, Set, 31, "Usage: %s {-u | -g | -j} Device\n", baseName(prog));
}

const char *typeName(int type)
{
  return type == USRQUOTA ? "USR" : type == GRPQUOTA ? "GRP" : "FILESET";
}

// A fileset by its name in the file system's records; digits are never a
// fileset name.
int64_t getFID(StripeGroup *sgP, int fd, const char *name)
{
  if (sgP->sgDesc.curFmtVersion <= 901 || alldigits(name))
    return -1;
  return quotaFilesetId(sgP, fd, name);
}

struct ListReply
{
  OnOffReply status;
  QuotaInfo info[3];
};

// quotaMsgSGList of one id on the file system: the reply's status as the
// command counts it (237 first, then 46, then the first other).
Errno listIds(StripeGroup *sgP, const FlagsQuList &flags, const IdQuList &ids, ListReply *outP)
{
  char buf[sizeof(OnOffReply) + 3 * sizeof(QuotaInfo)] = {};
  QuotaMgrAnswer ans{buf, static_cast<int>(sizeof buf), 0};
  Errno err = quotaMgrCall(sgP, quotaMsgSGList, &flags, static_cast<int>(sizeof flags), &ids,
                           static_cast<int>(sizeof ids), nullptr, 0, &ans, false, nullptr);
  if (err != E_OK)
    return err;
  if (ans.len != static_cast<int>(sizeof buf))
    return E_INVAL;
  memcpy(&outP->status, buf, sizeof outP->status);
  for (int i = 0; i < 3; i++)
    memcpy(&outP->info[i], buf + sizeof(OnOffReply) + i * sizeof(QuotaInfo), sizeof(QuotaInfo));
  const Errno w[3] = {outP->status.userErr, outP->status.groupErr, outP->status.filesetErr};
  for (Errno e : w)
    if (e == E_QUOTA_NOT_ENABLED)
      return e;
  for (Errno e : w)
    if (e == E_OFFLINE)
      return e;
  for (Errno e : w)
    if (e != E_OK)
      return e;
  return E_OK;
}

Errno sendEdit(StripeGroup *sgP, int msgType, const FlagsQuEdit &f, const QuotaInfo &info)
{
  int32_t result = 0;
  QuotaMgrAnswer ans{&result, static_cast<int>(sizeof result), 0};
  Errno err = quotaMgrCall(sgP, msgType, &f, static_cast<int>(sizeof f), &info, static_cast<int>(sizeof info),
                           nullptr, 0, &ans, false, nullptr);
  if (err == E_OK && ans.len != static_cast<int>(sizeof result))
    err = E_INVAL;
  return err != E_OK ? err : result;
}

// The text's lines without the empty ones.
std::vector<std::string> linesOf(const char *text)
{
  std::vector<std::string> out;
  for (const char *p = text; *p != '\0';)
  {
    const char *nl = strchr(p, '\n');
    size_t n = nl != nullptr ? static_cast<size_t>(nl - p) : strlen(p);
    if (n > 0)
      out.emplace_back(p, n);
    p += n + (nl != nullptr ? 1 : 0);
  }
  return out;
}

std::string removeBlanks(const char *s)
{
  std::string out;
  for (; *s != '\0'; s++)
    if (*s != ' ' && *s != '\t')
      out += *s;
  return out;
}

Errno cvtBytes(int fd, const char *field, int64_t *outP)
{
  std::string v = removeBlanks(field);
  long long n = 0;
  if (v.empty() || validate_and_cvt_int64(fd, nullptr, v.c_str(), &n, 1, 0, 0, 0, 0) != E_OK)
    return E_FORMAT;
  *outP = n;
  return E_OK;
}

Errno FETCH_VAL(int fd, const char *text, int64_t *useP, int64_t *softP, int64_t *hardP)
{
  char u[129], s[129], h[129];
  if (sscanf(text,
             " blocks in use: %128[0-9KkMmGg ], limits (soft = %128[0-9KkMmGg ], hard = %128[0-9KkMmGg ])", u,
             s, h) < 3)
    return E_FORMAT;
  Errno err = cvtBytes(fd, u, useP);
  if (err == E_OK)
    err = cvtBytes(fd, s, softP);
  if (err == E_OK)
    err = cvtBytes(fd, h, hardP);
  return err;
}

// The name a line of the text starts with, a final ':' off.
std::string fsNameOf(const std::string &line, bool anyColon)
{
  std::string w = line.substr(0, line.find_first_of(" \t"));
  if ((anyColon ? w.find(':') != std::string::npos : w.size() > 1) && !w.empty() && w.back() == ':')
    w.pop_back();
  return w;
}

Errno parseLimitPair(int fd, const std::string &blocks, const std::string &inodes, std::vector<QuotaUse> &list)
{
  const size_t colon = blocks.find(':');
  if (colon == std::string::npos)
    return E_FORMAT;
  int64_t use = 0, soft = 0, hard = 0;
  Errno err = FETCH_VAL(fd, blocks.c_str() + colon + 1, &use, &soft, &hard);
  if (err != E_OK)
    return err;
  int iu = 0, is = 0, ih = 0;
  if (sscanf(inodes.c_str(), "\tinodes in use: %d, limits (soft = %d, hard = %d)", &iu, &is, &ih) != 3)
    return E_FORMAT;
  if (ih < 0 || is < 0 || hard < 0 || soft < 0)
    return E_NEGATIVE;
  // A hard limit of 0 is none: a soft limit alone is a limit of its own.
  if ((ih != 0 && ih < is) || (hard != 0 && hard < soft))
    return E_HARD_BELOW_SOFT;
  const std::string name = fsNameOf(blocks, false);
  for (QuotaUse &u : list)
    if (u.fsName == name)
    {
      u.info.blockSoftLimit = soft;
      u.info.blockHardLimit = hard;
      u.info.inodeSoftLimit = is;
      u.info.inodeHardLimit = ih;
      u.named = true;
      break;
    }
  return E_OK;
}

Errno reportParse(int fd, Errno err)
{
  if (err == E_NEGATIVE)
    (void)eprintf(fd, Set, 224, "Negative quota limits are not allowed.\n");
  else if (err == E_HARD_BELOW_SOFT)
    (void)eprintf(fd, Set, 223, "Hard quota limit must not be less than soft limit.\n");
  else if (err == E_NEGATIVE_GRACE)
    (void)eprintf(fd, Set, 222, "Negative grace times are not allowed.\n");
  else
    (void)eprintf(fd, Set, 326, "Edit quota:  Incorrect format!\n");
  return E_INVAL;
}

}  // namespace

bool alldigits(const char *s)
{
  if (s == nullptr || *s == '\0')
    return false;
  for (; *s != '\0'; s++)
    if (!isdigit(static_cast<unsigned char>(*s)))
      return false;
  return true;
}

Errno changeLimits(int fd, const char *text, std::vector<QuotaUse> *listP)
{
  std::vector<std::string> lines = linesOf(text);
  if (lines.size() < 3 || (lines.size() - 3) % 2 != 0)
    return reportParse(fd, E_FORMAT);
  for (QuotaUse &u : *listP)
    u.named = false;
  for (size_t i = 3; i + 1 < lines.size(); i += 2)
  {
    Errno err = parseLimitPair(fd, lines[i], lines[i + 1], *listP);
    if (err != E_OK)
      return reportParse(fd, err);
  }
  // A file system the text no longer names keeps its limits.
  std::vector<QuotaUse> kept;
  for (QuotaUse &u : *listP)
    if (u.named)
      kept.push_back(u);
  listP->swap(kept);
  return E_OK;
}

int64_t quotaLookupId(int fd, const char *name, bool group)
{
  if (alldigits(name))
  {
    char *end = nullptr;
    unsigned long long v = strtoull(name, &end, 10);
    return v <= 0xFFFFFFFFull ? static_cast<int64_t>(v) : -1;
  }
  char buf[4096];
  if (group)
  {
    struct group g, *gp = nullptr;
    if (getgrnam_r(name, &g, buf, sizeof buf, &gp) == 0 && gp != nullptr)
      return gp->gr_gid;
    (void)eprintf(fd, Set, 182, "%s: no such group\n", name);
    return -1;
  }
  struct passwd p, *pp = nullptr;
  if (getpwnam_r(name, &p, buf, sizeof buf, &pp) == 0 && pp != nullptr)
    return pp->pw_uid;
  (void)eprintf(fd, Set, 181, "%s: no such user\n", name);
  return -1;
}

int timeread(int n, const char *unit, int64_t *secondsP)
{
  if (strncmp(unit, "second", 6) == 0)
    *secondsP = n;
  else if (strncmp(unit, "minute", 6) == 0)
    *secondsP = static_cast<int64_t>(n) * 60;
  else if (strncmp(unit, "hour", 4) == 0)
    *secondsP = static_cast<int64_t>(n) * 3600;
  else if (strncmp(unit, "day", 3) == 0)
    *secondsP = static_cast<int64_t>(n) * 86400;
  else
    return 0;
  return 1;
}

char *timeprt(int64_t t, int relative, char *buf)
{
  int64_t now = 0;
  if (relative)
    now = time(nullptr);
  if (t == 0)
    (void)snprintf(buf, 64, "none");
  else if (t < now)
    (void)snprintf(buf, 64, "expired");
  else
  {
    const int64_t m = (t - now + 30) / 60;
    const int64_t h = (m + 30) / 60;
    if (h > 35)
      (void)snprintf(buf, 64, "%lld%s", static_cast<long long>((h + 12) / 24), "days");
    else if (m < 60)
      (void)snprintf(buf, 64, "%2lld%s", static_cast<long long>(m), m < 2 ? "minute" : "minutes");
    else
      (void)snprintf(buf, 64, "%2lld%s", static_cast<long long>((t - now + 30) / 3600), m < 120 ? "hour" : "hours");
  }
  return buf;
}

Errno changeTimes(int fd, const char *text, std::vector<QuotaUse> *listP)
{
  std::vector<std::string> lines = linesOf(text);
  if (lines.size() < 3)
    return reportParse(fd, E_FORMAT);
  for (size_t i = 3; i < lines.size(); i++)
  {
    char name[256], bu[64], iu[64];
    int b = 0, n = 0;
    int64_t bs = 0, is = 0;
    if (sscanf(lines[i].c_str(), "%255s block grace period: %d %63s file grace period: %d %63s", name, &b, bu, &n,
               iu) != 5 ||
        !timeread(b, bu, &bs) || !timeread(n, iu, &is))
      return reportParse(fd, E_FORMAT);
    if (bs < 0 || is < 0)
      return reportParse(fd, E_NEGATIVE_GRACE);
    if (bs > INT32_MAX || is > INT32_MAX)
      return reportParse(fd, E_FORMAT);
    const std::string fs = fsNameOf(name, true);
    for (QuotaUse &u : *listP)
      if (u.fsName == fs)
      {
        u.info.blockGraceTime = static_cast<int32_t>(bs);
        u.info.inodeGraceTime = static_cast<int32_t>(is);
        break;
      }
  }
  return E_OK;
}

namespace {

// The editor's text of the list, and the edited text back.
Errno editList(int fd, bool grace, int type, const char *who, std::vector<QuotaUse> *listP)
{
  std::string text;
  char line[1200];
  if (grace)
    (void)snprintf(line, sizeof line,
                   "*** Edit grace times\nTime units may be: days, hours, minutes, or seconds\n"
                   "Grace period before enforcing soft limits for %ss:\n",
                   typeName(type));
  else
    (void)snprintf(line, sizeof line,
                   "*** Edit quota limits for %s %s\nNOTE: block limits will be rounded up to the next multiple of "
                   "the block size.\n      block units may be: K, M, or G.\n",
                   typeName(type), who);
  text += line;
  for (const QuotaUse &u : *listP)
  {
    const QuotaInfo &q = u.info;
    if (grace)
    {
      // Each period in a field of 20 bytes.
      char b[64], n[64];
      (void)timeprt(q.blockGraceTime, 0, b);
      (void)timeprt(q.inodeGraceTime, 0, n);
      std::string bf = strcmp(b, "none") == 0 ? "0 days" : std::string(b).substr(0, 19);
      std::string nf = strcmp(n, "none") == 0 ? "0 days" : std::string(n).substr(0, 19);
      (void)snprintf(line, sizeof line, "%s: block grace period: %s, file grace period: %s\n", u.fsName.c_str(),
                     bf.c_str(), nf.c_str());
    }
    else
      (void)snprintf(line, sizeof line,
                     "%s: blocks in use: %lldK, limits (soft = %lldK, hard = %lldK)\n\tinodes in use: %d, limits "
                     "(soft = %d, hard = %d)\n",
                     u.fsName.c_str(), static_cast<long long>(q.blockUsage < 0 ? 0 : q.blockUsage),
                     static_cast<long long>(q.blockSoftLimit), static_cast<long long>(q.blockHardLimit),
                     q.inodeUsage < 0 ? 0 : q.inodeUsage, q.inodeSoftLimit, q.inodeHardLimit);
    text += line;
  }
  const int room = static_cast<int>(listP->size()) * 1128 + 8;
  char *back = new (std::nothrow) char[static_cast<size_t>(room)];
  if (back == nullptr)
    return E_NOMEM;
  back[0] = '\0';
  Errno err = cedits(back, room, fd, text.c_str());
  if (err == E_OK)
  {
    back[room - 1] = '\0';
    err = grace ? changeTimes(fd, back, listP) : changeLimits(fd, back, listP);
  }
  delete[] back;
  return err;
}

struct EditArgs
{
  int u = 0, g = 0, j = 0, p = 0, t = 0, d = 0;
  int64_t proto = -1;
  std::vector<const char *> names;
};

Errno parseEditArgs(int fd, int argc, char **argv, EditArgs *a)
{
  const char *prog = argv[0];
  if (argc < 2)
  {
    (void)printCLEM(fd, CLEM_TOO_FEW_ARGS);
    usage(fd, prog);
    return E_INVAL;
  }
  const char *first = argv[1];
  if (!strcmp(first, "-?") || !strcmp(first, "-h") || !strcmp(first, "--help") || !strcmp(first, "--"))
  {
    usage(fd, prog);
    return E_INVAL;
  }
  int i = 1;
  for (; i < argc; i++)
  {
    const char *w = argv[i];
    if (!strcmp(w, "-u"))
      a->u++;
    else if (!strcmp(w, "-g"))
      a->g++;
    else if (!strcmp(w, "-j"))
      a->j++;
    else if (!strcmp(w, "-t"))
      a->t++;
    else if (!strcmp(w, "-d"))
      a->d++;
    else if (!strcmp(w, "-p"))
    {
      a->p++;
      if (++i >= argc)
      {
        (void)printCLEM(fd, CLEM_TOO_FEW_ARGS);
        usage(fd, prog);
        return E_INVAL;
      }
      a->proto = quotaLookupId(fd, argv[i], a->u == 0);
      if (a->proto < 0)
      {
        usage(fd, prog);
        return E_INVAL;
      }
    }
    else if (!strcmp(w, "-"))
    {
      usage(fd, prog);
      return E_INVAL;
    }
    else
      break;
  }
  for (; i < argc; i++)
    a->names.push_back(argv[i]);
  const int types = (a->u > 0) + (a->g > 0) + (a->j > 0);
  if (a->t && !a->names.empty())
    (void)printCLEM(fd, CLEM_TOO_MANY_ARGS);
  // One quota type at a time: everything after the options works on one.
  if ((a->t && !a->names.empty()) || (a->t && a->p) || types > 1 || (a->t && a->d) || (a->p && a->d) || types == 0)
  {
    usage(fd, prog);
    return E_INVAL;
  }
  if (a->t)
    a->names.push_back(a->g ? "system" : "root");
  if (a->names.empty())
  {
    (void)printCLEM(fd, CLEM_TOO_FEW_ARGS);
    usage(fd, prog);
    return E_INVAL;
  }
  return E_OK;
}

// The prototype's or the default's limits into the node (-p, -d): false
// when this file system is to be left as it is.
bool copyLimits(int fd, StripeGroup *sgP, const EditArgs &a, int type, const FlagsQuList &fl, QuotaUse *u)
{
  const uint32_t id = a.p ? static_cast<uint32_t>(a.proto) : 0;
  IdQuList ids{id, id, id};
  ListReply r{};
  Errno err = listIds(sgP, fl, ids, &r);
  if (err != E_OK)
  {
    (void)cprintf(fd, Set, 338, "%s: no %s quota management enabled\n", u->fsName.c_str(), typeName(type));
    return false;
  }
  const QuotaInfo &src = r.info[type];
  QuotaInfo &q = u->info;
  if (a.d && !(src.quoId == 0 && src.entryType == ROOT_ENTRY_DEFAULT_ON))
  {
    (void)cprintf(fd, Set, 48, "%-10s %-8s    default quota is off\n", u->fsName.c_str(), typeName(type));
    return false;
  }
  const bool zero = a.p && src.quoId == 0;
  q.blockSoftLimit = zero ? 0 : src.blockSoftLimit * 1024;
  q.blockHardLimit = zero ? 0 : src.blockHardLimit * 1024;
  q.inodeSoftLimit = zero ? 0 : src.inodeSoftLimit;
  q.inodeHardLimit = zero ? 0 : src.inodeHardLimit;
  q.entryType = a.p ? EXPLICIT_ENTRY : DEFAULT_ENTRY;
  return true;
}

void reportListError(int fd, Errno err, const char *fsName, int type, StripeGroup *sgP)
{
  if (err == E_QUOTA_NOT_ENABLED)
    (void)eprintf(fd, Set, 338, "%s: no %s quota management enabled\n", fsName, typeName(type));
  else if (err == E_OFFLINE)
    (void)printCLEM(fd, CLEM_NOT_READY);
  else
  {
    (void)eprintf(fd, Set, 335, "An error occurred while executing command for %s:\n", fsName);
    (void)printErrnoMsg(fd, err, sgP);
  }
}

// One name over every quota-enabled file system: its nodes, edited and
// sent.  *stopP when the list came out empty.
Errno editName(int fd, const EditArgs &a, int type, const char *who, char **fsNames, int nFS, bool *stopP)
{
  int64_t id = 0;
  if (!a.t && type != FILESETQUOTA)
  {
    id = quotaLookupId(fd, who, type == GRPQUOTA);
    if (id < 0)
      return E_OK;
    if (id == 0)
    {
      (void)cprintf(fd, Set, 339, "Editing quota limits for this user or group not permitted\n");
      *stopP = true;
      return E_INVAL;
    }
  }
  std::vector<QuotaUse> list;
  bool filesetFound = false;
  for (int i = 0; i < nFS; i++)
  {
    StripeGroup *sgP = nullptr;
    if (useQuotaDevice(&sgP, fsNames[i], fd) != E_OK)
      continue;
    int64_t thisId = id;
    if (type == FILESETQUOTA && !a.t)
      thisId = getFID(sgP, fd, who);
    if (thisId < 0)
    {
      sgP->EndUse();
      continue;
    }
    filesetFound = true;
    FlagsQuList fl{a.u, a.g, a.j, 0, 0, 0, 0};
    const uint32_t u32 = static_cast<uint32_t>(thisId);
    IdQuList ids{u32, u32, u32};
    ListReply r{};
    Errno err = listIds(sgP, fl, ids, &r);
    if (err != E_OK)
      reportListError(fd, err, fsNames[i], type, sgP);
    else
    {
      QuotaUse u;
      u.info = r.info[type];
      u.fsName = fsNames[i];
      if (!(a.p || a.d) || copyLimits(fd, sgP, a, type, fl, &u))
        list.insert(list.begin(), u);
    }
    sgP->EndUse();
  }
  if (type == FILESETQUOTA && !a.t && !filesetFound)
  {
    (void)eprintf(fd, Set, 183, "%s: no such fileset\n", who);
    return E_OK;
  }
  if (list.empty())
  {
    *stopP = true;
    return E_OK;
  }
  // The text shows KB; what the edit gives back is bytes, as the manager
  // takes them.
  if (!(a.p || a.d))
  {
    Errno err = editList(fd, a.t != 0, type, who, &list);
    if (err != E_OK)
      return err;
  }
  Errno result = E_OK;
  FlagsQuEdit f{a.u, a.g, a.j, a.p, a.t, a.d, 0, 0};
  for (QuotaUse &u : list)
  {
    StripeGroup *sgP = nullptr;
    Errno err = useQuotaDevice(&sgP, u.fsName.c_str(), fd);
    if (err == E_OK)
    {
      err = sendEdit(sgP, quotaMsgSGEdit, f, u.info);
      if (err != E_OK)
      {
        (void)cprintf(fd, Set, 335, "An error occurred while executing command for %s:\n", u.fsName.c_str());
        (void)printErrnoMsg(fd, err, sgP);
      }
      sgP->EndUse();
    }
    result = err;
  }
  return result;
}

}  // namespace

Errno runQXEditQuota(int fd, int argc, char **argv)
{
  EditArgs a;
  Errno err = parseEditArgs(fd, argc, argv, &a);
  if (err != E_OK)
    return err;
  const int type = a.u ? USRQUOTA : a.g ? GRPQUOTA : FILESETQUOTA;
  std::vector<char *> names(MaxQuotaFSNames, nullptr);
  char **fsNames = names.data();
  int nFS = 0;
  getQuotaEnabledFS(&nFS, fsNames, MaxQuotaFSNames);
  if (nFS <= 0)
  {
    (void)eprintf(fd, Set, 355, "No quota enabled file system found.\n");
    return E_INVAL;
  }
  Errno result = E_OK;
  bool stop = false;
  for (const char *who : a.names)
  {
    result = editName(fd, a, type, who, fsNames, nFS, &stop);
    if (stop)
      break;
  }
  for (int i = 0; i < nFS; i++)
    free(fsNames[i]);
  return result;
}

Errno runQXDefEditQuota(int fd, int argc, char **argv)
{
  const char *prog = argv[0];
  if (argc < 3)
  {
    (void)printCLEM(fd, CLEM_TOO_FEW_ARGS);
    usage_editdef(fd, prog);
    return E_INVAL;
  }
  const char *opt = argv[1];
  const int type = !strcmp(opt, "-u") ? USRQUOTA : !strcmp(opt, "-g") ? GRPQUOTA : !strcmp(opt, "-j") ? FILESETQUOTA : -1;
  if (type < 0)
  {
    usage_editdef(fd, prog);
    return E_INVAL;
  }
  const char *dev = bypassDevPrefix(argv[2]);
  StripeGroup *sgP = nullptr;
  Errno err = useQuotaDevice(&sgP, dev, fd);
  if (err != E_OK)
    return err;
  if (sgP->sgDesc.curFmtVersion >= 1 && sgP->sgDesc.curFmtVersion <= 499)
  {
    (void)printErrnoMsg(fd, E_OLD_FORMAT, sgP);
    sgP->EndUse();
    return E_OLD_FORMAT;
  }
  FlagsQuList fl{type == USRQUOTA, type == GRPQUOTA, type == FILESETQUOTA, 0, 0, 0, 0};
  IdQuList ids{0, 0, 0};
  ListReply r{};
  err = listIds(sgP, fl, ids, &r);
  if (err != E_OK)
  {
    reportListError(fd, err, dev, type, sgP);
    sgP->EndUse();
    return err;
  }
  std::vector<QuotaUse> list(1);
  list[0].info = r.info[type];
  list[0].fsName = dev;
  const int32_t et = list[0].info.entryType;
  if (et == RESERVED_ENTRY || et == ROOT_ENTRY_DEFAULT_OFF)
  {
    (void)eprintf(fd, Set, 48, "%-10s %-8s    default quota is off\n", dev, typeName(type));
    sgP->EndUse();
    return E_QUOTA_NOT_ENABLED;
  }
  list[0].info.blockUsage = 0;
  list[0].info.inodeUsage = 0;
  err = editList(fd, false, type, "DEFAULT entry", &list);
  if (err == E_OK && !list.empty())
  {
    FlagsQuEdit f{type == USRQUOTA, type == GRPQUOTA, type == FILESETQUOTA, 0, 0, 0, 0, 0};
    err = sendEdit(sgP, quotaMsgSGEditDefault, f, list[0].info);
    if (err != E_OK)
      (void)printErrnoMsg(fd, err, sgP);
  }
  sgP->EndUse();
  return err;
}

void installEditQuotaCommands()
{
  setCmdHandler(22, cmdHandlerNoSG<runQXEditQuota>);
  setCmdHandler(39, cmdHandlerNoSG<runQXDefEditQuota>);
}

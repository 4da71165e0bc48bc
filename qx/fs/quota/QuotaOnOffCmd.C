// The quota switch commands (codes 18, 19, 37 and 38): the options, one
// request per file system to its quota manager, and the answer of every
// quota type printed (see QuotaOnOffCmd.h).
#include "qx/fs/quota/QuotaDeviceName.h"
#include "qx/fs/quota/QuotaOnOffCmd.h"

#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/cfgmgr/RepositoryQueries.h"
#include "qx/classes/basic/textParse.h"
#include "qx/fs/quota/QuotaClt.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

const int SwitchSet = 1;
const Errno E_SWITCH_OFFLINE = 46;
const Errno E_SWITCH_NOT_MOUNTED = 19;
const Errno E_SWITCH_OLD_FORMAT = 236;

const char *progBase(const char *p)
{
  const char *s = strrchr(p, '/');
  return s != nullptr ? s + 1 : p;
}

void usageOnOff(int fd, const char *prog)
{
  (void)eprintf(fd, SwitchSet, 25, "Usage: %s [-u] [-g] [-j] [-v] {Device[ Device...] | -a}\n", progBase(prog));
}

void usageDef(int fd, const char *prog, unsigned on)
{
  if (on == 1)
    (void)eprintf(fd, SwitchSet, 27, "Usage: %s [-u] [-g] [-j] [-v] [-d] {Device[ Device...] | -a}\n", progBase(prog));
  else
    (void)eprintf(fd, SwitchSet, 29, "Usage: %s [-u] [-g] [-j] [-v] {Device[ Device...] | -a}\n", progBase(prog));
}

// The options of both commands: how often each was given, and the
// devices after them.
struct SwitchArgs
{
  int a = 0, g = 0, u = 0, v = 0, j = 0, d = 0;
  std::vector<std::string> devices;
};

// 0, or 22 after the usage (printed by `usage`).  `withD` takes "-d".
template <typename U>
Errno parseSwitchArgs(int fd, int argc, char **argv, bool withD, U usage, SwitchArgs *a)
{
  if (argc < 2)
  {
    (void)printCLEM(fd, CLEM_TOO_FEW_ARGS);
    usage();
    return E_INVAL;
  }
  const char *first = argv[1];
  if (!strcmp(first, "-?") || !strcmp(first, "-h") || !strcmp(first, "--help") || !strcmp(first, "--"))
  {
    usage();
    return E_INVAL;
  }
  int i = 1;
  for (; i < argc; i++)
  {
    const char *w = argv[i];
    if (!strcmp(w, "-a"))
      a->a++;
    else if (!strcmp(w, "-g"))
      a->g++;
    else if (!strcmp(w, "-u"))
      a->u++;
    else if (!strcmp(w, "-v"))
      a->v++;
    else if (!strcmp(w, "-j"))
      a->j++;
    else if (withD && !strcmp(w, "-d"))
      a->d++;
    else if (!strcmp(w, "-"))
    {
      usage();
      return E_INVAL;
    }
    else
      break;
  }
  for (; i < argc; i++)
    a->devices.emplace_back(argv[i]);
  if (a->devices.empty() && a->a == 0)
  {
    (void)printCLEM(fd, CLEM_TOO_FEW_ARGS);
    usage();
    return E_INVAL;
  }
  if (a->g == 0 && a->u == 0 && a->j == 0)
    a->g = a->u = a->j = 1;
  return E_OK;
}

// With -a the devices are the quota-enabled file systems: 22 after the
// message when there is none.
Errno takeAllDevices(int fd, SwitchArgs *a)
{
  if (a->a == 0)
    return E_OK;
  a->devices = quotaEnabledFileSystems();
  if (a->devices.empty())
  {
    (void)eprintf(fd, SwitchSet, 355, "No quota enabled file system found.\n");
    return E_INVAL;
  }
  return E_OK;
}

// The failure of the request as the command prints it.
void reportSendError(int fd, Errno err, const char *dev, StripeGroup *sgP)
{
  if (err == E_QUOTA_NOT_ENABLED)
    (void)eprintf(fd, SwitchSet, 338, "%s: no %s quota management enabled\n", dev, "");
  else if (err == E_SWITCH_OFFLINE)
    (void)printCLEM(fd, CLEM_NOT_READY);
  else if (err == E_SWITCH_NOT_MOUNTED)
    (void)printCLEM(fd, CLEM_NOT_MOUNTED, dev);
  else
  {
    (void)eprintf(fd, SwitchSet, 335, "An error occurred while executing command for %s:\n", dev);
    (void)printErrnoMsg(fd, err, sgP);
  }
}

// The request to the file system's manager and its OnOffReply: 22 for an
// answer that is not one.
Errno sendSwitch(StripeGroup *sgP, int msgType, const void *flagsP, int flagsLen, OnOffReply *replyP)
{
  char buf[sizeof(OnOffReply)] = {};
  QuotaMgrAnswer ans{buf, static_cast<int>(sizeof buf), 0};
  Errno err = quotaMgrCall(sgP, msgType, flagsP, flagsLen, nullptr, 0, nullptr, 0, &ans, false, nullptr);
  if (err != E_OK)
    return err;
  if (ans.len != static_cast<int>(sizeof buf))
    return E_INVAL;
  memcpy(replyP, buf, sizeof *replyP);
  return E_OK;
}

// Each type's word of the reply: the line of its error; the last error
// printed, or 0.
Errno reportTypes(int fd, const OnOffReply &r, const SwitchArgs &a, const char *prog, const char *dev)
{
  const Errno words[3] = {r.userErr, r.groupErr, r.filesetErr};
  const int asked[3] = {a.u, a.g, a.j};
  static const char *const names[3] = {"USR", "GRP", "FILESET"};
  static const char *const files[3] = {"Error writing user.quota file.", "Error writing group.quota file.",
                                       "Error writing fileset.quota file."};
  Errno result = E_OK;
  for (int t = 0; t < 3; t++)
  {
    const Errno e = words[t];
    if (e == E_OK || asked[t] == 0)
      continue;
    if (e == E_QUOTA_NOT_ENABLED)
      (void)eprintf(fd, SwitchSet, 338, "%s: no %s quota management enabled\n", dev, names[t]);
    else if (e == E_PANIC)
      (void)eprintf(fd, SwitchSet, 363 + t, "%s\n", files[t]);
    else
      (void)eprintf(fd, SwitchSet, 324, "Error %d while performing %s for %s quota on %s\n", e, prog, names[t], dev);
    result = e;
  }
  return result;
}

// One device of either command: in use, its request sent and its answer
// printed.  `def` is the default quota record, null for the switches.
Errno switchDevice(int fd, const SwitchArgs &a, const char *prog, const std::string &device,
                   const FlagsDefQuOnOff *def)
{
  const char *dev = bypassDevPrefix(device.c_str());
  StripeGroup *sgP = nullptr;
  Errno err = useQuotaDevice(&sgP, dev, fd);
  if (err != E_OK)
    return err;
  OnOffReply reply{};
  if (def != nullptr)
  {
    if (a.v)
      (void)cprintf(fd, SwitchSet, 323, "%s on %s\n", prog, dev);
    const int fmt = sgP->sgDesc.curFmtVersion;
    if (fmt != 0 && fmt < 500)
    {
      (void)printErrnoMsg(fd, E_SWITCH_OLD_FORMAT, sgP);
      sgP->EndUse();
      return E_SWITCH_OLD_FORMAT;
    }
    err = sendSwitch(sgP, quotaMsgSGDefaultOnOff, def, static_cast<int>(sizeof *def), &reply);
  }
  else
  {
    const FlagsQuOnOff f{a.a, a.g, a.u, a.v, a.j};
    const bool on = strstr(prog, "quotaon") != nullptr;
    err = sendSwitch(sgP, on ? quotaMsgSGOn : quotaMsgSGOff, &f, static_cast<int>(sizeof f), &reply);
  }
  if (err != E_OK)
  {
    reportSendError(fd, err, dev, sgP);
    sgP->EndUse();
    return err;
  }
  sgP->EndUse();
  if (def == nullptr && a.v)
    (void)cprintf(fd, SwitchSet, 323, "%s on %s\n", prog, dev);
  return reportTypes(fd, reply, a, prog, dev);
}

}  // namespace

std::vector<std::string> quotaEnabledFileSystems()
{
  std::vector<char *> names(MaxQuotaFSNames, nullptr);
  int n = 0;
  getQuotaEnabledFS(&n, names.data(), MaxQuotaFSNames);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++)
  {
    out.emplace_back(names[static_cast<size_t>(i)]);
    free(names[static_cast<size_t>(i)]);
  }
  return out;
}

Errno runQXQuotaOnOff(int fd, int argc, char **argv)
{
  const char *prog = argc > 0 ? progBase(argv[0]) : "qxquotaon";
  SwitchArgs a;
  Errno err = parseSwitchArgs(fd, argc, argv, false, [&] { usageOnOff(fd, prog); }, &a);
  if (err == E_OK)
    err = takeAllDevices(fd, &a);
  if (err != E_OK)
    return err;
  Errno result = E_OK;
  for (const std::string &d : a.devices)
  {
    err = switchDevice(fd, a, prog, d, nullptr);
    if (err != E_OK)
      result = err;
  }
  return result;
}

Errno runQXDefQuotaOnOff(int fd, int argc, char **argv)
{
  const char *prog = argc > 0 ? progBase(argv[0]) : "qxdefquotaon";
  const unsigned on = strstr(prog, "defquotaon") != nullptr ? 1 : 0;
  SwitchArgs a;
  Errno err = parseSwitchArgs(fd, argc, argv, true, [&] { usageDef(fd, prog, on); }, &a);
  if (err != E_OK)
    return err;
  if (a.d && on != 1)
  {
    (void)printCLEM(fd, CLEM_TOO_MANY_ARGS);
    usageDef(fd, prog, on);
    return E_INVAL;
  }
  err = takeAllDevices(fd, &a);
  if (err != E_OK)
    return err;
  const FlagsDefQuOnOff f{a.a, a.g, a.u, a.j, a.v, a.d, on};
  Errno result = E_OK;
  for (const std::string &d : a.devices)
  {
    err = switchDevice(fd, a, prog, d, &f);
    if (err != E_OK)
      result = err;
  }
  return result;
}

void installQuotaOnOffCommands()
{
  setCmdHandler(18, cmdHandlerNoSG<runQXQuotaOnOff>);
  setCmdHandler(19, cmdHandlerNoSG<runQXQuotaOnOff>);
  setCmdHandler(37, cmdHandlerNoSG<runQXDefQuotaOnOff>);
  setCmdHandler(38, cmdHandlerNoSG<runQXDefQuotaOnOff>);
}

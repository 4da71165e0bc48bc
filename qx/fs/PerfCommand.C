#include "qx/fs/PerfCommand.h"

#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/DaemonJobCmd.h"
#include "qx/fs/FSOpen.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"

namespace {

const ThreadName QxperfThreadName = 43;  // "qxperf command"

enum PerfSub
{
  perfConfig = 0,
  perfGather = 1,
  perfBenchmark = 2,
};

struct PerfOptions
{
  const char *output = nullptr;
  const char *nodeList = nullptr;
  const char *diskList = nullptr;
  int quiet = 0;
  int inode = -1;
  int seconds = 5;
  int blockSize = 0;
  int history = 256;
  // Which options were given: -o -q -w -t -B -H -F -N.
  unsigned seenO = 0, seenQ = 0, seenW = 0, seenT = 0, seenB = 0, seenH = 0, seenF = 0, seenN = 0;
};

void usageQXPerf(int fd, const char *)
{
  (void)eprintf(fd, 1, 44,
                "Usage: qxperf Device config -H <history buffer size>\n"
                "       qxperf Device gather -o filename [-N <nodelist file>]\n"
                "       qxperf Device benchmark -o filename [-q] [-w <inode num>] [-t seconds]\n"
                "                               [-N <nodelist file>] [-F <disklist file>]\n"
                "                               [-H <history buffer size>] [-B blocksize]\n");
}

// The daemon's own output, for whoever watches it.
void daemonSays(const char *text)
{
  fputs(text, stdout);
  fflush(stdout);
}

// A number of an option: 0, or 216 after the check's message.
Errno number(int fd, const char *opt, const char *value, bool suffixes, int low, int high, int *outP)
{
  if (validate_and_cvt_int(fd, opt, value, outP, suffixes ? 1 : 0, 1, low, high, 1) == E_OK)
    return E_OK;
  if (strcmp(opt, "-H") == 0)
  {
    char line[32];
    snprintf(line, sizeof line, "exit H, err %d\n", 216);
    daemonSays(line);
  }
  return 216;
}

// One option and its value (argv[i + 1]); *iP moves past what it took.
Errno takeOption(int fd, int argc, char **argv, int *iP, PerfOptions *o)
{
  const int i = *iP;
  const char *w = argv[i];
  const char *prog = argv[0];
  struct Opt
  {
    const char *name;
    unsigned *seenP;
    bool hasValue;
  } const opts[] = {{"-o", &o->seenO, true}, {"-q", &o->seenQ, false}, {"-w", &o->seenW, true},
                    {"-t", &o->seenT, true}, {"-B", &o->seenB, true}, {"-H", &o->seenH, true},
                    {"-F", &o->seenF, true}, {"-N", &o->seenN, true}};
  for (const Opt &op : opts)
  {
    if (strcmp(w, op.name) != 0)
      continue;
    if (dup_opt_chk(fd, op.seenP, w, usageQXPerf, prog, op.hasValue ? argc - i : -1) != E_OK)
      return E_INVAL;
    if (!op.hasValue)
    {
      o->quiet = 1;
      return E_OK;
    }
    const char *v = argv[i + 1];
    *iP = i + 1;
    const int maxBlock = shSeg() != nullptr && shSeg()->maxblocksize > 4096 ? shSeg()->maxblocksize : 4096;
    switch (w[1])
    {
      case 'o':
        o->output = v;
        return E_OK;
      case 'F':
        o->diskList = v;
        return E_OK;
      case 'N':
        o->nodeList = v;
        return E_OK;
      case 'w':
        return number(fd, w, v, false, 32, 32768, &o->inode);
      case 't':
        return number(fd, w, v, false, 1, 120, &o->seconds);
      case 'B':
        return number(fd, w, v, true, 4096, maxBlock, &o->blockSize);
      default:
        return number(fd, w, v, true, 32, 32768, &o->history);
    }
  }
  (void)printCLEM(fd, CLEM_BAD_OPTION, w);
  usageQXPerf(fd, prog);
  return E_INVAL;
}

// What a subcommand requires and allows.
bool combinationFits(int sub, const PerfOptions &o)
{
  if (sub == perfConfig)
    return o.seenH && !o.seenQ && !o.seenW && !o.seenT && !o.seenN && !o.seenF && !o.seenB;
  if (!o.seenO)
    return false;
  return sub != perfGather || (!o.seenQ && !o.seenW && !o.seenT && !o.seenF && !o.seenH && !o.seenB);
}

// The command line checked whole: 0 with the subcommand and options.
Errno checkLine(int fd, StripeGroup *sgP, int argc, char **argv, int *subP, PerfOptions *o)
{
  if (sgP->isPanicked())
  {
    daemonSays("exit 2\n");
    return 666;
  }
  if (!SGMgrData::of(sgP)->isSGMgr())
    return E_NOT_MANAGER;
  if (argc < 3 || validate_and_cvt_str_choice(fd, nullptr, argv[2], subP, "config", "gather", "benchmark",
                                              static_cast<const char *>(nullptr)) != E_OK)
  {
    usageQXPerf(fd, argv[0]);
    return 216;
  }
  for (int i = 3; i < argc; i++)
  {
    Errno err = takeOption(fd, argc, argv, &i, o);
    if (err != E_OK)
      return err;
  }
  if (!combinationFits(*subP, *o))
  {
    usageQXPerf(fd, argv[0]);
    return 216;
  }
  return E_OK;
}

// The operations: nothing to configure, gather or measure here.
Errno qxperfConfig(int, StripeGroup *, int)
{
  return E_OK;
}

Errno qxperfGather(int, StripeGroup *, const char *, const char *)
{
  return E_OK;
}

Errno qxperfBenchmark(int, StripeGroup *, const PerfOptions &)
{
  return E_OK;
}

Errno runOperation(int fd, StripeGroup *sgP, int sub, PerfOptions *o)
{
  Errno err = PVXOpenFS(sgP, OpenForMgmnt, 0, fd);
  if (err != E_OK)
    return err;
  if (sub == perfConfig)
    return qxperfConfig(fd, sgP, o->history);
  if (sub == perfGather)
    return qxperfGather(fd, sgP, o->output, o->nodeList);
  if (!o->seenB)
    o->blockSize = sgP->sgDesc.fullBlockSize;
  return qxperfBenchmark(fd, sgP, *o);
}

}  // namespace

Errno runQXPerf(int fd, StripeGroup *sgP, int argc, char **argv)
{
  Thread::changeName(QxperfThreadName);
  if (sgP == nullptr)
  {
    if (argc < 2)
      (void)printCLEM(fd, CLEM_NO_DEVICE);
    usageQXPerf(fd, argc > 0 ? argv[0] : nullptr);
    daemonSays("exit 1\n");
    return 216;
  }
  int sub = -1;
  PerfOptions o;
  Errno err = checkLine(fd, sgP, argc, argv, &sub, &o);
  bool permitted = false;
  if (err == E_OK)
  {
    err = getPermissionToRun(sgP, fd, RunReqQxperf);
    permitted = err == E_OK;
  }
  if (err == E_OK)
    err = runOperation(fd, sgP, sub, &o);
  if (err != E_OK)
    (void)printErrnoMsg(fd, err, sgP);
  if (permitted)
    relPermissionToRun(sgP, fd, RunReqQxperf);
  return err;
}

void registerPerfCommand()
{
  setCmdHandler(58, daemonJobCmd<sgCmdHandler<runQXPerf>>);
}

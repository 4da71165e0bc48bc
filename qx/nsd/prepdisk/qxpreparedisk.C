// qxpreparedisk: prepares disks for use as network shared disks, without
// the daemon.  Every run ends with one result line on standard output,
// which the administration scripts parse:
//   qxpreparedisk:<status>:<id>:<device>:<state>:<size>:<location>:<replaced id>:
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qx/classes/basic/Console.h"
#include "qx/nsd/LocalDisk.h"
#include "qx/nsd/prepdisk/PrepareDisk.h"
#include "qx/nsd/prepdisk/WaitSignals.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/lowMemory.h"
#include "qx/tasking/linux/kovalinux.h"

namespace {

// The trace class of the disk discovery routines.
const int kDiscoveryTraceClass = 46;

struct Options
{
  char op = 0;  // 'n', 'N', 'p' or 'z'
  char device[PREP_DEVICE_MAX + 2] = "";
  char pvid[PREP_ID_TEXT_MAX + 1] = "";
  char type[PREP_TYPE_MAX + 1] = "";
  bool haveType = false;
  bool haveZ = false;
  char migrate[PREP_DEVICE_MAX + 8] = "";
  int target = PREP_MIGRATE_TARGET;
  int32_t nodes[PREP_PAXOS_COUNT];
  int nNodes = 0;
  const char *nodeText = nullptr;
  bool paxos = false, add = false, check = false, list = false;
};

void usage(const char *prog)
{
  static const char *const lines[] = {
      "-n device_name   - write new PVID",
      "-N device_name   - force new PVID and return old",
      "-p pvid_string -t devType  - find dev with PVID",
      "-z pvid_string -t devType -Z device_name - clear PVID on matching dev",
      "-s               - list all logical disks(both physical and virtual) with valid PVID",
      "-S               - list locally attached disks with valid PVID",
      "-m device_name   - migrate SGDesc if necessary",
      "-p pvid_string -t devType -q <node list> [-w] [-f] - Init paxos on matching pvid device",
      "-p pvid_string -t devType -l - List paxos Info on the disk.",
  };
  for (const char *l : lines)
    fprintf(stderr, "Usage: %s %s\n", prog, l);
}

[[noreturn]] void finish(const PrepResult &r)
{
  char id[17] = "";
  if (r.haveId)
    r.id.toHex(id);
  printf("qxpreparedisk:%d:%s:%s:%s:%ld:%d:%s:\n", r.status, id, r.device, r.state, r.size, r.status != E_OK ? r.step : 0,
         r.replaced);
  fflush(stdout);
  exit(KovaToSystemErrno(r.status));
}

[[noreturn]] void refuse(PrepResult *rP, int step, const char *why = nullptr, const char *what = nullptr)
{
  if (why != nullptr)
    consprintf(stderr, "qxpreparedisk: %s%s%s\n", why, what != nullptr ? ": " : "", what != nullptr ? what : "");
  rP->status = E_INVAL;
  rP->step = step;
  finish(*rP);
}

// "1,2,3": 1 to 8 node numbers; `distinct`: no number twice.
bool parseNodes(const char *text, Options *o, bool distinct)
{
  o->nNodes = 0;
  const char *p = text;
  for (;;)
  {
    char *end = nullptr;
    long v = strtol(p, &end, 10);
    if (end == p || v < 1 || v > INT32_MAX || (*end != ',' && *end != '\0'))
      return false;
    if (o->nNodes == static_cast<int>(PREP_PAXOS_COUNT))
      return false;
    for (int i = 0; distinct && i < o->nNodes; i++)
      if (o->nodes[i] == v)
        return false;
    o->nodes[o->nNodes++] = static_cast<int32_t>(v);
    if (*end == '\0')
      return true;
    p = end + 1;
  }
}

void takeDevice(const char *arg, Options *o, char op, PrepResult *rP)
{
  if (o->device[0] != '\0')
    refuse(rP, PrepSecondDevice, "a second device", arg);
  if (strlen(arg) > static_cast<size_t>(PREP_DEVICE_MAX))
    refuse(rP, PrepDeviceTooLong, "the device name is longer than 1022 characters");
  snprintf(o->device, sizeof o->device, "%s", arg);
  if (op != 0)
    o->op = op;
}

void takeId(const char *arg, Options *o, char op, PrepResult *rP)
{
  if (o->pvid[0] != '\0')
    refuse(rP, PrepSecondId, "a second identifier", arg);
  if (strlen(arg) > static_cast<size_t>(PREP_ID_TEXT_MAX))
    refuse(rP, PrepIdTooLong, "the identifier is longer than 18 characters");
  snprintf(o->pvid, sizeof o->pvid, "%s", arg);
  o->op = op;
}

void parseOptions(int argc, char **argv, Options *o, PrepResult *rP)
{
  int c;
  int ops = 0;
  while ((c = getopt(argc, argv, "h?sSn:p:z:Z:c:t:N:v:m:d:q:flw")) != -1)
  {
    int step = 0;
    char *end = nullptr;
    switch (c)
    {
      case 's':
      case 'S':
      {
        PrepWaitSignals quiet;
        rP->status = listAllNsds(&step, c == 'S' ? 1 : 0);
      }
        if (rP->status != E_OK)
        {
          rP->step = step;
          finish(*rP);
        }
        break;
      case 'n': case 'N': ops++; takeDevice(optarg, o, static_cast<char>(c), rP); break;
      case 'p': case 'z': ops++; takeId(optarg, o, static_cast<char>(c), rP); break;
      case 'Z':
        if (o->device[0] != '\0')
          refuse(rP, PrepDeviceTooLong, "-Z after a device");
        takeDevice(optarg, o, 0, rP);
        o->haveZ = true;
        break;
      case 't':
        if (strlen(optarg) > static_cast<size_t>(PREP_TYPE_MAX))
          refuse(rP, PrepBadCombination, "the device type is longer than 11 characters", optarg);
        snprintf(o->type, sizeof o->type, "%s", optarg);
        o->haveType = true;
        break;
      case 'm':
        if (strlen(optarg) > static_cast<size_t>(PREP_DEVICE_MAX) - 5)
          refuse(rP, PrepBadOption, "the -m device name is too long");
        snprintf(o->migrate, sizeof o->migrate, "%s%s", optarg[0] == '/' ? "" : "/dev/", optarg);
        break;
      case 'd':
        o->target = static_cast<int>(strtol(optarg, &end, 10));
        if (end == optarg || *end != '\0' || o->target < 1 || o->target > (1 << 30))
          refuse(rP, PrepBadCombination, "-d needs a sector number above 0", optarg);
        break;
      case 'q': o->paxos = true; o->nodeText = optarg; break;
      case 'w': o->add = true; break;
      case 'f': o->check = true; break;
      case 'l': o->list = true; break;
      case 'c':
      case 'v': refuse(rP, PrepBadOption, c == 'c' ? "-c is not supported" : "-v is not supported");
      default:
        usage(argv[0]);
        refuse(rP, PrepHelp);
    }
  }
  if (optind < argc)
    refuse(rP, PrepBadCombination, "extra operands", argv[optind]);
  if (ops > 1)
    refuse(rP, PrepBadCombination, "only one of -n, -N, -p and -z may be given");
}

int prepMain(int argc, char **argv)
{
  // The discovery routines trace what they find.
  (void)TraceDevOpen();
  TraceFlagsP[kDiscoveryTraceClass] = 4;
  // The discovery routines run their programs as registered children.
  SigChildNotify::classInit();
  Options o;
  PrepResult r;
  parseOptions(argc, argv, &o, &r);
  if (o.migrate[0] != '\0')
  {
    prepMigrate(o.migrate, o.target, &r);
    if (r.status != E_OK)
      finish(r);
  }
  bool findOp = o.op == 'p' || o.op == 'z';
  if ((o.haveType && o.op == 0) || (o.haveZ && o.op != 'z') || (findOp && !o.haveType))
    refuse(&r, PrepBadCombination, "invalid combination of options");
  if (o.paxos && o.op != 'p')
    refuse(&r, PrepBadCombination, "-q needs -p and -t");
  // A node twice in a new area would own two slots; added to an area it
  // is reported as already there.
  if (o.paxos && !parseNodes(o.nodeText, &o, !o.add))
    refuse(&r, PrepBadNodeList, "-q needs 1 to 8 different node numbers separated by commas", o.nodeText);
  if (findOp)
  {
    snprintf(r.device, sizeof r.device, "%s", o.device);
    if (!r.id.parse(o.pvid))
      refuse(&r, PrepIdTooLong, "not an identifier", o.pvid);
    r.haveId = true;
    {
      PrepWaitSignals quiet;
      r.status = findDiskForPvid(r.device, r.id, &r.size, o.type, &r.step);
    }
    if (r.status != E_OK)
      finish(r);
    r.state = "old";
    if (o.op == 'z')
      prepClear(o.type, &r);
  }
  else if (o.op == 'n')
    prepCreate(o.device, o.type, &r);
  else if (o.op == 'N')
    prepForceNew(o.device, o.type, &r);
  if (r.status == E_OK && o.list)
    prepListPaxos(r.device, &r);
  if (r.status == E_OK && o.paxos)
  {
    if (o.check)
      prepCheckPaxosArea(r.device, &r);
    if (r.status == E_OK)
      prepSetupPaxos(r.device, o.nodes, o.nNodes, o.add, &r);
  }
  r.step = r.status != E_OK ? r.step : 0;
  finish(r);
}

}  // namespace

int main(int argc, char **argv)
{
  // The registry of children keeps its lock words in 32 bits: the tool
  // runs on a stack below 4 GB, as the daemon's threads do.
  return runOnLowStack(prepMain, argc, argv);
}

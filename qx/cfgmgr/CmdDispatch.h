// The command dispatcher: where a tool's request runs (here, on the
// cluster manager or on the file system manager of the device it names),
// and the run itself on the node that owns the call-back connection: the
// argument vector, the console lines, the refusal of state changes from
// other clusters, the manager-operation bracket, the handler of the code
// under the command's thread name and exactly one final status.
//
// The table of codes is data (cmdCodeTable); handlers of subsystems above
// the cluster configuration are registered into it at daemon start
// (setCmdHandler), and what routing needs of stripe groups and their
// manager comes through cmdSGCalls, which the manager library registers
// (registerCmdSGCalls, qx/cfgmgr/sgmgr/SGCmdCalls.C).  A code without a handler
// answers 22.
#ifndef QX_CFGMGR_CMDDISPATCH_H
#define QX_CFGMGR_CMDDISPATCH_H

#include <netinet/in.h>
#include <stdint.h>

#include "qx/cfgmgr/CmdRecords.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class ClusterConfiguration;
class StripeGroup;
struct RpcContext;

// Per-code flags.
enum : unsigned
{
  CMD_FLAG_LOG = 1,     // "Command: %s" before, the error line after a failure
  CMD_FLAG_REFUSE = 2,  // refused when forwarded from outside this cluster
  CMD_FLAG_ALWAYS = 4,  // the end line also after a success
  CMD_FLAG_Q_RULE = 8,  // L and R only when an argument after the device is not "-q"
};

// Where a code runs.
enum CmdRoute : uint8_t
{
  CMD_ROUTE_NONE = 0,       // no handler: answered here
  CMD_ROUTE_FSMGR = 1,      // the file system manager of the word's device
  CMD_ROUTE_QUOTA = 2,      // as FSMGR; without a word the quota pre-step first
  CMD_ROUTE_CLUSTER = 3,    // the cluster manager
  CMD_ROUTE_NODE = 4,       // this node, with the word's file system
  CMD_ROUTE_STATUS = 5,     // the cluster manager without a word, else FSMGR
  CMD_ROUTE_CREATE = 6,     // FSMGR, the stripe group made from the name
};

const int CMD_N_CODES = 60;
const int CMD_CREATE_FS = 1;
const int CMD_DELETE_FS = 3;
const int CMD_LIST_FS = 4;
const int CMD_CHANGE_FS = 5;
const int CMD_ADD_DISK = 6;
const int CMD_DEL_DISK = 7;
const int CMD_REPLACE_DISK = 8;
const int CMD_CHANGE_DISK = 9;
const int CMD_LIST_DISK = 10;
const int CMD_FSCK = 11;
const int CMD_RESTRIPE = 13;
const int CMD_DEBUG = 14;
const int CMD_DBFS = 15;
const int CMD_MOUNT = 16;
const int CMD_DF = 17;
const int CMD_CHECK_QUOTA = 23;
const int CMD_STATUS_CODE = 24;
const int CMD_CONTROL = 26;
const int CMD_FILE_ID = 43;
const int CMD_NSD_ACCESS = 48;
const int CMD_NSD_DISCOVERY = 49;
const int CMD_PERF = 58;

struct CmdCodeEntry
{
  int code;
  const char *tool;         // the command file that sends it; null: none
  const char *handlerName;  // null: none, answered 22
  const char *threadName;   // null: the thread keeps its name
  unsigned flags;
  CmdRoute route;
};
extern const CmdCodeEntry cmdCodeTable[CMD_N_CODES];

// What a handler gets.  The connection is passed by address: the handlers
// of codes 23, 24 and 59 may take it over (set it to -1), and then no final
// status is sent.
struct CmdRun
{
  int *fdP;
  StripeGroup *sgP;
  int argc;
  char **argv;
  int toolPid;
  struct sockaddr_in toolAddr;
  int code;
  // A command another node forwarded from a requester of the other byte
  // order (the words of its data need turning).
  bool requesterOtherByteOrder;
};
typedef Errno (*CmdHandler)(CmdRun &run);

// The handler that runs a command's function with what the run holds: the
// connection, the file system (null when none was named) and the words;
// with the tool's process id too (ToolPid), or without the file system
// (NoSG).
template <Errno (*run)(int fd, StripeGroup *sgP, int argc, char **argv)>
Errno sgCmdHandler(CmdRun &r)
{
  return run(*r.fdP, r.sgP, r.argc, r.argv);
}
template <Errno (*run)(int fd, StripeGroup *sgP, int argc, char **argv, int toolPid)>
Errno sgCmdHandlerToolPid(CmdRun &r)
{
  return run(*r.fdP, r.sgP, r.argc, r.argv, r.toolPid);
}
template <Errno (*run)(int fd, int argc, char **argv)>
Errno cmdHandlerNoSG(CmdRun &r)
{
  return run(*r.fdP, r.argc, r.argv);
}

// Registers the handler of a code (0 to 59); null takes it away.
void setCmdHandler(int code, CmdHandler handler);
CmdHandler getCmdHandler(int code);
// A handler that runs every command, on this node, in place of its code's
// handler and routing.  Null, the default, routes each code to its own;
// the tests that drive the real tools' terminal I/O put theirs here.
extern CmdHandler everyCommandHandlerP;

// The authentication command, code 45 (AuthCommand.C).
[[nodiscard]] Errno runQXAuth(CmdRun &run);

// The flags of a run of `code` with its argument vector (codes 60 and
// above: L and A).
unsigned cmdRunFlags(int code, int argc, char *const *argv);
// The thread name of a code by its text; -1 for none (or code 58).
int cmdThreadName(int code);

// What routing and the run need of stripe groups and their manager.
struct CmdSGCalls
{
  // StripeGroupCfg::useAndVerifyStripeGroup (prints its own errors);
  // waitClose: a close here that has taken the file system down is
  // waited for rather than met.
  Errno (*useAndVerify)(StripeGroup **sgPP, const char *name, int fd, bool waitClose);
  // StripeGroupCfg::useStripeGroupByName, creating it when `create`.
  Errno (*useByName)(StripeGroup **sgPP, const char *name, bool create);
  // StripeGroupCfg::useStripeGroup by the id's text ("hex:hex"; any
  // other form: 22).
  Errno (*useById)(StripeGroup **sgPP, const char *idText);
  void (*endUse)(StripeGroup *sgP);
  ClusterConfiguration *(*clusterOf)(StripeGroup *sgP);
  NodeAddr (*myAddrOf)(StripeGroup *sgP);
  // sgm_rpc_start under the manager data's query mutex.
  Errno (*rpcStart)(StripeGroup *sgP, NodeAddr *mgrP, int32_t *genP, Errno prev, int flags);
  // sgm_op_start / sgm_op_end (level 1, no flags) under the manager mutex.
  Errno (*opStart)(StripeGroup *sgP);
  void (*opEnd)(StripeGroup *sgP);
  Errno (*mgrInit)(StripeGroup *sgP, int fd, unsigned flag);
  // StripeGroupCfg::waitForUsesToEnd, bounded; null: no wait.
  void (*waitForUsesToEnd)(const char *name);
  // Before a check: the file system open here, mounted nowhere, only for
  // the check's use (once the other uses ended, bounded) closed as the end
  // of that use would close it (StripeGroup::closeAsLastUse); null: not.
  Errno (*closeLeftOpen)(StripeGroup *sgP, int fd);
  // Whether name is this node's local name of another cluster's file
  // system; when it is and fd is not -1, says so at the tool.  Null: no
  // such names.
  bool (*refuseOtherClustersName)(const char *name, int fd);
};
extern CmdSGCalls cmdSGCalls;

// The dispatcher's run of a request (see the header comment).  fd: the
// open call-back connection or -1 to connect; sgP: the stripe group (its
// use held by the caller) or null; rpc: the message context of a request
// forwarded from another node, else null.
[[nodiscard]] Errno RunClientCmd(InitMessage *msgP, int fd, StripeGroup *sgP, RpcContext *rctxP);

// Command requests handled so far (each command thread and each forwarded
// run counts once, at its end); tests read it.
extern int relayedCommands;

// The debug command's run of a code-14 request's routing text as its
// words, before the run (qx/brixd/DebugCommand.h); null: none.
extern int (*debugRoutingWordsP)(const char *words);

#endif

// The daemon's side of the command channel: the command thread that a
// tool's request starts, the call-back connection to the tool with its
// hello, the argument vector, the final status and the data blocks.
//
// A connection is held by one thread at a time, from socketConnect to
// resetConnection.  Closing resets it at once (linger 0), so
// resetConnection waits for the tool to answer or close before it closes:
// the final status is never thrown away unread.  There is no time limit on
// the daemon's side; every length the tool sends is checked before
// anything is allocated.
#ifndef QX_CFGMGR_CMDCHANNEL_H
#define QX_CFGMGR_CMDCHANNEL_H

#include <netinet/in.h>

#include "qx/cfgmgr/CmdRecords.h"
#include "qx/classes/basic/Errno.h"

// The most bytes a tool may send for its argument vector and for a file.
const int CMD_MAX_ARGS_BYTES = 1 << 20;
const int CMD_MAX_FILE_BYTES = 64 << 20;
const int CMD_MAX_DATA_BLOCK = 64 << 20;

// Connects to the tool and writes the hello; *fdOut is -1 on failure.
[[nodiscard]] Errno socketConnect(const struct sockaddr_in &addr, int toolPid, int *fdOut);

// The argument vector (kind 8): the count, a new buffer (free()) of the
// NUL-terminated arguments, which holds at least argc of them, and its
// length.  73 when the answer names another process.
[[nodiscard]] Errno getParams(int fd, int toolPid, int *argcP, char **argBufP, int *argLenP);

// The file given with -F on the tool's command line (kind 12), in a new
// NUL-terminated buffer (free()).
[[nodiscard]] Errno getDiskDesc(int fd, int toolPid, char **textP);

// Writes the record of `kind` (CMD_STATUS or CMD_RECONNECT) with `err`,
// waits for the tool's answer or close, and closes.  0 when the record
// was written, else E_BADMSG.
[[nodiscard]] Errno resetConnection(int fd, int toolPid, int kind, Errno err);

// Asks the tool to run its hook with `value` (kind 13).
[[nodiscard]] Errno CmdCallback(int fd, int value);

// Data blocks: a 4-byte length and the bytes.
[[nodiscard]] Errno kovaCmdConnSendData(int fd, const char *data, int len);
// Into a new buffer (free(), one NUL added after the data).
[[nodiscard]] Errno kovaCmdConnRecvData(int fd, char **dataP, int *lenP);
// Into the caller's buffer: E_BADMSG when longer than cap (left unread),
// E_NOENT when empty.
[[nodiscard]] Errno kovaCmdConnRecvData(int fd, char *buf, int cap, int *lenP);

// The command thread's body ("Command msg handler", the dispatcher,
// qx/cfgmgr/CmdDispatch.C): owns `copyP`, a MSG_MAX_LEN-byte copy of the
// request.
void HandleCmdMsg(void *copyP);
// The answer on the tool's reply queue that its request was taken.
void acknowledgeRequest(const InitMessage *msgP);
// Tells the tool of a request that no command thread runs for it.
void CmdNoCortn(InitMessage *msgP);
// Hands the message queue's command requests to the two above (the queue's
// hooks, qx/tasking/MsgQueue.h): the daemon does so before its queue
// thread starts.
void registerCommandMsgHandlers();

#endif

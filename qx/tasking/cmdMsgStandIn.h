// STAND-IN until the command thread of the administration commands exists:
// `HandleCmdMsg`, the body of "Command msg handler", and `CmdNoCortn`, the
// answer to a tool whose command gets no thread.  The real ones connect
// back to the tool's socket and route and run the command; here only the
// tool's reply queue is answered:
//
//   HandleCmdMsg  sends the 12-byte acknowledgement (status 0) when the
//                 request names a reply queue, counts and traces the
//                 request, runs no command and frees the copy;
//   CmdNoCortn    sends the 16-byte no-thread notice (status 12) when the
//                 request names a reply queue and counts it; nothing is
//                 connected back.
//
// A request of the debug command (code 14) whose routing text holds its
// words first runs them through `standInDebugCommand` when the daemon set
// it (qx/brixd/debugCmdStandIn.C); the output goes to the daemon's own.
//
// Neither waits for room in the reply queue: an answer that does not fit
// is dropped and counted.  A request that names the daemon's own queue as
// its reply queue gets no answer.
//
// The request (after the 8-byte header): reply queue id at byte 8 (-1 for
// none), the tool's socket address at 12 (16 bytes), the tool's process id
// at 28 and the NUL-terminated routing word from 32.  Both take a
// MSG_CMD_COPY_LEN-byte copy of the message, zero after its length, so the
// routing word always ends within it.
#ifndef QX_TASKING_CMDMSGSTANDIN_H
#define QX_TASKING_CMDMSGSTANDIN_H

#include <stdint.h>

#include "qx/tasking/MsgQueue.h"

const int MSG_CMD_COPY_LEN = MSG_MAX_LEN + 1;

// Owns `copyP`: a new char[MSG_CMD_COPY_LEN].
void HandleCmdMsg(void *copyP);
void CmdNoCortn(MessageHeader *msgP);

// How many requests each has seen, how many answers were dropped and the
// routing word of the last request handled; tests read them.
// The debug command's code and its runner.
const int CMD_DEBUG = 14;
extern int (*standInDebugCommand)(const char *words);

extern int standInCmdMsgsHandled;
extern int standInCmdNoCortnCalls;
extern int standInRepliesDropped;
extern char standInLastRouting[MSG_CMD_COPY_LEN];

#endif

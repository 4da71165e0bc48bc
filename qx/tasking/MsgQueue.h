// The daemon's main-process message queue: one System V queue with a fixed
// key, through which the command tools ask for commands (kind 3) and the
// daemon's own shut-down signal handler asks for the orderly shut-down
// (kind 2).  One daemon thread, "Msg queue worker", reads the queue and
// starts a thread of its own for each request, so a slow command never
// holds up the queue.  A request stamped with another daemon generation
// comes from a tool that attached to an earlier daemon and is not acted on.
//
// Messages are 8 to 264 bytes: the header below and up to 256 bytes of
// body.  On the queue the header's first word (kind, command code, the
// sender's process id) is the System V message type and the rest of the
// message is the message text, length - 4 bytes.  A message type is a long
// here, eight bytes wide: it carries the first word in its low 32 bits with
// bit 32 set, so that it is always positive whatever the word holds; the
// text is byte for byte what the header and body hold from byte 4 on.
//
// SendMessage is also built into the command tools.
#ifndef QX_TASKING_MSGQUEUE_H
#define QX_TASKING_MSGQUEUE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include "qx/classes/basic/Errno.h"

struct MessageHeader
{
  uint8_t kind;          // MSG_KIND_*
  uint8_t code;          // command code; 0 in the shut-down message
  uint16_t senderPid;    // low 16 bits of the sender's process id
  uint32_t generation;   // the daemon generation the sender saw
};
static_assert(sizeof(MessageHeader) == 8);
static_assert(offsetof(MessageHeader, senderPid) == 2);
static_assert(offsetof(MessageHeader, generation) == 4);

enum : uint8_t
{
  MSG_KIND_SHUTDOWN = 2,
  MSG_KIND_COMMAND = 3,
};

const int MSG_MAX_BODY = 256;
const int MSG_MIN_LEN = static_cast<int>(sizeof(MessageHeader));
const int MSG_MAX_LEN = MSG_MIN_LEN + MSG_MAX_BODY;  // 264
const uint32_t MSG_QUEUE_KEY = 0x9283A0D2u;

// The record handed to msgsnd and filled by msgrcv.
struct MsgQueueRecord
{
  long mtype;
  char mtext[MSG_MAX_LEN - 4 + 1];  // one byte more shows an oversized message
};
const long MSG_TYPE_TAG = 1L << 32;

// The System V message type that carries a message's first word.
inline long msgQueueType(const MessageHeader &hdr)
{
  uint32_t word;
  memcpy(&word, &hdr, sizeof word);
  return MSG_TYPE_TAG | word;
}

// The System V calls of the queue; tests replace them.
struct MsgQueuePlatform
{
  int (*msgget)(key_t key, int flags);
  int (*msgsnd)(int id, const void *recP, size_t textLen, int flags);
  ssize_t (*msgrcv)(int id, void *recP, size_t textLen, long type, int flags);
  int (*msgctl)(int id, int cmd, void *bufP);  // IPC_RMID, IPC_STAT
};
extern MsgQueuePlatform msgQueuePlatform;

// At start-up: stores the key in the segment, creates (or opens) the queue
// and stores its id; then tells the module that commands may come.  A
// queue under the key that an earlier daemon left (this user's, writable by
// the owner only) is opened again; one that anybody else made is removed
// and the daemon's own made instead.  A queue that cannot be created ends
// the process (106).  Returns the module's answer.
int CreateMsgQueue();

// Sends a message of `length` bytes (8 to 264, checked) after filling in
// the sender's process id and the segment's daemon generation.  0, 2 when
// there is no queue, or the host error number of the failure.  A full queue
// blocks the sender.
int SendMessage(MessageHeader *msgP, int length);

// Receives the next message into `bufP` (bufferLength bytes, at least 8),
// blocking unless `wait` is 0.  *lengthP is its length; a message longer
// than the buffer is taken off the queue and dropped, and the next one is
// received.  On failure *lengthP is 0 and the error is returned.  Only
// the daemon's own process group reads the queue (checked).
[[nodiscard]] Errno GetMessage(MessageHeader *bufP, int bufferLength, unsigned wait, int *lengthP);
[[nodiscard]] Errno CallGetMessage(MessageHeader *bufP, int bufferLength, unsigned wait, int *lengthP);

// Acts on one received message of `length` bytes: a shut-down request of
// this daemon's generation starts "Daemon shutdown"; a command request of
// this generation starts "Command msg handler" on a copy; a command request
// of another generation is answered that no command runs.  Anything else,
// and messages shorter than 8 or longer than 264 bytes, is traced and
// ignored.
void HandleMessage(MessageHeader *msgP, int length);

// The daemon serves its queue from the beginning of its start-up, so that a
// shut-down signal is acted on at once; the command requests taken before
// start-up has brought every subsystem up wait on their handler threads
// until the commands are let go.
void holdCommands();
void letCommandsGo();

// What the queue thread does with a command request: the command channel
// runs it on a thread of its own (`handleCmdMsgHookP`, the thread's body,
// which owns the copy of the request it is given) or tells the tool at
// once that no command runs for it (`cmdNoCortnHookP`).  The command
// channel sets both (registerCommandMsgHandlers, qx/cfgmgr/CmdChannel.h)
// before the queue thread starts.
struct InitMessage;
extern void (*handleCmdMsgHookP)(void *copyP);
extern void (*cmdNoCortnHookP)(InitMessage *msgP);

#endif

// The records of the command channel between a command tool and the
// daemon, one definition for both sides.
//
// The tool queues one request (InitMessage) on the daemon's main-process
// queue, in host byte order; the daemon connects back to the tool's
// listening socket and everything after that travels on the connection in
// records whose integers are all big-endian: 16-byte control records from
// the daemon (the hello is the first), print records (a format and typed
// arguments, never rendered text: the tool prints its own catalogue text),
// answers from the tool, argument and file answers, read requests and
// length-prefixed data blocks.
#ifndef QX_CFGMGR_CMDRECORDS_H
#define QX_CFGMGR_CMDRECORDS_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/tasking/MsgQueue.h"

// The command request (message kind 3).  The routing word (normally the
// device) has at most CMD_MAX_ROUTING characters; the length handed to the
// queue is its length plus 36.
struct InitMessage
{
  MessageHeader hdr;
  int32_t replyQueue;       // a SysV queue of the tool for answers; -1 none
  struct sockaddr_in toolAddr;  // the tool's listening socket
  int32_t toolPid;          // full process id; tags the call-back records
  char routing[MSG_MAX_LEN - 32];
};
static_assert(offsetof(InitMessage, replyQueue) == 8);
static_assert(offsetof(InitMessage, toolAddr) == 12 && sizeof(sockaddr_in) == 16);
static_assert(offsetof(InitMessage, toolPid) == 28);
static_assert(offsetof(InitMessage, routing) == 32);
static_assert(sizeof(InitMessage) == MSG_MAX_LEN);

const int CMD_REQUEST_FIXED = 36;  // length = strlen(routing) + 36
const int CMD_MAX_ROUTING = MSG_MAX_LEN - CMD_REQUEST_FIXED;  // 228

// Record kinds from the daemon (inMsgType).
enum inMsgType : uint8_t
{
  CMD_HELLO = 0,
  CMD_STDOUT = 1,
  CMD_STDERR = 2,
  CMD_YESNO = 3,
  CMD_GETS = 4,
  CMD_NLS = 5,
  CMD_CATTEXT = 6,  // never sent by the daemon
  CMD_STRERROR = 7,
  CMD_GETPARAMS = 8,
  CMD_RECONNECT = 9,
  CMD_EDIT = 10,
  CMD_STATUS = 11,
  CMD_GETFILE = 12,
  CMD_CALLBACK = 13,
  CMD_READ = 14,
};
const uint8_t CMD_MAGIC = 3;

// Control record, daemon to tool; also the head of every other record.
struct CmdControlRecord
{
  uint8_t magic;  // CMD_MAGIC
  uint8_t kind;
  uint8_t zero[6];
  Be32 wordA;  // an error or a value, by kind
  Be32 wordB;  // the tool's pid for hello, 8, 9, 11 and 12
};
static_assert(sizeof(CmdControlRecord) == 16);
static_assert(offsetof(CmdControlRecord, wordA) == 8 && offsetof(CmdControlRecord, wordB) == 12);

// Print record (kinds 1 to 5 and 7) and edit record (10): this head, the
// format or text with its NUL, then the argument area.
struct CmdPrintHead
{
  uint8_t magic;
  uint8_t kind;
  uint8_t unused[14];
  Be32 set;
  Be32 number;       // kind 5: the language item; kind 7: the errno
  Be32 formatLen;    // with the NUL
  Be32 argLen;       // the argument area without the string bytes
  Be32 strLen;       // the string bytes, their NULs counted
  Be32 answerLimit;  // kind 4 and 10: the largest answer taken; else 0
};
static_assert(sizeof(CmdPrintHead) == 40);
static_assert(offsetof(CmdPrintHead, set) == 16 && offsetof(CmdPrintHead, answerLimit) == 36);
const int CMD_PRINT_MAX = 4040;

// Answer to kinds 3, 4, 5, 6, 7 and 10, tool to daemon; a text of `value`
// bytes follows for all but kind 3.
struct CmdAnswer
{
  Be32 kind;
  Be32 error;
  Be32 value;  // kind 3: 0 no, 1 yes, 2 noall; else the text's length
};
static_assert(sizeof(CmdAnswer) == 12);
enum : int32_t
{
  CMD_ANSWER_NO = 0,
  CMD_ANSWER_YES = 1,
  CMD_ANSWER_NOALL = 2,
};

// Answer head to kinds 8 (argument vector) and 12 (file), tool to daemon.
struct CmdArgsHead
{
  Be32 code;    // not examined
  Be32 argc;    // kind 8
  Be32 length;  // bytes that follow
  Be32 pid;
};
static_assert(sizeof(CmdArgsHead) == 16);

// Read request (kind 14) and its answer, which exactly `want` bytes follow.
struct CmdReadRequest
{
  CmdControlRecord head;  // words A and B zero
  Be32 want;
};
static_assert(sizeof(CmdReadRequest) == 20);
struct CmdReadAnswer
{
  Be32 kind;
  Be32 error;
};
static_assert(sizeof(CmdReadAnswer) == 8);

// Longest answer text a tool gives to kinds 5 to 7, its NUL counted.
const int CMD_NLS_ANSWER_MAX = 127;

// A control record of `kind` with its two words.
inline CmdControlRecord cmdControlRecord(uint8_t kind, uint32_t wordA, uint32_t wordB)
{
  CmdControlRecord r = {};
  r.magic = CMD_MAGIC;
  r.kind = kind;
  r.wordA.set(wordA);
  r.wordB.set(wordB);
  return r;
}

#endif

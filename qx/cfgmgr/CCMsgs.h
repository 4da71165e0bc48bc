// The records of service 1 that a peer sends and this node's handlers read:
// one decoder per record, which the handler calls and the fuzz entry
// drives.  Each checks the length against the record's fixed part, that
// every text ends inside the message and every value lies in its range,
// and converts the words of a peer of the other byte order; anything else
// is E_BADMSG and nothing is kept.  Bytes after a record's fixed part
// and its texts are ignored, as the record's "at least" length allows.
// The settings' Boolean words and the lease reply are ccMsgWord's
// (DiskLease.h); the expel notice is rpc_ccMsgExpelPrintMsg (groupsvc.h).
#ifndef QX_CFGMGR_CCMSGS_H
#define QX_CFGMGR_CCMSGS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/cfgmgr/CmdRecords.h"
#include "qx/classes/basic/Errno.h"

// Type 12, a remote command: flags (bit 0 asynchronous, no other bit is
// sent) and the command text.
struct BXRemoteMsg
{
  uint32_t flags;
  const char *text;  // inside the message, NUL-terminated
};
[[nodiscard]] Errno decodeBXRemote(const char *dataP, size_t len, bool swap, BXRemoteMsg *outP);

// The synchronous or asynchronous reply to type 12: the status and the
// output, which is cut at the end of the reply when its NUL is missing.
struct BXRemoteReply
{
  int32_t status;
  const char *out;  // inside the reply; null when the reply has none
  size_t outLen;    // without the NUL
};
[[nodiscard]] Errno decodeBXRemoteReply(const char *dataP, size_t len, bool swap, BXRemoteReply *outP);

// Type 19, a remote assertion: flags (bit 0: do not reply), two values,
// the line, the source file name and the assertion text.
struct RemoteAssertMsg
{
  uint32_t flags;
  int32_t v1, v2;
  uint32_t line;
  const char *file;  // inside the message, NUL-terminated
  const char *text;  // the same
};
[[nodiscard]] Errno decodeRemoteAssert(const char *dataP, size_t len, bool swap, RemoteAssertMsg *outP);

// Type 10, a command request relayed from another node: at least its
// 36-byte fixed part and at most a whole request, of the command kind, its
// routing word ending inside the message.  *outP is a copy, its words
// converted for a peer of the other byte order; from a peer that is not a
// Linux node the tool's address family is set to AF_INET.
[[nodiscard]] Errno decodeRelayRequest(const char *dataP, size_t len, bool swap, bool peerIsLinux,
                                       InitMessage *outP);

// Type 14, a lease request: the whole seconds since the requester's last
// lease reply, never negative.
[[nodiscard]] Errno decodeLeaseRequest(const char *dataP, size_t len, bool swap, int32_t *secondsP);

// Type 18, the highest feature level allowed: 0 to
// MAX_FEATURE_LEVEL_ALLOWED, as the configuration file accepts it.
[[nodiscard]] Errno decodeFeatureLevel(const char *dataP, size_t len, bool swap, int32_t *levelP);

#endif

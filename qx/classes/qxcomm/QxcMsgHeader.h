// The header that precedes every message between daemons, and the numbers
// of the message layer.
//
//   +0  u32 magic        0xF3689038
//   +4  u16 service      below 20
//   +6  u16 version      of the service (1 for every service today)
//   +8  u32 sender       NodeAddr of the sender as the destination's
//                        cluster knows it
//   +12 u32 msg_id       chosen by the sender; a reply carries its request's
//   +16 u8  0
//   +17 u8  msg_type     0..35 within the service, or 252..255
//   +18 u16 reply-buffer flag: bit 0 when the sender's reply record has a
//                        buffer for the reply (a reply copies it)
//   +20 u32 msg_len      data bytes after the header, at most 16 MiB
//   +24 u32 group sequence of the sender's cluster; 0 in replies
//   +28 u32 0
//
// A message travels in its sender's byte order; the receiver converts when
// the peer's byte order differs.
#ifndef QX_CLASSES_QXCOMM_QXCMSGHEADER_H
#define QX_CLASSES_QXCOMM_QXCMSGHEADER_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

const uint32_t QXCOMM_MAGIC = 0xF3689038u;
const int MAX_SERVICES = 20;
const int MAX_MSG_TYPES = 36;
const uint32_t MAX_MSG_LEN = 0x1000000u;

// Message types every service has.
const int MSGT_GETDATA = 252;        // "getData": fetch a sender's kept data
const int MSGT_HANDLER_ERROR = 253;  // "handlerError": one 32-bit Errno
const int MSGT_INTERNAL_ERROR = 254; // "internalError": one 32-bit Errno
const int MSGT_REPLY = 255;          // "reply": the reply data
// Types 249 to 251 are not assigned.
const int MSGT_LAST_ORDINARY = 248;
inline bool MSGT_IS_REPLY(int type)
{
  return type > MSGT_GETDATA;
}

const uint16_t QXC_REPLY_BUF_FLAG = 0x1;

// This release's daemon version and feature word, and the version window
// that lets every daemon receive a message.
const int QXC_DAEMON_VERSION = 902;
const int QXC_FEATURES = 32;
const int QXC_LOWEST_VERSION = 0;
const int QXC_VERSION_LIMIT = 99999999;

// Results of the message layer.
const Errno E_BAD_SERVICE = 62;        // unknown service or version at dispatch
const Errno E_BAD_MSG_TYPE = 64;       // unknown message type
const Errno E_VERSION_RANGE = 232;     // the destination's version is outside the window
const Errno E_NODE_FAILED = 233;       // the node failed or its connection was given up
const Errno E_STALE_INCARNATION = 248; // the sender failed since the message came
const Errno E_CONN_BROKEN = 304;       // connection broken, the node's failure undecided
const Errno E_REPLY_LATER = 306;       // answered by other means or later

struct QxcMsgHeader
{
  uint32_t magic;
  uint16_t service;
  uint16_t version;
  NodeAddr sender;
  uint32_t msg_id;
  uint8_t rsvd16;
  uint8_t msg_type;
  uint16_t replyBufFlag;
  uint32_t msg_len;
  uint32_t groupSeq;
  uint32_t rsvd28;
};
static_assert(sizeof(QxcMsgHeader) == 32);
static_assert(offsetof(QxcMsgHeader, service) == 4);
static_assert(offsetof(QxcMsgHeader, version) == 6);
static_assert(offsetof(QxcMsgHeader, sender) == 8);
static_assert(offsetof(QxcMsgHeader, msg_id) == 12);
static_assert(offsetof(QxcMsgHeader, msg_type) == 17);
static_assert(offsetof(QxcMsgHeader, replyBufFlag) == 18);
static_assert(offsetof(QxcMsgHeader, msg_len) == 20);
static_assert(offsetof(QxcMsgHeader, groupSeq) == 24);

// The code of a message in traces and handler thread names.
inline int qxcMsgCode(int service, int type)
{
  return (type << 8) | service;
}

// A header as read from a peer: converted to this node's byte order when
// the peer's differs, then checked: E_BADMSG for a wrong magic, E_MSGSIZE
// for a length beyond MAX_MSG_LEN.  The sender word is the peer's claim;
// the receiver replaces it with what the connection knows.
[[nodiscard]] Errno qxcDecodeHeader(QxcMsgHeader *h, bool otherByteOrder);

#endif

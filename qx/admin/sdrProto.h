// The configuration repository protocol: one request and its reply per
// TCP connection on the daemons' port, after the connect handshake of a
// repository client (connection kind 1).  Every request and reply starts
// with an 8-byte header: the length of the data that follows (big-endian
// 32 bits), the type (big-endian 16 bits) and 16 spare bits.
//
// Error codes: below 128 the host's errno values; from 128 the server's own
// (errcodeToString names them).
#ifndef QX_ADMIN_SDRPROTO_H
#define QX_ADMIN_SDRPROTO_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/ConnHandshake.h"

// Request types.
const uint16_t SDR_GET_OBJ = 0;
const uint16_t SDR_GET_OBJ_SDR = 1;
const uint16_t SDR_SET_OBJ = 2;
const uint16_t SDR_SET_OBJ_SINGLE = 3;
// Reply types.
const uint16_t SDR_REPLY_GET_OBJ = 0x1000;
const uint16_t SDR_REPLY_GET_OBJ_SDR = 0x1001;
const uint16_t SDR_REPLY_SET_OBJ = 0x1002;
const uint16_t SDR_REPLY_SET_OBJ_STALE = 0x1102;
const uint16_t SDR_REPLY_SET_SINGLE = 0x1003;
const uint16_t SDR_REPLY_SET_SINGLE_STALE = 0x1103;
const uint16_t SDR_REPLY_ERROR = 0x10FF;

// The server's own error codes.
enum SdrErr
{
  SDR_OK = 128,
  SDR_CONN_REJECTED = 129,
  SDR_BAD_ATTACH_LEN = 130,
  SDR_UNKNOWN_REQ = 131,
  SDR_NOT_SERVER = 132,
  SDR_NOT_PRIMARY = 133,
  SDR_NOT_SECONDARY = 134,
  SDR_SECONDARY_UNREACHABLE = 135,
  SDR_RESOLVE_FAILED = 136,
  SDR_NODEDATA_READ = 137,
  SDR_SDRFS_READ = 138,
  SDR_SDRFS_WRITE = 139,
  SDR_SDRFS_FORMAT = 140,
  SDR_OBJ_FORMAT = 141,
  SDR_NOMEM = 142,
  SDR_CONNECT_FAILED = 143,
  SDR_CONN_SHUTDOWN = 144,
  SDR_PORT_IN_USE = 145,
  SDR_INTERNAL = 146,
  SDR_DAEMON_CRASHED = 147,
  SDR_DISABLED = 148,
};

struct rpchdr
{
  uint32_t len;   // host order in memory; big-endian on the wire
  uint16_t type;
  uint16_t spare;
};
// The header as it goes on the wire; the spare bits are sent as zero and
// not looked at on receipt.
struct RpcHdrWire
{
  Be32 len;
  Be16 type;
  Be16 spare;
};
static_assert(sizeof(RpcHdrWire) == 8);
static_assert(offsetof(RpcHdrWire, type) == 4 && offsetof(RpcHdrWire, spare) == 6);
const int RPCHDR_SIZE = sizeof(RpcHdrWire);

// A repository client's connect message: the connect message of the
// daemons' handshake with one attachment, the connection kind.
struct SdrHandshakeMsg
{
  ConnMsg msg;
  ConnKindAttach kind;
};
static_assert(sizeof(SdrHandshakeMsg) == 40);
static_assert(offsetof(SdrHandshakeMsg, kind) == 28);
const int SDR_HANDSHAKE_SIZE = sizeof(SdrHandshakeMsg);
const int SDR_HANDSHAKE_REPLY_SIZE = sizeof(ConnReply);
const uint32_t SDR_MAX_ATTACH = 0x1000000;

// How long a transfer or a wait for the peer may take, in milliseconds
// (-1: no limit).  A peer that stops sending or reading ends the exchange
// with ETIMEDOUT instead of holding the server.
extern int sdrIoTimeoutMs;

// The 40-byte connect message of a repository client.
void buildHandshake(unsigned char out[SDR_HANDSHAKE_SIZE]);

// Exactly `len` bytes; 0, or -1 with the error code in errno (144 when the
// peer closed the connection, ETIMEDOUT after sdrIoTimeoutMs).
int fullSend(int sock, const void *buf, size_t len);
int fullRecv(int sock, void *buf, size_t len);
// Waits until the descriptor is readable (1) or writable (2): 0, or -1
// with errno (143 on time-out, 144 on an error or hang-up).
int waitFD(int fd, int direction, int timeoutMs);
int sendRpcHdr(int sock, const rpchdr *hdrP);
int recvRpcHdr(int sock, rpchdr *hdrP);
// The error reply with convertErrno(code); 0 or -1.
int sendErrReply(int sock, int code);
// Connects to `host` on `port` within `timeoutMs` and performs the
// handshake: 0, or -1 with errno; the socket is closed on failure.
int connectServer(int sock, const char *host, int port, int timeoutMs);
// The client half of the handshake: 0 or an error code.
int performHandshakeClient(int sock);
// One request and its reply; the reply data (malloc, the caller frees it)
// or null and 0 on error.  0 or an error code.
int sendRpc(int sock, uint16_t type, const void *data, uint32_t len, uint16_t *replyTypeP, char **replyDataP,
            uint32_t *replyLenP);
// Field 1 of an object: 0, or 141.
int getGennumFromObj(const char *obj, int *genP);
// A host errno as sent: 12 142, 98 145, 104 144, 111 143.
int convertErrno(int code);
// 0 and the text; 22 for a code below 0 or above 148; 34 when it does not
// fit with its NUL.
int errcodeToString(int code, char *buf, size_t size);

#endif

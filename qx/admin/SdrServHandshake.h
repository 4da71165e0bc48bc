// The server side of a repository client's connect handshake, as the
// stand-alone repository server runs it: the client's 28-byte connect
// message and its chain of attachments are read, and a 20-byte reply
// without attachments answers it (ConnHandshake.h draws both).  The
// connection is a repository client's only when the chain holds a
// connection-kind attachment (type 7) of kind 1.
#ifndef QX_ADMIN_SDRSERVHANDSHAKE_H
#define QX_ADMIN_SDRSERVHANDSHAKE_H

#include <stdint.h>

// Answers of the reply.
const uint32_t SDR_HS_ACCEPTED = 0;
const uint32_t SDR_HS_BAD_FORMAT = 1;   // bad magic, or a block over 16 MiB
const uint32_t SDR_HS_NO_BLOCK = 17;    // a block not allocated or not received
const uint32_t SDR_HS_NOT_CLIENT = 18;  // no connection kind 1
// All the attachments of one connect message together: more is no
// repository client.
const uint32_t SDR_HS_MAX_CHAIN = 0x1000000;

typedef int (*SdrHsPrintFn)(const char *format, ...);

// Runs the handshake on `sock`: true when the reply was sent with answer
// 0 (the request may be served).  Problems are logged through `logFn`.
bool sdrServerHandshake(int sock, SdrHsPrintFn logFn);

#endif

// The request records of the token messages (service 13) and their
// converters.  Every record travels in the sender's byte order; a receiver
// whose peer has the other order reverses the fields in place.  The file
// system id (the request's domain and key words 0 and 1 of every object
// key) and opaque bytes are never converted.
//
//   Request (56)                         RangeRequest (120)
//   +0  domain (DiskUID, never converted) +0  Request
//   +8  id (TokenID_t; key words 2, 3     +56 range (start, end: u64)
//       converted, type bytes not)        +72 desRange
//   +32 mode (i16)  +34 node (i16)        +88 caller data (32, opaque)
//   +36 flags (u32: CTM_A_ bits 0-23, operation index 24-31)
//   +40 seqNum (i64)  +48 count (i32)  +52 reserved (never converted)
//
//   revokeEntry (16): +0 node (i16)  +2 mode (u8)  +8 seqNum (i64)
//   MultiRequest (56): +0 node (i16)  +2 mode  +3 marker 0xFF
//       +4 flags (u32)  +8 seqNum (i64)  +16 id  +40 range
//   ChangeCacheReq (4): node (i16), pct (i16)
//   actEntry (12): three u32
#ifndef QX_TM_TMRPC_TOKENREQUEST_H
#define QX_TM_TMRPC_TOKENREQUEST_H

#include <stddef.h>
#include <stdint.h>

#include "qx/tm/Conflict.h"

// Acquire flags (bits 0 to 23 of a request's flags word).
enum : uint32_t
{
  CTM_A_RELEASE = 0x1,
  CTM_A_GIVEUP = 0x2,
  CTM_A_SECOND_TELL_REQUEST = 0x4,
  CTM_A_RESET_STATE = 0x8,
  CTM_A_OPLOCK_READER = 0x10,
  CTM_A_METANODE_DO_REVOKE = 0x20,
  CTM_A_RECOVERY_REQ = 0x40,
  CTM_A_RECLOCK_SETLK = 0x80,
  CTM_A_RELINQUISH = 0x100,
  CTM_A_NO_RELINQUISH = 0x400,
  CTM_A_RECLOCK_GETLK = 0x800,
  CTM_A_METANODE_ACQUIRE = 0x1000,
  CTM_A_DONT_MULTICAST = 0x2000,
  CTM_A_MULTIRELEASE = 0x4000,
  CTM_A_MULTIACQUIRE = 0x8000,
  CTM_A_BR_SHARE_EXCL = 0x10000,
  CTM_A_BR_DELETE_OLD_BR = 0x20000,
  CTM_A_FOPEN_QUERY = 0x40000,
  CTM_A_OPLOCK_WRITER = 0x80000,
  CTM_A_BEING_DESTROYED = 0x200000,
  CTM_A_METANODE_FORCE = 0x400000,
  CTM_A_DESIGNATED_MNODE_CHECK = 0x800000,
};

// The flag names in the order the client's flag trace prints them.
struct AcqFlagName
{
  uint32_t flag;
  const char *name;
};
extern const AcqFlagName AcqFlagNameTable[22];

struct Request
{
  uint32_t domain[2];  // DiskUID words as stored
  TokenID_t id;
  int16_t mode;
  int16_t node;
  uint32_t flags;
  int64_t seqNum;
  int32_t count;
  uint32_t reserved;
};
static_assert(sizeof(Request) == 56);
static_assert(offsetof(Request, id) == 8);
static_assert(offsetof(Request, mode) == 32);
static_assert(offsetof(Request, node) == 34);
static_assert(offsetof(Request, flags) == 36);
static_assert(offsetof(Request, seqNum) == 40);
static_assert(offsetof(Request, count) == 48);
static_assert(offsetof(Request, reserved) == 52);

const int RANGE_CALLER_DATA = 32;

struct RangeRequest
{
  Request request;
  ByteRangeData range;
  ByteRangeData desRange;
  char callerData[RANGE_CALLER_DATA];
};
static_assert(sizeof(RangeRequest) == 120);
static_assert(offsetof(RangeRequest, range) == 56);
static_assert(offsetof(RangeRequest, desRange) == 72);
static_assert(offsetof(RangeRequest, callerData) == 88);

struct revokeEntry
{
  int16_t node;
  uint8_t mode;
  uint8_t unused[5];
  int64_t seqNum;
};
static_assert(sizeof(revokeEntry) == 16);
static_assert(offsetof(revokeEntry, seqNum) == 8);

const uint8_t MULTI_REQUEST_MARKER = 0xFF;

struct MultiRequest
{
  int16_t node;
  uint8_t mode;
  uint8_t marker;
  uint32_t flags;
  int64_t seqNum;
  TokenID_t id;
  ByteRangeData range;
};
static_assert(sizeof(MultiRequest) == 56);
static_assert(offsetof(MultiRequest, flags) == 4);
static_assert(offsetof(MultiRequest, seqNum) == 8);
static_assert(offsetof(MultiRequest, id) == 16);
static_assert(offsetof(MultiRequest, range) == 40);

struct ChangeCacheReq
{
  int16_t node;
  int16_t pct;
};
static_assert(sizeof(ChangeCacheReq) == 4);

struct actEntry
{
  uint32_t w[3];
};
static_assert(sizeof(actEntry) == 12);

// Field-by-field wire forms in this node's byte order; encode returns the
// length written, decode reads a record that a peer of the given order
// wrote.
int requestEncode(const Request &r, char *bufP);
void requestDecode(const char *bufP, bool otherOrder, Request *rP);
int rangeRequestEncode(const RangeRequest &r, char *bufP);
void rangeRequestDecode(const char *bufP, bool otherOrder, RangeRequest *rP);
int multiRequestEncode(const MultiRequest &m, char *bufP);
void multiRequestDecode(const char *bufP, bool otherOrder, MultiRequest *mP);
int revokeEntryEncode(const revokeEntry &e, char *bufP);
void revokeEntryDecode(const char *bufP, bool otherOrder, revokeEntry *eP);

// Whether a converted revoke message of `len` bytes (its request read into
// `r`, or `rr` for a byte-range or record-lock token) names a token type,
// a mode and a number of entries that a holder can act on; the entries
// must lie in the message.  Anything else is refused before it is queued.
bool revokeRequestFits(const Request &r, int len);
bool rangeRevokeRequestFits(const RangeRequest &rr, int len);

// In-place converters of records in a peer's byte order (the records at p
// need no alignment).
void cnvTokenID_t(void *p);
void cnvRequest(void *p);
void cnvByteRangeData(void *p);
void cnvCopysetEntry(void *p);
void cnvCopysetRevokeEntry(void *p);
void cnvReturnableObject(void *p);
void cnvrevokeEntry(void *p);
void cnvMultiRequest(void *p);
void cnvChangeCacheReq(void *p);
void cnvactEntry(void *p);

#endif

// The reply records of token servers and revoked holders, with their wire
// forms.  Each begins with the 12-byte head of a ReturnableObject; its
// kind says which record follows:
//
//   kind 0 ReturnableObject       12        +0 roRC (i32) +4 mode (i16)
//   kind 1 Copyset                17 + 32n  +6 kind (i16) +8 node (u32)
//   kind 2 ReturnableRange        28        (a NodeAddr or -1)
//   kind 4 ReturnableMultiAcquire 108
//   kind 6 ReturnableSeq          61
//   kind 7 CopysetRevoke          17 + 56n
//   kind 8 ReturnableRangeRevoke  36
//   kind 9 Copyset (byte ranges)  17 + 32n
//
// After the head: a copyset has its count (i32), flag (u8) and entries; a
// range reply the range; a range revoke answer the range and a sequence
// number; a sequence reply six sequence numbers and the operation index; a
// multi-acquire reply six 16-byte entries.
//
//   CopysetEntry (32): +0 node (i16; -1 removed) +2 mode +8 seqNum (i64)
//                      +16 range (byte-range copysets)
//   CopysetRevokeEntry (56): +0 node (i16) +2 mode +3 operation index
//                      +8 seqNums[6] (i64, by sub-token slot)
//   multiEntry (16): +0 seqNum (i64) +8 mode granted (0: not granted)
//
// Imports read what a peer sent: lengths and counts are checked against
// the bytes received and the 4096-entry arrays, and a record that does not
// fit is refused with 22 rather than read past its end.
#ifndef QX_TM_TMRPC_COPYSET_H
#define QX_TM_TMRPC_COPYSET_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tm/Conflict.h"
#include "qx/tm/token/ClientNode.h"
#include "qx/tm/token/HolderBitmap.h"

// Record kinds.
enum : int16_t
{
  RO_KIND_OBJECT = 0,
  RO_KIND_COPYSET = 1,
  RO_KIND_RANGE = 2,
  RO_KIND_MULTI_ACQUIRE = 4,
  RO_KIND_SEQ = 6,
  RO_KIND_COPYSET_REVOKE = 7,
  RO_KIND_RANGE_REVOKE = 8,
  RO_KIND_BR_COPYSET = 9,
};

const int ST_COPYSET = 3;
const int32_t RO_HOLDER_STATE = 0x880000;  // a revoked holder's remaining state follows
const uint32_t NODEADDR_RESERVED = 0xFF800000u;  // reserved node addresses from here

const int RO_WIRE = 12;
const int CS_WIRE_HEAD = 17;
const int CS_ENTRY_WIRE = 32;
const int CSR_ENTRY_WIRE = 56;
const int RR_WIRE = 28;
const int RRR_WIRE = 36;
const int RS_WIRE = 61;
const int RMA_WIRE = 108;
const int CS_MAX_ENTRIES = 4096;

// The head: 12 bytes on the wire and a word that never travels.
struct ReturnableObject
{
  int32_t roRC;
  int16_t mode;
  int16_t kind;
  uint32_t node;
  uint32_t roLocal;

  int roExport(char *bufP) const;
  // A buffer of 4 to 11 bytes is a bare code: only roRC, *usedP 4.  Less
  // than 4 bytes is refused (22).
  [[nodiscard]] Errno roImport(const char *bufP, int len, const NodeChar *ncP, int *usedP);
};
static_assert(sizeof(ReturnableObject) == 16);

void remapReturnableObject(ReturnableObject *roP);
// An ordinary node address gets the receiver's index for the sender's
// cluster in its top eight bits.
void setciReturnableObject(ReturnableObject *roP, const NodeChar *ncP);

struct ReturnableRange
{
  ReturnableObject head;
  ByteRangeData range;

  int rrExport(char *bufP) const;
  [[nodiscard]] Errno rrImport(const char *bufP, int len, const NodeChar *ncP, int *usedP);
};

struct ReturnableRangeRevoke
{
  ReturnableObject head;
  ByteRangeData range;
  int64_t seqNum;

  int rrrExport(char *bufP) const;
  [[nodiscard]] Errno rrrImport(const char *bufP, int len, const NodeChar *ncP, int *usedP);
};

struct ReturnableSeq
{
  ReturnableObject head;
  int64_t seqNums[SUBTOKEN_SLOTS];
  uint8_t opIndex;

  int rsExport(char *bufP) const;
  [[nodiscard]] Errno rsImport(const char *bufP, int len, const NodeChar *ncP, int *usedP);
};

struct multiEntry
{
  int64_t seqNum;
  uint8_t mode;
  uint8_t unused[7];
};
static_assert(sizeof(multiEntry) == 16);

struct ReturnableMultiAcquire
{
  ReturnableObject head;
  multiEntry entries[SUBTOKEN_SLOTS];

  // Sets the kind to 4 first.
  int rmaExport(char *bufP);
  [[nodiscard]] Errno rmaImport(const char *bufP, int len, const NodeChar *ncP, int *usedP);
};

struct CopysetEntry
{
  int16_t node;
  uint8_t mode;
  uint8_t unused[5];
  int64_t seqNum;
  ByteRangeData range;
};
static_assert(sizeof(CopysetEntry) == 32);
static_assert(offsetof(CopysetEntry, seqNum) == 8);
static_assert(offsetof(CopysetEntry, range) == 16);

struct CopysetRevokeEntry
{
  int16_t node;
  uint8_t mode;
  uint8_t opIndex;
  uint8_t unused[4];
  int64_t seqNums[SUBTOKEN_SLOTS];
};
static_assert(sizeof(CopysetRevokeEntry) == 56);
static_assert(offsetof(CopysetRevokeEntry, seqNums) == 8);

// The holders a requester must revoke: entries and the set of their nodes.
class Copyset
{
 public:
  ReturnableObject head;
  int32_t csCount;
  uint8_t csFlag;
  uint8_t rsvd21[3];
  HolderBitmap csHolders;
  CopysetEntry csEntries[CS_MAX_ENTRIES];

  // Cleared, with an empty holder set.
  Copyset();
  Copyset(const Copyset &) = delete;
  Copyset &operator=(const Copyset &) = delete;

  void csClear();
  void csAdd(int node);
  void csAddClient(const ClientNode *cliP, int tokType);
  void csDel(int node);
  bool csContains(int node) const { return csHolders.hbIsMember(static_cast<int16_t>(node)); }

  int csExport(char *bufP) const;
  // The caller has initialised the holder set.
  [[nodiscard]] Errno csImport(const char *bufP, int len, const NodeChar *ncP, int *usedP);
};
static_assert(offsetof(Copyset, csCount) == 16);
static_assert(offsetof(Copyset, csFlag) == 20);
static_assert(offsetof(Copyset, csHolders) == 24);
static_assert(offsetof(Copyset, csEntries) == 64);
static_assert(sizeof(Copyset) == 64 + 4096 * 32);

class CopysetRevoke
{
 public:
  ReturnableObject head;
  int32_t csCount;
  uint8_t csFlag;
  uint8_t rsvd21[3];
  CopysetRevokeEntry csrEntries[CS_MAX_ENTRIES];

  int csrExport(char *bufP) const;
  [[nodiscard]] Errno csrImport(const char *bufP, int len, const NodeChar *ncP, int *usedP);
  // Reads an exported Copyset into revoke entries (first sequence number
  // from the copyset entry, the others 0).
  [[nodiscard]] Errno csrImportCopyset(const char *bufP, int len, const NodeChar *ncP, int *usedP);
};
static_assert(offsetof(CopysetRevoke, csrEntries) == 24);
static_assert(sizeof(CopysetRevoke) == 24 + 4096 * 56);

#endif

// The messages of the ACL data file's service (service 11): how a change
// one node made to the file's blocks reaches every other node's cached
// blocks and tables.  A node that is not the file system manager sends
// its news to the manager (aclMsgBcast), which forwards it to every
// mounting node; the collector, on the manager, sends directly.
//
// Every payload starts with the file system's id (raw bytes); integers
// are in the sender's byte order and converted in place by the receiver
// when the sender's order differs; ACL images travel as stored
// (big-endian) and are never converted.  The parsers check that the
// bytes received hold what they say before converting anything: 22
// otherwise.
#ifndef QX_FS_ACLRPC_ACLMSGS_H
#define QX_FS_ACLRPC_ACLMSGS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"

const int AclMsgService = 11;
const int AclMsgVersion = 1;
enum AclMsgType
{
  aclMsgStore = 0,          // manager -> all mounting nodes
  aclMsgReferenced = 1,     // manager -> all mounting nodes
  aclMsgAllUnref = 2,       // collector -> the other mounting nodes
  aclMsgDelete = 3,         // collector -> the other mounting nodes
  aclMsgFailureUpdate = 4,  // manager's recovery -> the other mounting nodes
  aclMsgBcast = 5,          // any node -> the manager
  aclMsgNTypes = 6,
};
// What an aclMsgBcast asks the manager to forward.
enum AclBcastRPCType
{
  aclBcastReferenced = 0,
  aclBcastStore = 1,
};

// A new record: where it went and what is left of the block's space.
struct AclStoreInfo
{
  uint32_t index;        // the new record's ACL index
  uint32_t freeLen;      // the free record it was placed in
  int32_t largestFree;   // the block's largest free run after, -1 unknown
  uint32_t reformatted;  // 1: the block's free runs were restated first
};
static_assert(sizeof(AclStoreInfo) == 16);
static_assert(offsetof(AclStoreInfo, freeLen) == 4 && offsetof(AclStoreInfo, largestFree) == 8);
static_assert(offsetof(AclStoreInfo, reformatted) == 12);

// What one block's sweep freed.
struct AclDeleteInfo
{
  int64_t dataBlockNum;  // the block swept
  uint32_t freedUnits;   // 16-byte units freed in it
  int32_t largestFree;   // its largest free run after, -1 unknown
  int32_t keptUnits;     // units kept from the last block down to this one
  uint32_t spare;        // not interpreted
};
static_assert(sizeof(AclDeleteInfo) == 24);
static_assert(offsetof(AclDeleteInfo, freedUnits) == 8 && offsetof(AclDeleteInfo, largestFree) == 12);
static_assert(offsetof(AclDeleteInfo, keptUnits) == 16 && offsetof(AclDeleteInfo, spare) == 20);

struct AclRefHash
{
  uint32_t index;
  uint32_t hashVal;
};
static_assert(sizeof(AclRefHash) == 8 && offsetof(AclRefHash, hashVal) == 4);

// The fixed parts, after the file system id.
const uint32_t aclMsgIdLen = sizeof(DiskUID);
static_assert(sizeof(DiskUID) == 8);
const uint32_t aclBcastFixedLen = 4 + aclMsgIdLen;

// The parsers: data after the file system id (aclMsgBcast: after its type
// and id), len its bytes; swap for a sender of the other byte order.
// Store: the info and the image (at most 15360 bytes, at least 24).
[[nodiscard]] Errno aclParseStore(char *dataP, uint32_t len, bool swap, AclStoreInfo **infoPP, const char **imagePP,
                                  uint32_t *imageLenP);
// Referenced: a count and that many indexes, exactly.
[[nodiscard]] Errno aclParseReferenced(char *dataP, uint32_t len, bool swap, uint32_t *countP, uint32_t **indexesPP);
// Delete: the info and pairs filling the rest exactly.
[[nodiscard]] Errno aclParseDelete(char *dataP, uint32_t len, bool swap, AclDeleteInfo **infoPP, uint32_t *countP,
                                   AclRefHash **pairsPP);
// The type word of an aclMsgBcast (whole message); 22 for one too short
// for its type and id, or an unknown type.
[[nodiscard]] Errno aclParseBcastType(char *dataP, uint32_t len, bool swap, AclBcastRPCType *typeP);

#endif

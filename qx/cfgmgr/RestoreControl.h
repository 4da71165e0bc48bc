// The request record of a restore program's start or end of a restore,
// message 15 to the file system manager (`kova_rcontrol`, 32 bytes): the
// sender's host order, each word converted when the sender's byte order
// differs; the file system id is copied as it is.
#ifndef QX_CFGMGR_RESTORECONTROL_H
#define QX_CFGMGR_RESTORECONTROL_H

#include <stddef.h>
#include <stdint.h>

// The module builds it as the flags, the format version of the restored
// snapshot's identity, its 64-bit snapshot id, file system id and time:
// what the descriptor keeps (a 4-byte version, an 8-byte snapshot id).
struct kova_rcontrol
{
  uint32_t flags;  // RC_* request bits
  uint32_t resIdVersion;
  uint64_t resIdSnapId;
  uint8_t resIdStripeId[8];
  uint64_t resIdTime;
};
typedef kova_rcontrol kova_rcontrol_t;
static_assert(offsetof(kova_rcontrol_t, resIdVersion) == 4);
static_assert(offsetof(kova_rcontrol_t, resIdSnapId) == 8);
static_assert(offsetof(kova_rcontrol_t, resIdStripeId) == 16);
static_assert(offsetof(kova_rcontrol_t, resIdTime) == 24);
static_assert(sizeof(kova_rcontrol_t) == 32);

// Request bits, acted on in this order (one per request).
enum : uint32_t
{
  RC_START = 0x1,
  RC_END = 0x2,
  RC_ENABLE = 0x10,
  RC_DISABLE = 0x10000000,
};

// The restore state bits of the descriptor's resIdFlags.
enum : uint32_t
{
  RESTORE_ENABLED = 0x01,
  RESTORE_STARTED = 0x10,
  RESTORE_FS_CLEAN = 0x100,
};

// The record from a message's bytes (at least 32), words swapped when
// swap is set.
kova_rcontrol decodeRcontrol(const char *p, bool swap);

#endif

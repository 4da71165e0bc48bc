// The records of the SAN file-sharing requests (111 to 119), one definition
// for the module, which fills them, and the daemon, which reads them and
// writes its answers into them; the two handle forms they carry; and the
// volume list the daemon writes into a caller's buffer.  Every record
// starts with the mailbox header (44 bytes); all words are in the node's
// byte order; a 64-bit value is two words, low word first.  Addresses are
// kernel-form words of memory in the shared segment.
// Built into the module as well: nothing here may need the C library.
#ifndef QX_TASKING_MBSANPARMS_H
#define QX_TASKING_MBSANPARMS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/MailboxState.h"

// The SAN interface version the service answers.
const int32_t curFluxarVersion = 220;

// The first and last request types, in the order of the calls' numbers
// (1 getcookies to 9 unlockmap).
enum : uint32_t
{
  MB_SAN_GETCOOKIES = 111,
  MB_SAN_GETLOCKEDMAP = 112,
  MB_SAN_GETMAXLEASES = 113,
  MB_SAN_GETVERSION = 114,
  MB_SAN_GETVOLBYCOOKIE = 115,
  MB_SAN_GETVOLCOOKIE = 116,
  MB_SAN_INIT = 117,
  MB_SAN_SETFILESIZES = 118,
  MB_SAN_UNLOCKMAP = 119,
};
const int MB_SAN_NTYPES = 9;

struct sanWord64
{
  uint32_t lo;
  uint32_t hi;

  int64_t get() const { return static_cast<int64_t>(static_cast<uint64_t>(hi) << 32 | lo); }
  void set(int64_t v)
  {
    lo = static_cast<uint32_t>(static_cast<uint64_t>(v));
    hi = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
  }
};
static_assert(sizeof(sanWord64) == 8 && alignof(sanWord64) == 4);

// A file system handle: the file system's id, a word that is 0 in every
// handle the system issues, and the volume cookie (the descriptor's disk
// configuration version).  Valid when the id is not 0 and the word is 0.
struct sanSGHandle
{
  DiskUID fsId;
  uint32_t reserved;
  uint32_t volCookie;

  bool isValid() const { return (fsId.word[0] != 0 || fsId.word[1] != 0) && reserved == 0; }
};
static_assert(sizeof(sanSGHandle) == 16 && offsetof(sanSGHandle, volCookie) == 12);

// A file handle: the file system's id, the inode number and the generation
// as the file system keeps it.
struct sanFileHandle
{
  DiskUID fsId;
  uint32_t inodeNum;
  uint32_t genNum;
};
static_assert(sizeof(sanFileHandle) == 16 && offsetof(sanFileHandle, genNum) == 12);

// The caller's form of both handles: the 16 bytes, then 16 zero bytes.
const int SAN_USER_HANDLE_BYTES = 32;
// The invalid handles: id 0, third and fourth word all ones.
const uint32_t SAN_INVALID_WORD = 0xFFFFFFFFu;

struct MBSanGetCookiesParm  // 111
{
  MailboxHeader hdr;
  DiskUID fsId;
  sanFileHandle fileHandle;
  uint32_t volCookie;  // out, also with a failure
  int32_t result;
};
static_assert(sizeof(MBSanGetCookiesParm) == 76 && offsetof(MBSanGetCookiesParm, fileHandle) == 52 &&
              offsetof(MBSanGetCookiesParm, volCookie) == 68 && offsetof(MBSanGetCookiesParm, result) == 72);

struct MBSanGetLockedMapParm  // 112
{
  MailboxHeader hdr;
  sanSGHandle sgHandle;
  sanFileHandle fileHandle;
  ext_cred_t credArea;
  KPtr<ext_cred_t> credP;  // the credentials: the area above or a "credBufP" block
  sanWord64 offset;
  sanWord64 length;
  uint32_t flags;
  int32_t bufLen;
  uint32_t bufP;
  int32_t neededLen;  // in 0, out
  int32_t result;
};
static_assert(sizeof(MBSanGetLockedMapParm) == 256 && offsetof(MBSanGetLockedMapParm, fileHandle) == 60 &&
              offsetof(MBSanGetLockedMapParm, credArea) == 76 && offsetof(MBSanGetLockedMapParm, credP) == 216 &&
              offsetof(MBSanGetLockedMapParm, offset) == 220 && offsetof(MBSanGetLockedMapParm, length) == 228 &&
              offsetof(MBSanGetLockedMapParm, flags) == 236 && offsetof(MBSanGetLockedMapParm, bufLen) == 240 &&
              offsetof(MBSanGetLockedMapParm, bufP) == 244 && offsetof(MBSanGetLockedMapParm, neededLen) == 248 &&
              offsetof(MBSanGetLockedMapParm, result) == 252);

struct MBSanGetMaxLeasesParm  // 113
{
  MailboxHeader hdr;
  int32_t result;
  int32_t lease1;  // in 0, out
  int32_t lease2;  // in 0, out
};
static_assert(sizeof(MBSanGetMaxLeasesParm) == 56 && offsetof(MBSanGetMaxLeasesParm, lease2) == 52);

struct MBSanGetVersionParm  // 114
{
  MailboxHeader hdr;
  int32_t version;  // in -1, out
  int32_t result;
};
static_assert(sizeof(MBSanGetVersionParm) == 52 && offsetof(MBSanGetVersionParm, result) == 48);

struct MBSanGetVolByCookieParm  // 115
{
  MailboxHeader hdr;
  DiskUID fsId;         // the handle's first two words
  uint32_t volCookie;   // the handle's fourth word
  sanSGHandle sgHandle;
  int32_t bufLen;
  uint32_t bufP;
  int32_t neededLen;  // in 0, out
  int32_t result;
};
static_assert(sizeof(MBSanGetVolByCookieParm) == 88 && offsetof(MBSanGetVolByCookieParm, volCookie) == 52 &&
              offsetof(MBSanGetVolByCookieParm, sgHandle) == 56 && offsetof(MBSanGetVolByCookieParm, bufLen) == 72 &&
              offsetof(MBSanGetVolByCookieParm, bufP) == 76 && offsetof(MBSanGetVolByCookieParm, neededLen) == 80 &&
              offsetof(MBSanGetVolByCookieParm, result) == 84);

struct MBSanGetVolCookieParm  // 116
{
  MailboxHeader hdr;
  DiskUID fsId;
  uint32_t volCookie;  // out
  int32_t result;
};
static_assert(sizeof(MBSanGetVolCookieParm) == 60 && offsetof(MBSanGetVolCookieParm, result) == 56);

struct MBSanInitParm  // 117
{
  MailboxHeader hdr;
  int32_t result;
  int32_t state;  // out
};
static_assert(sizeof(MBSanInitParm) == 52 && offsetof(MBSanInitParm, state) == 48);

struct MBSanSetFileSizesParm  // 118
{
  MailboxHeader hdr;
  sanSGHandle sgHandle;
  sanFileHandle fileHandle;
  ext_cred_t credArea;
  KPtr<ext_cred_t> credP;
  uint32_t flags;
  sanWord64 size[3];
  int32_t result;
};
static_assert(sizeof(MBSanSetFileSizesParm) == 252 && offsetof(MBSanSetFileSizesParm, credP) == 216 &&
              offsetof(MBSanSetFileSizesParm, flags) == 220 && offsetof(MBSanSetFileSizesParm, size) == 224 &&
              offsetof(MBSanSetFileSizesParm, result) == 248);

struct MBSanUnlockMapParm  // 119
{
  MailboxHeader hdr;
  sanSGHandle sgHandle;
  sanFileHandle fileHandle;
  ext_cred_t credArea;
  KPtr<ext_cred_t> credP;
  int32_t result;
};
static_assert(sizeof(MBSanUnlockMapParm) == 224 && offsetof(MBSanUnlockMapParm, result) == 220);

// The volume list (request 115): a header, then one entry per disk in the
// order of the descriptor's disk table; every byte not named is 0.
struct sanVolListHeader
{
  uint32_t totalLen;  // 104 + 80 per disk
  uint32_t zero4;
  uint32_t five;      // 5
  uint32_t zero12[2];
  uint32_t nDisks;
  uint32_t sectorSize;
  uint32_t zero28;
  uint8_t sgHandle[SAN_USER_HANDLE_BYTES];  // the caller's form, from the request
  uint8_t one64;      // 1
  uint8_t one65;      // 1
  uint16_t fortySeven;  // 47
  uint8_t eight68;    // 8
  uint8_t eight69;    // 8
  uint8_t zero70[34];
};
static_assert(sizeof(sanVolListHeader) == 104 && offsetof(sanVolListHeader, five) == 8 &&
              offsetof(sanVolListHeader, nDisks) == 20 && offsetof(sanVolListHeader, sectorSize) == 24 &&
              offsetof(sanVolListHeader, sgHandle) == 32 && offsetof(sanVolListHeader, one64) == 64 &&
              offsetof(sanVolListHeader, fortySeven) == 66 && offsetof(sanVolListHeader, eight69) == 69);

struct sanVolEntry
{
  DiskUID uid;
  uint32_t zero8[2];
  sanWord64 uidByteAddr;  // (first physical sector + 1) x sector size + 16
  sanWord64 firstSector;  // of the disk's area on the device
  sanWord64 nSectors;
  uint32_t uidLen;        // 8
  uint32_t unknown;       // 2 when this node has no disk object for it
  uint32_t zero48[8];
};
static_assert(sizeof(sanVolEntry) == 80 && offsetof(sanVolEntry, uidByteAddr) == 16 &&
              offsetof(sanVolEntry, firstSector) == 24 && offsetof(sanVolEntry, nSectors) == 32 &&
              offsetof(sanVolEntry, uidLen) == 40 && offsetof(sanVolEntry, unknown) == 44);

const int SAN_VOLLIST_HEADER_BYTES = 104;
const int SAN_VOLLIST_ENTRY_BYTES = 80;

#endif

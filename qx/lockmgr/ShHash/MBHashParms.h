// The records of the lock manager's kernel mailbox requests (message types
// 20 lookup, 35 release, 18 and 106 fetch, 21 and 120 token), as the module
// fills them and the daemon answers in place.  Object pointers are stored
// pointers.
#ifndef QX_LOCKMGR_SHHASH_MBHASHPARMS_H
#define QX_LOCKMGR_SHHASH_MBHASHPARMS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tm/Conflict.h"

struct MBHashLookupParms
{
  MailboxHeader hdr;
  SXPtr<StripeGroup> mbStripeGroupP;  // in
  uint16_t mbObjClass;                // in
  uint8_t pad50[2];
  ObjKey mbKey;                  // in
  uint32_t mbErr;                // out
  SXPtr<CacheObj> mbRetObjP;     // out: the held object
};
static_assert(sizeof(MBHashLookupParms) == 76);
static_assert(offsetof(MBHashLookupParms, mbStripeGroupP) == 44);
static_assert(offsetof(MBHashLookupParms, mbObjClass) == 48);
static_assert(offsetof(MBHashLookupParms, mbKey) == 52);
static_assert(offsetof(MBHashLookupParms, mbErr) == 68);
static_assert(offsetof(MBHashLookupParms, mbRetObjP) == 72);

struct MBHashReleaseParms
{
  MailboxHeader hdr;
  SXPtr<CacheObj> mbObjP;  // the object whose hold the kernel gives back
};
static_assert(sizeof(MBHashReleaseParms) == 48);
static_assert(offsetof(MBHashReleaseParms, mbObjP) == 44);

const int MB_FETCH_ARGS_LEN = 80;

struct MBHashFetchParms
{
  MailboxHeader hdr;
  SXPtr<CacheObj> mbObjP;  // in: the held object
  uint16_t mbObjType;      // in
  int16_t mbMode;          // in: lock mode
  uint32_t mbFlags;        // in: fetch or acquire flags
  uint32_t mbXferArg;      // in: for the hand-over of the lock to the kernel
  uint32_t mbFetchWord;    // in: last argument of the table's fetch
  uint8_t mbFetchArgs[MB_FETCH_ARGS_LEN];  // in/out: the table's argument block
  uint32_t mbErr;          // out
};
static_assert(sizeof(MBHashFetchParms) == 148);
static_assert(offsetof(MBHashFetchParms, mbObjP) == 44);
static_assert(offsetof(MBHashFetchParms, mbObjType) == 48);
static_assert(offsetof(MBHashFetchParms, mbMode) == 50);
static_assert(offsetof(MBHashFetchParms, mbFlags) == 52);
static_assert(offsetof(MBHashFetchParms, mbXferArg) == 56);
static_assert(offsetof(MBHashFetchParms, mbFetchWord) == 60);
static_assert(offsetof(MBHashFetchParms, mbFetchArgs) == 64);
static_assert(offsetof(MBHashFetchParms, mbErr) == 144);

#ifndef KOVA_KERNEL
// The daemon's handlers: run on mailbox workers; they answer in the record.
// A malformed record (null or foreign object, bad magic, no hold, bad class
// or type) is answered with E_INVAL and counted in mbBadRecords.
void HandleMBHashLookup(MailboxHeader *mbP);
void HandleMBHashRelease(MailboxHeader *mbP);
void HandleMBHashFetch(MailboxHeader *mbP);
void HandleMBHashAcquireToken(MailboxHeader *mbP);
// After every fetch of a buffer: the buffer cleaner's offer
// (MakeCleanBuffers of the file system layer, which sets it at its start;
// null: no thread cleans).
extern void (*makeCleanBuffersHookP)(MailboxHeader *mbP);
#endif

#endif

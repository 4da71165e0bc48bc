// The module's copy of the DMAPI sessions created at this node, kept so
// that a daemon started again can take them over from the module: the
// entries in the order they were made, each the 48-byte record command 104
// hands the daemon.  The module holds the DMAPI session mutex around
// every call (the daemon holds it while it issues commands 103 to 105);
// none takes a lock.  The list owns its entries: it frees what it is
// given and allocates what command 105 needs, through the functions it is
// constructed with (pinned memory in the module).
#ifndef QX_DMAPI_SHARED_DMKXSESSIONLIST_H
#define QX_DMAPI_SHARED_DMKXSESSIONLIST_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

struct SharedSeg;

// A new token of node `nodeAddr` for an event the module raises, from the
// segment's counters that the daemon's tokens come from too (any parity);
// the invalid token and the counters' error when none could be made.
// Made with the generators (dmSeqGen.C).
[[nodiscard]] Errno dmKxNewEventToken(SharedSeg *segP, uint32_t nodeAddr, dmToken &token);
// The same for a user event: the low bit of word 2 clear for one that
// waits for its answer, set for an asynchronous one.
[[nodiscard]] Errno dmKxNewUserEventToken(SharedSeg *segP, uint32_t nodeAddr, bool async, dmToken &token);
// A fresh 32-bit number of the same counters (any parity) for the change
// counter of a file's DMAPI stat record; the counters' error when none
// could be had, `counter` then untouched.
[[nodiscard]] Errno dmKxNewChangeCounter(SharedSeg *segP, uint32_t &counter);

// One entry: the record and the module's own links, which stay out of the
// record (its bytes 32 to 47 are 0 in what the daemon reads).
struct dmKxSessionEntry
{
  dmList rec;
  dmKxSessionEntry *nextP;
  dmKxSessionEntry *prevP;
};

// UpdateParms' field mask.
const uint32_t DM_KXS_STATE = 0x2;
const uint32_t DM_KXS_REGFORMOUNT = 0x4;
const uint32_t DM_KXS_CLEANUP = 0x8;

class dmKxSessionList
{
 public:
  typedef void *(*AllocFn)(unsigned long len);
  typedef void (*FreeFn)(void *p);

  // In place (the module has no constructors of statics).
  void construct(AllocFn alloc, FreeFn free);
  void destruct();

  // An entry for AddSession, or null when no memory can be had.
  dmKxSessionEntry *newEntry();
  // Gives back an entry of newEntry that was never added.
  void freeEntry(dmKxSessionEntry *eP);
  // The session's record: a known id's entry takes the values and the
  // given entry is freed; else the given entry is filled and appended.
  // `info` holds at least 8 bytes (the list keeps only those).
  void AddSession(uint64_t sid, bool regForMount, const char *info, int32_t cleanup, int32_t state,
                  dmKxSessionEntry *entryP);
  // An unknown id changes nothing in these.
  void RemoveSession(uint64_t sid);
  void ChangeRegformount(uint64_t sid, bool regForMount);
  void ChangeStatus(uint64_t sid, int32_t state);
  void UpdateParms(uint64_t sid, bool regForMount, int32_t cleanup, int32_t state, uint32_t mask);
  // The records in list order into `buf`; E_INVAL, nothing written, when
  // they do not fit in `bufLen` bytes.
  [[nodiscard]] Errno FillBuf(uint8_t *buf, uint32_t bufLen) const;
  // The list becomes the `count` records of the array, in their order and
  // every one in state recover; entries are reused, those left over freed.
  // E_NOMEM when an entry could not be had: the records placed so far stay.
  [[nodiscard]] Errno UpdateSessions(const dmRecoverySessInfo *recs, uint32_t count);

  uint32_t count() const { return num; }
  const dmKxSessionEntry *first() const { return firstP; }

 private:
  dmKxSessionEntry *find(uint64_t sid) const;
  void append(dmKxSessionEntry *eP);
  static void fill(dmKxSessionEntry *eP, uint64_t sid, uint32_t regForMount, const char *info, int32_t cleanup,
                   int32_t state);

  dmKxSessionEntry *firstP;
  dmKxSessionEntry *lastP;
  uint32_t num;
  AllocFn allocFn;
  FreeFn freeFn;
};

#endif

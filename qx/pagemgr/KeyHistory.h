// The re-access history: for the last hsize stolen blocks, the block's key
// and the steal sequence of its size at the time of the steal, in a ring
// with hash chains of 16-bit links.  A chain link is valid only while it
// points to an entry older than the one holding it (ages counted from
// nextPos), so overwritten entries drop out of the chains without being
// unlinked.  Daemon memory, under the page allocator's mutex.
#ifndef QX_PAGEMGR_KEYHISTORY_H
#define QX_PAGEMGR_KEYHISTORY_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/GenNum.h"

// The key of a block: the block number (8 bytes), the object number (4) and
// the owner's identifier (4), little-endian, folded byte by byte.  The
// generation number does not enter the key.
uint32_t ReaccessKey(uint32_t id, GenNum gen, int objNum, int64_t blockNum);

const uint16_t KH_NONE = 0xFFFF;

struct KeyHistoryEntry
{
  uint32_t key;  // 0: deleted
  uint16_t seq;
  uint16_t next;
};

class KeyHistory
{
 public:
  uint16_t nextPos;
  uint16_t hsize;
  uint16_t csize;
  uint32_t multiplier;
  uint32_t addend;
  uint16_t *compMap;
  KeyHistoryEntry *hashMap;

  // ENOMEM in *errP when an array could not be allocated.
  KeyHistory(int hsize, int csize, Errno *errP);
  ~KeyHistory();
  KeyHistory(const KeyHistory &) = delete;
  KeyHistory &operator=(const KeyHistory &) = delete;

  // Records a stolen block's key with its steal sequence, overwriting the
  // oldest entry.
  void record(uint32_t key, uint16_t seq);
  // 1 when `key` is in the history (its sequence in *seqOut when given);
  // with `remove`, the entry is deleted.
  int find(uint32_t key, unsigned remove, uint16_t *seqOut);
  // Every chain in use with its entries, then the totals.
  void dump() const;
  // Empties the history: every head and link KH_NONE.
  void reset();
  // The next valid entry of entry i's chain, or KH_NONE.
  uint16_t getHashNext(uint16_t i) const;

 private:
  uint32_t hash(uint32_t key) const { return (key * multiplier + addend) % csize; }
  // Entries written since slot i: 0 for the slot at nextPos (the oldest).
  uint32_t age(uint16_t i) const { return (i + hsize - nextPos) % hsize; }
};

#endif

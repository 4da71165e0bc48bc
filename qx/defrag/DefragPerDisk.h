// The per-disk state of one defragmentation pass: a bounded working set of
// partly used blocks chosen as destinations (plates), the free runs inside
// them (holes) and the blocks already dealt with (done), indexed by hashed
// queues so that the best-fitting hole heads one queue.  Memory is fixed
// by the plate count, whatever the disk's size.  Owned by the command
// thread.
#ifndef QX_DEFRAG_DEFRAGPERDISK_H
#define QX_DEFRAG_DEFRAGPERDISK_H

#include <stdint.h>

#include "qx/defrag/DefragQueue.h"

struct blockObj;
class holeList;

// A free run inside a plate.
struct fragmHole
{
  int start = 0;  // first subblock in the block
  int size = 0;   // subblocks
  blockObj *plate = nullptr;
  fragmHole *next = nullptr;  // the plate's chain; in the pool, the free list
};

// A fixed pool of records with a free list threaded through them.
template <class T>
class objPool
{
 public:
  explicit objPool(int capacity);
  ~objPool() { delete[] itemsP; }
  objPool(const objPool &) = delete;
  objPool &operator=(const objPool &) = delete;
  T *alloc();
  void free(T *p);
  int cntFree() const;
  void initFree();
  int nfree = 0;
  int nitem = 0;
  bool made() const { return itemsP != nullptr; }

 private:
  T *itemsP = nullptr;
  T *freeP = nullptr;
};

class holeBase : public objPool<fragmHole>
{
 public:
  using objPool<fragmHole>::objPool;
};

// A block record: a plate in the block pool, or a candidate on the stack.
struct blockObj
{
  uint32_t blockNum = 0;
  uint32_t status = 0xFFFFFFFFu;  // bit 31 - k set: subblock k free
  uint8_t used = 0;
  uint8_t nHoles = 0;
  fragmHole *holes = nullptr;
  blockObj *next = nullptr;  // in the pool, the free list

  void clear();
  // Each maximal free run of the status becomes a hole, from the pool,
  // on the hole list and on the chain; stops when either is exhausted.
  // The number made.
  int initHoles(holeList *listP, holeBase *poolP);
  void insertHole(fragmHole *h);
  // 0 when h is in the chain, else 1.
  int searchHole(const fragmHole *h) const;
  // Unchains h, takes it off the hole list and gives it back: 1 when it
  // is not in the chain.
  int removeHole(holeList *listP, holeBase *poolP, fragmHole *h);
  void removeAllHoles(holeList *listP, holeBase *poolP);
};

struct doneObj
{
  int blockNum = 0;
  doneObj *next = nullptr;  // the age list, or the free list
};

class blockBase : public objPool<blockObj>
{
 public:
  using objPool<blockObj>::objPool;
};

class doneBase : public objPool<doneObj>
{
 public:
  explicit doneBase(int capacity) : objPool<doneObj>(capacity) {}
  void insertAge(doneObj *d);
  doneObj *deleteAge();
  void displayAgeList() const;
  int ageCount = 0;

 private:
  doneObj *ageHead = nullptr;
  doneObj *ageTail = nullptr;
};

// Plates by block number.
class blockList : public queue_collection
{
 public:
  explicit blockList(int limit) : queue_collection(7, limit) {}
  int search_df(void *element, void *probe) override;
  int display_df(void *element) override;
};

// Plates by free subblocks: buckets 0 to 15, 16 and more in 15.
class fullList : public queue_collection
{
 public:
  explicit fullList(int limit) : queue_collection(16, limit) {}
  int hash_func(int key) override { return key < 0 ? 0 : key < 16 ? key : 15; }
  int search_df(void *element, void *probe) override;
  int display_df(void *element) override;
  // The lowest non-empty bucket, 16 when the list is empty.
  int fullest_plate();
};

// Holes by size.
class holeList : public queue_collection
{
 public:
  explicit holeList(int limit) : queue_collection(32, limit) {}
  int search_df(void *element, void *probe) override;
  int display_df(void *element) override;
};

// Done blocks by block number, with the sum of their used subblocks.
class donePlateList : public queue_collection
{
 public:
  explicit donePlateList(int limit) : queue_collection(224, limit) {}
  int search_df(void *element, void *probe) override;
  int display_df(void *element) override;
  int64_t usedSum = 0;
  int nBlocks = 0;
};

// Consistency-check flags.
enum : int
{
  CHECK_BLOCK_LIST = 0x1,
  CHECK_HOLE_LIST = 0x2,
  CHECK_DONE_LIST = 0x4,
  CHECK_FULL_LIST = 0x8,
  CHECK_POOLS = 0x10,
  CHECK_LISTS = 0x20,
};

struct defragDataPerDisk
{
  defragDataPerDisk(int plateCount, int diskIndex);
  ~defragDataPerDisk() = default;
  defragDataPerDisk(const defragDataPerDisk &) = delete;
  defragDataPerDisk &operator=(const defragDataPerDisk &) = delete;
  bool made() const;

  int diskIndex;
  int nplates, nholes, ndones, nfulls;
  blockList plates;
  fullList fulls;
  holeList holes;
  donePlateList dones;
  blockBase blockPool;
  holeBase holePool;
  doneBase donePool;
  int nAloneFragms = 0;
  int64_t aloneSubblocks = 0;
  int nFinishedPlates = 0;

  // A plate made from the candidate B: 1 when the block pool is empty or
  // a list refuses it.
  int insertPlate(const blockObj &B);
  // P (already off the full list) off the plate list, its holes gone,
  // its block on the done list, the record back in the pool: 1 when P is
  // not on the plate list.
  int removePlate(blockObj *P);
  int updateFullList(int oldKey, blockObj *P);
  int updateHoleList(int oldSize, fragmHole *H);
  // B's block on the done list (the oldest evicted when the done pool is
  // empty); with release, B goes back to the block pool.
  int updatedoneList(blockObj *B, int release);
  // The old plate replaced by a record of the new status.
  int updatePlate(blockObj *oldP, const blockObj &fresh);
  // The fullest plate that still has room replaced by B.
  int replace_fullest_plate(const blockObj &B);
  // Plates that became full leave for the done list; how many.
  int removeFullPlates();
  int checkConsistency(int flags);
  int check_lists();
  int check_freeLists();
  // The plate of block b, or null.
  blockObj *findPlate(uint32_t blockNum);
  bool isDone(uint32_t blockNum);
  void memUsed_sock(int sock) const;
};

#endif

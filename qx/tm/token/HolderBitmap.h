// Sets of holder node ids (0 to 16383) in one, two or three levels of
// 40-byte blocks, and short lists of two to seven read-only holders.  Both
// come from subpools of the shared segment; their pointers (children, a
// node's list or bitmap) are the creating side's own addresses, so a set is
// read only by the side that built it.
//
//   HolderBitmap (40)                 HolderList (16)
//   +0  hbLevel (u32)  0, 1, 2        +0  hlNHolders (u16) 0 to 7
//   +4  hbNHolders (u16)              +2  hlNodes[7] (i16)
//   +6  hbOrigin (u16)
//   +8  hbData[8] (u32): level 0 a 256-bit map, most significant bit
//       first; levels 1 and 2 eight child addresses
//
// Level 0 holds hbOrigin..+255, level 1 hbOrigin..+2047 in children of 256
// ids, level 2 all ids in children of 2048.  The shape depends only on the
// set: a child is never empty and a root never has a single child.
#ifndef QX_TM_TOKEN_HOLDERBITMAP_H
#define QX_TM_TOKEN_HOLDERBITMAP_H

#include <stddef.h>
#include <stdint.h>

const int HB_MAX_NODES = 16384;  // ids are 0 to 16383

class HolderBitmap
{
 public:
  uint32_t hbLevel;
  uint16_t hbNHolders;
  uint16_t hbOrigin;
  uint32_t hbData[8];

  // From the "HolderBitmap" subpool; while it has none the caller waits a
  // second at a time.  Never null.  Set the object up with hbInit.
  static void *operator new(size_t size);
  static void operator delete(void *p);
  // Levels 1 and 2: destroys and frees every child.
  ~HolderBitmap();

  void hbInit(int level, int origin);
  void hbAdd(int node);
  void hbRemove(int node);  // node must be a member
  bool hbIsMember(int16_t node) const;
  // The smallest member at or above start (0 to 16384), or -1.
  int hbGetNextOneBit(int start) const;
  bool hbCompareBitmap(const HolderBitmap *otherP) const;
  // This empty bitmap becomes a deep copy of other.
  void hbCopyFrom(const HolderBitmap *otherP);

  // Per level; each asserts its level.
  bool hbAddToL0(int node);  // true when node is new
  bool hbAddToL1(int node);
  bool hbAddToL2(int node);
  void hbConvert0(int node);
  void hbConvert1(int node);
  bool hbIsMemberL0(int node) const;
  bool hbIsMemberL1(int node) const;
  bool hbIsMemberL2(int node) const;
  void hbRemoveL0(int node);
  void hbRemoveL1(int node, bool isRoot);
  void hbRemoveL2(int node);
  int hbGetNextOneBitL0(int start) const;
  int hbGetNextOneBitL1(int start) const;
  int hbGetNextOneBitL2(int start) const;

  HolderBitmap *hbChild(int i) const
  {
    return reinterpret_cast<HolderBitmap *>(static_cast<uintptr_t>(hbData[i]));
  }
  void hbSetChild(int i, HolderBitmap *p);

 private:
  // A new block of the level and origin.
  static HolderBitmap *hbNewBlock(int level, int origin);
  // Returns one block to the subpool without touching its children.
  static void hbFreeBlock(HolderBitmap *p);
  // This block takes p's level, count, origin and words.
  void hbTakeContent(const HolderBitmap *p);
  // The first present child from slot `from`, or -1.
  int hbFirstChild(int from) const;
};
static_assert(sizeof(HolderBitmap) == 40);
static_assert(offsetof(HolderBitmap, hbNHolders) == 4);
static_assert(offsetof(HolderBitmap, hbOrigin) == 6);
static_assert(offsetof(HolderBitmap, hbData) == 8);

const int HL_MAX_NODES = 7;

class HolderList
{
 public:
  uint16_t hlNHolders;
  int16_t hlNodes[HL_MAX_NODES];

  // From the "HolderList" subpool, waiting as the bitmap does; callers set
  // the count of a new list to 0.
  static void *operator new(size_t size);
  static void operator delete(void *p);

  void hlAddUnique(int node);
  // Replaces node by the last id.
  void hlRemove(int node);
  bool hlContains(int node) const;
};
static_assert(sizeof(HolderList) == 16);
static_assert(offsetof(HolderList, hlNodes) == 2);

#endif

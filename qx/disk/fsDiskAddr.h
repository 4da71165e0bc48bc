// Disk addresses: every block pointer of the file system (inodes, indirect
// blocks, log records, messages, kernel requests, the file system
// descriptor).  In memory an address is a DiskAddr96 kept in disk byte
// order, so it moves between disk, memory and messages without conversion.
//
// DiskAddr96, 12 bytes, big-endian words:
//    0 u32 diskNum     bits 31-28 flags (31: preallocated, 30: SAN service),
//                      bits 27-0 disk number (1-based)
//    4 u32 sectorHigh  } sector number, unsigned 64-bit, in sectors of the
//    8 u32 sectorLow   } file system's sector size
// DiskAddr48, 6 bytes, big-endian (file systems with 6-byte addresses):
//    0 u16 disk word   bits 15-12 the same flags, bits 11-0 disk number
//    2 u32 sector
// Markers (an all-ones disk number):
//    invalid  FFFFFFFF FFFFFFFF FFFFFFFF   FFFF FFFFFFFF   unused slot
//    broken   FFFFFFFF BAD0BAD1 BAD2BAD3   FFFF BAD1BAD1   block lost
//    ditto    FFFFFFFF FFFED1D0 FFFED1D0   FFFF FFFED1D0   in a newer version
// RepDiskAddr, 28 bytes, carried as is in messages:
//    0 u8 broken flag   1 u8 nValidDiskAddrs (0..2)   2 u16 not interpreted
//    4 replica 0        16 replica 1
// Exported form (log records, error-log sense data):
//    0 u16 count, -1 when broken, in the writer's byte order
//    2 the replicas, 6 or 12 bytes each, big-endian
//
// The format sits with the disks, under the stripe group, the log and the
// file system manager that carry addresses too; its code
// (qx/fs/fsDiskAddr.C) is part of the file system core library, which
// those layers link, since some of it reads the stripe group (a
// replica's failure group, the width of an inode's address area).
// Built into the module as well: no library calls but the C string
// functions.
#ifndef QX_DISK_FSDISKADDR_H
#define QX_DISK_FSDISKADDR_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/logAssert.h"

class DiskAddr48;
class IndirectBlock;
class Inode;
class StripeGroup;
class StripeGroupDesc;

// The flag bits of diskNum.
const uint32_t DA_FLAGS_MASK = 0xF0000000u;
const uint32_t DA_DISK_MASK = 0x0FFFFFFFu;
const uint32_t DA_FLAG_PREALLOC = 0x80000000u;  // printed "P "
const uint32_t DA_FLAG_SAN = 0x40000000u;       // printed "S "

class DiskAddr96
{
 public:
  Be32 diskNum;
  Be32 sectorHigh;
  Be32 sectorLow;

  constexpr DiskAddr96() = default;
  // diskNumWord: the whole word, flags included.
  constexpr DiskAddr96(uint32_t diskNumWord, uint64_t sector)
    : diskNum(diskNumWord),
      sectorHigh(static_cast<uint32_t>(sector >> 32)),
      sectorLow(static_cast<uint32_t>(sector))
  {
  }

  // Widens a 6-byte address; markers become the 12-byte markers.
  DiskAddr96 &operator=(const DiskAddr48 &rhs);

  // The disk number without its flags; -1 for a marker.
  int getDiskNum() const
  {
    uint32_t d = diskNum.get();
    return d == 0xFFFFFFFFu ? -1 : static_cast<int>(d & DA_DISK_MASK);
  }
  uint32_t getFlags() const { return diskNum.get() & DA_FLAGS_MASK; }
  uint64_t getSector() const
  {
    return (static_cast<uint64_t>(sectorHigh.get()) << 32) | sectorLow.get();
  }
  void setSector(uint64_t sector)
  {
    sectorHigh.set(static_cast<uint32_t>(sector >> 32));
    sectorLow.set(static_cast<uint32_t>(sector));
  }
  // An all-ones disk number: one of the markers, naming no disk.
  bool isMarker() const { return diskNum.get() == 0xFFFFFFFFu; }
  // Preallocated space never written: nothing to read or copy.
  bool isPhantom() const { return (getFlags() & DA_FLAG_PREALLOC) != 0; }

  // Byte-for-byte, flags included.
  bool operator==(const DiskAddr96 &o) const
  {
    return diskNum == o.diskNum && sectorHigh == o.sectorHigh && sectorLow == o.sectorLow;
  }
  bool operator!=(const DiskAddr96 &o) const { return !(*this == o); }
  // The same sector of the same disk, flags aside.
  bool sameLocation(const DiskAddr96 &o) const
  {
    return ((diskNum.get() ^ o.diskNum.get()) & DA_DISK_MASK) == 0 &&
           sectorHigh == o.sectorHigh && sectorLow == o.sectorLow;
  }

#ifndef KOVA_KERNEL
  // "%d:%lld": the disk number (-1 for a marker) and the sector.
  int toString(char *buf, int size) const;
#endif

  static const DiskAddr96 *const invalidDiskAddrP;
  static const DiskAddr96 *const brokenDiskAddrP;
  static const DiskAddr96 *const dittoDiskAddrP;
};
static_assert(sizeof(DiskAddr96) == 12 && alignof(DiskAddr96) == 4);
static_assert(offsetof(DiskAddr96, sectorHigh) == 4 && offsetof(DiskAddr96, sectorLow) == 8);

// The name the assertions use.
typedef DiskAddr96 DiskAddr;

class DiskAddr48
{
 public:
  Be16 diskWord;
  Be32U sector;

  constexpr DiskAddr48() = default;
  constexpr DiskAddr48(uint16_t word, uint32_t sec) : diskWord(word), sector(sec) {}

  // Narrows a 12-byte address: markers to the 6-byte markers; any other
  // address must fit (disk number below 4096, sector below 2^32) or the
  // daemon stops.
  DiskAddr48 &operator=(const DiskAddr96 &rhs);

  bool operator==(const DiskAddr48 &o) const
  {
    return diskWord == o.diskWord && sector == o.sector;
  }
  bool operator!=(const DiskAddr48 &o) const { return !(*this == o); }

  static const DiskAddr48 *const invalidDiskAddrP;
  static const DiskAddr48 *const brokenDiskAddrP;
  static const DiskAddr48 *const dittoDiskAddrP;
};
static_assert(sizeof(DiskAddr48) == 6 && alignof(DiskAddr48) == 2);
static_assert(offsetof(DiskAddr48, sector) == 2);

extern const DiskAddr96 realInvDiskAddr96;
extern const DiskAddr96 realBrknDiskAddr96;
extern const DiskAddr96 realDittoDiskAddr96;
extern const DiskAddr48 realInvDiskAddr48;
extern const DiskAddr48 realBrknDiskAddr48;
extern const DiskAddr48 realDittoDiskAddr48;

// A view of an array of disk addresses of one width, as it lies after an
// inode header or an indirect block header; it owns nothing.
class DiskAddrContainer
{
 public:
  char *startP = nullptr;
  int diskAddrSize = -1;  // 6 or 12
  int maxIndex = 0x7FFFFFFE;

  DiskAddrContainer() = default;

  // The inode's address area.
  void init(Inode *inodeP, const StripeGroupDesc *sgDescP);
  void init(Inode *inodeP, const StripeGroup *sgP);
  // An indirect block's address area.
  void init(IndirectBlock *ibP, const StripeGroupDesc *sgDescP);
  void init(IndirectBlock *ibP, const StripeGroup *sgP);
  // The start and width only.
  void init(IndirectBlock *ibP, int daSize);
  inline void init(void *arrayP, int daSize, int maxIdx);

  // Drops the first n entries.
  void seek(int n);

  // Entry i, widened from 6 bytes.  Inline with entryP: every block
  // lookup reads its slot through here.
  DiskAddr96 operator[](int i) const
  {
    const char *p = entryP(i);
    if (diskAddrSize == 6)
      return widen48(p);
    DiskAddr96 da;
    __builtin_memcpy(static_cast<void *>(&da), p, sizeof da);
    return da;
  }
  // Stores entry i, narrowed to 6 bytes.
  void setDA(int i, const DiskAddr96 &da);
  // Entries 0 .. count - 1 from another view (converted when the widths
  // differ), or from a raw array in the file system's width.
  void copyInArray(const DiskAddrContainer &src, int count);
  void copyInArray(const void *src, int count, const StripeGroup *sgP);

 private:
  char *entryP(int i) const
  {
    LOGASSERT_TEXT(startP != nullptr, "startP != __null");
    LOGASSERT_TEXT(i >= 0 && i <= maxIndex, "index >= 0 && index <= maxIndex");
    return startP + static_cast<ptrdiff_t>(i) * diskAddrSize;
  }
  // The 6-byte entry at p, widened.
  static DiskAddr96 widen48(const char *p);
};

inline void DiskAddrContainer::init(void *arrayP, int daSize, int maxIdx)
{
  LOGASSERT_TEXT(daSize == 6 || daSize == 12, "diskAddrSize == 6 || diskAddrSize == 12");
  startP = static_cast<char *>(arrayP);
  diskAddrSize = daSize;
  maxIndex = maxIdx;
}

// The reader of log bytes behind importDA: fills n bytes of dest from the
// log being read (ctx); may set *statusP instead of returning an error.
typedef Errno (*DAByteReader)(void *ctx, unsigned *statusP, int n, void *dest);

// A replicated address: up to two replicas of one block on different
// disks.  Only the first nValidDiskAddrs replicas are meaningful; copies
// and comparisons cover those and the two header bytes.
class RepDiskAddr
{
 public:
  uint8_t broken = 0;
  uint8_t nValidDiskAddrs = 0;
  uint16_t pad = 0;  // not interpreted
  DiskAddr96 da[2];

  static const int MAX_REPLICAS = 2;
  // Not broken, no replica.
  static const RepDiskAddr nullRepDA;

  constexpr RepDiskAddr() = default;
  RepDiskAddr(const RepDiskAddr &o) { *this = o; }
  RepDiskAddr &operator=(const RepDiskAddr &o);

  bool isNULL() const { return broken == 0 && nValidDiskAddrs == 0; }
  bool isBroken() const { return broken != 0; }
  bool isDITTO() const
  {
    return broken == 0 && nValidDiskAddrs == 1 && da[0] == *DiskAddr96::dittoDiskAddrP;
  }
  bool isOK() const { return broken == 0 && nValidDiskAddrs > 0; }
  void setNULL()
  {
    broken = 0;
    nValidDiskAddrs = 0;
  }
  void setBroken()
  {
    broken = 1;
    nValidDiskAddrs = 0;
  }
  // One replica holding the ditto marker.
  void setDITTO()
  {
    broken = 0;
    nValidDiskAddrs = 1;
    da[0] = *DiskAddr96::dittoDiskAddrP;
  }

  // Equal header bytes and byte-equal valid replicas, flags included.
  bool operator==(const RepDiskAddr &o) const;
  bool operator!=(const RepDiskAddr &o) const { return !(*this == o); }
  // The same blocks: as ==, but the flag bits of the replicas ignored.
  bool compAddr(const RepDiskAddr &o) const;

  // Replica i; for a broken address the broken marker.
  DiskAddr96 extract(int i) const;
  void append(const DiskAddr96 &newDA);
  void replace(int i, DiskAddr96 da);
  void remove(int i);

  // Unusable: broken, or every replica on a disk being removed (status
  // BeingDeletedP or ReferencesBeingRemoved).
  bool chkBroken(const StripeGroup *sgP) const;

  // From pointer slot `slot` of nDiskAddrs entries (at most 2).
  inline void getFromArray(DiskAddrContainer *dacP, int slot, int nDiskAddrs);
  void getFromArray(const DiskAddr96 *arrayP, int slot, int nDiskAddrs, int daSize);
  // Into that slot; true when any stored byte changed.
  bool putIntoArray(DiskAddrContainer *dacP, int slot, int nDiskAddrs) const;
  bool putIntoArray(DiskAddr96 *arrayP, int slot, int nDiskAddrs, int daSize) const;
  bool putIntoArray96(DiskAddr96 *arrayP, int slot, int nDiskAddrs) const;
  bool putIntoArray48(DiskAddr48 *arrayP, int slot, int nDiskAddrs) const;

  // The exported form in width daSize (6 or 12): bytes written, 0 when the
  // buffer is too short (nothing written).
  int exportDA(char *p, int len, int daSize) const;
#ifndef KOVA_KERNEL
  // Prints prefix and the address for the dumps (DiskAddrDump.C), ending
  // with a newline.
  void dump(const char *prefix) const;
#endif
  // From an exported form whose count is in the other byte order when
  // otherOrder is set: 0; 22 for a short buffer; 214 (and broken) for a
  // count above 2.
  [[nodiscard]] Errno importDA(const char *p, int len, int daSize, int otherOrder);
  // The same through the log reader's byte reader; *consumedP gets the
  // bytes read.  otherOrder: the log's writer stored its count in the
  // other byte order (the log reader knows it from its descriptor).
  [[nodiscard]] Errno importDA(void *ctx, unsigned *statusP, DAByteReader reader, int *consumedP, int daSize,
                               int otherOrder);

  // Adds delta to the sector of every valid replica.
  void incSectorAddress(int64_t delta);
  // The wrapping sum of the words of the valid replicas as they lie in
  // memory (a hash key).
  uint32_t sum() const;

#ifndef KOVA_KERNEL
  // An address listing: " NULL", " BROKEN", " DITTO", or each replica as
  // " " + "P " / "S " for its flags + "%d:%lld".
  int toString(char *buf, int size) const;
#endif
};
static_assert(sizeof(RepDiskAddr) == 28);
static_assert(offsetof(RepDiskAddr, nValidDiskAddrs) == 1);
static_assert(offsetof(RepDiskAddr, da) == 4);

// A replicated address with the number of subblocks its block occupies.
// Inline: the lookup of a cached block reads its slot through here.  An
// entry that is no marker is a replica; the markers are told apart only
// when met.
inline void RepDiskAddr::getFromArray(DiskAddrContainer *dacP, int slot, int nDiskAddrs)
{
  LOGASSERT_TEXT(nDiskAddrs <= MAX_REPLICAS, "nDiskAddrs <= 2");
  setNULL();
  bool sawBroken = false, sawDitto = false;
  for (int k = 0; k < nDiskAddrs; k++)
  {
    DiskAddr96 e = (*dacP)[slot * nDiskAddrs + k];
    if (!e.isMarker())
      da[nValidDiskAddrs++] = e;
    else if (e == realBrknDiskAddr96)
      sawBroken = true;
    else if (e == realDittoDiskAddr96)
      sawDitto = true;
    else if (e != realInvDiskAddr96)
      da[nValidDiskAddrs++] = e;
  }
  if (nValidDiskAddrs > 0)
    return;
  if (sawBroken)
    setBroken();
  else if (sawDitto)
    setDITTO();
}

class fsDiskAddr : public RepDiskAddr
{
 public:
  uint8_t nSubblocks = 0;

  // The exported form and then nSubblocks as 16 bits in the writer's byte
  // order.
  int exportDA(char *p, int len, int daSize) const;
  [[nodiscard]] Errno importDA(void *ctx, unsigned *statusP, DAByteReader reader, int *consumedP);

  // Splits the replicas: one per failure group into keptP, the others
  // into dupsP (both appended to).
  void extractDupReplicasInFGs(const StripeGroup *sgP, fsDiskAddr &kept, fsDiskAddr &dups) const;
#ifndef KOVA_KERNEL
  // Prints prefix, the subblock count and the address.
  void dump(const char *prefix) const;
#endif
};

#ifndef KOVA_KERNEL
// Room for FormatFSDiskAddr's text of an address of two replicas.
const int FormatFSDiskAddrBytes = 80;
// The repairs' trace form of an address: "Broken", "NULL", or each
// replica as "P " / "S " for its flags (none for the invalid word) and
// "%d:%lld " (disk number, -1 for the invalid word; sector), then
// "len %d" with the subblock count.  Cut to size bytes (terminated); the
// length the whole text needs.
int FormatFSDiskAddr(const fsDiskAddr &a, char *buf, int size);
#endif

#endif

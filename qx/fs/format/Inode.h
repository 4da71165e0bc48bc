// The on-disk inode: one record of the inode file, inodeSize bytes, all
// integers big-endian.  An `Inode` is never constructed: a pointer to one
// is a pointer to the image in a buffer.  Its host-order twin, the cached
// header, is CachedInodeHeader.h.
//
//    0 u64 objectVersion
//    8 u8  status (bits 0-2), indirectionLevel (bits 3-7)
//    9 u8  dirMaxHashLevel (bits 0-4), bit 5 carried, noSnapRestore (6),
//          filesetRoot (7)
//   10 u8  metaUpdateMiss (0), dataUpdateMiss (1), unbalanced (2),
//          illReplicated (3), exposed (4), fblockSize (bits 5-7)
//   11 u8  lastBlockSubblocks
//   12 u32 checksum word: CalcChecksum of the whole inode with this word
//          left out; NoChecksumWord (Checksum.h): not checksummed
//   16 s64 fileSize          24 s64 nFullBlocks
//   32 u8  bits 0-2 carried, dmOpaqueAttr2 (3-4), dmOpaqueAttr1 (5-6),
//          illPlaced (7)
//   33 u8  currentMetadataReplicas
//   34 u8  sanHyperAllocated (0), hasXAttr (1), dmOpaqueAttrSummary (2),
//          dmTruncateEventSummary (3), dmWriteEventSummary (4),
//          dmReadEventSummary (5), dmEventListSummary (6-7)
//   35 u8  maxMetadataReplicas   36 u8 dataPoolIndex
//   37 u8  currentDataReplicas   38 u8 carried   39 u8 maxDataReplicas
//   40 atime, 48 mtime, 56 ctime: u32 seconds, u32 nanoseconds each
//   64 generation (GenNum, copied as stored)
//   68 u32 mode   72 u32 uid   76 u32 gid   80 u32 filesetId
//   84 u16 nlink  86 u16 carried
//   88 u32 fileModifiedSnapId   92 u32 dataCopiedSnapId
//   96 u32 extendedAcl         100 u32 defaultAcl
//  104 6 x u32 iReserved_0x68, only with 12-byte disk addresses; the word
//          at 104 is always 0
//  +128 (12-byte disk addresses) or +104 (6-byte ones): the disk address
//          slots, or for a block or character device the device number
//          (major << 16 | minor) and two words carried as raw bytes
//
// The checks are in inodcksm.C; built into the module as well.
#ifndef QX_FS_FORMAT_INODE_H
#define QX_FS_FORMAT_INODE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/GenNum.h"

class StripeGroup;
class StripeGroupDesc;

// Inode status codes (bits 0-2 of byte 8).
enum InodeStatus
{
  INODE_DELETED = 0,
  INODE_USERFILE = 1,
  INODE_RESERVED = 3,
  INODE_LOGFILE = 5,
  INODE_INVALID = 7,  // a cached header that is not valid; never written
};

// Indirection levels of byte 8.
const int INDIRECTION_INODE = 0;   // no address slots (devices)
const int INDIRECTION_DIRECT = 1;  // the slots address data blocks
const int INDIRECTION_INDIRECT = 2;  // the slots address level-1 indirect blocks
const int INDIRECTION_INDIRECT_MAX = 31;

// The bit fields of bytes 8, 9, 10, 32 and 34, the same in the image and
// in the cached header: {shift, width}.
struct InodeBits
{
  int shift;
  int width;
  uint8_t get(uint8_t b) const { return static_cast<uint8_t>((b >> shift) & ((1 << width) - 1)); }
  void set(uint8_t &b, unsigned v) const
  {
    uint8_t m = static_cast<uint8_t>(((1 << width) - 1) << shift);
    b = static_cast<uint8_t>((b & ~m) | ((v << shift) & m));
  }
};
// byte 8
constexpr InodeBits IB_status{0, 3}, IB_indirectionLevel{3, 5};
// byte 9
constexpr InodeBits IB_dirMaxHashLevel{0, 5}, IB_noSnapRestore{6, 1}, IB_filesetRoot{7, 1};
// byte 10
constexpr InodeBits IB_metaUpdateMiss{0, 1}, IB_dataUpdateMiss{1, 1}, IB_unbalanced{2, 1},
  IB_illReplicated{3, 1}, IB_exposed{4, 1}, IB_fblockSize{5, 3};
// byte 32
constexpr InodeBits IB_dmOpaqueAttr2{3, 2}, IB_dmOpaqueAttr1{5, 2}, IB_illPlaced{7, 1};
// byte 34
constexpr InodeBits IB_sanHyperAllocated{0, 1}, IB_hasXAttr{1, 1}, IB_dmOpaqueAttrSummary{2, 1},
  IB_dmTruncateEventSummary{3, 1}, IB_dmWriteEventSummary{4, 1}, IB_dmReadEventSummary{5, 1},
  IB_dmEventListSummary{6, 2};

// Block and character devices keep a device number instead of slots.
inline bool InodeModeIsDevice(uint32_t mode)
{
  return (mode & 0xF000u) == 0x6000u || (mode & 0xF000u) == 0x2000u;
}

class Inode
{
 public:
  Be64 objectVersion;
  uint8_t statusLevel;     // byte 8
  uint8_t hashBits;        // byte 9
  uint8_t flagBits;        // byte 10
  uint8_t lastBlockSubblocks;
  Be32 checksum;
  Be64 fileSize;
  Be64 nFullBlocks;
  uint8_t placeBits;       // byte 32
  uint8_t currentMetadataReplicas;
  uint8_t summaryBits;     // byte 34
  uint8_t maxMetadataReplicas;
  uint8_t dataPoolIndex;
  uint8_t currentDataReplicas;
  uint8_t reserved38;
  uint8_t maxDataReplicas;
  Be32 atimeSecs, atimeNsecs;
  Be32 mtimeSecs, mtimeNsecs;
  Be32 ctimeSecs, ctimeNsecs;
  GenNum generation;
  Be32 mode;
  Be32 uid;
  Be32 gid;
  Be32 filesetId;
  Be16 nlink;
  Be16 reserved86;
  Be32 fileModifiedSnapId;
  Be32 dataCopiedSnapId;
  Be32 extendedAcl;
  Be32 defaultAcl;
  Be32 iReserved_0x68[6];  // with 12-byte disk addresses only

  static const int checksumOffset = 12;
  static const int headerLen96 = 128;  // with 12-byte disk addresses
  static const int headerLen48 = 104;  // with 6-byte disk addresses

  Inode() = delete;

  // Validator (inodcksm.h): the inode image at dataP, its size in bytes
  // passed in the pointer-sized argument; 0 or E_VALIDATE.
  [[nodiscard]] static Errno validateInode(const char *dataP, void *inodeSizeArg);

  // The one place that computes an inode's checksum word: `seal` sets it
  // over the image of `size` bytes; `reseal` does so only when the image is
  // checksummed (an image written without one stays so); `sealUnchecked`
  // makes the image one written without a checksum (NoChecksumWord).
  static void seal(char *imageP, int size);
  static void reseal(char *imageP, int size);
  static void sealUnchecked(char *imageP);
  void seal(int size) { seal(reinterpret_cast<char *>(this), size); }
  void reseal(int size) { reseal(reinterpret_cast<char *>(this), size); }
  void sealUnchecked() { sealUnchecked(reinterpret_cast<char *>(this)); }

  // 128 when the file system's disk addresses are 12 bytes, else 104.
  static int getHeaderLen(const StripeGroup *sgP);
  static int getHeaderLen(const StripeGroupDesc *sgDescP);

  // The inode's first disk address: the image plus the header length.
  char *getVar(const StripeGroup *sgP);
  char *getVar(const StripeGroupDesc *sgDescP);
  const char *getVar(const StripeGroup *sgP) const;
  const char *getVar(const StripeGroupDesc *sgDescP) const;
};
static_assert(sizeof(Inode) == Inode::headerLen96);
static_assert(offsetof(Inode, checksum) == Inode::checksumOffset);
static_assert(offsetof(Inode, fileSize) == 16 && offsetof(Inode, placeBits) == 32);
static_assert(offsetof(Inode, reserved38) == 38 && offsetof(Inode, atimeSecs) == 40);
static_assert(offsetof(Inode, generation) == 64 && offsetof(Inode, filesetId) == 80);
static_assert(offsetof(Inode, nlink) == 84 && offsetof(Inode, reserved86) == 86);
static_assert(offsetof(Inode, defaultAcl) == 100);
static_assert(offsetof(Inode, iReserved_0x68) == Inode::headerLen48);

#endif

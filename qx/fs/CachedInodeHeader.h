// The cached inode header: the host-order copy of an inode's header that
// every open file keeps in its metadata, in the segment shared with the
// module.  The members follow the on-disk header (Inode.h) in order and
// width, integers in host order, the bit-field bytes with the same bit
// positions (InodeBits), the generation in disk byte order.  Then:
//
//  128 the 48-byte variable area: a device's number and its two carried
//      words; or up to four inline disk addresses (the inode's slots 0
//      and 1 after an import); or, in state civCompleteX, references to
//      shared blocks that hold the whole slot array
//  176 hdrComplete  180 the out-of-band update cookie of the inode's record
//
// The module reads the 64-bit members and the time pairs without the file
// lock, so they are to be set and read whole under the atomic-variable
// mutex once that exists.  Built into the module as well.
#ifndef QX_FS_CACHEDINODEHEADER_H
#define QX_FS_CACHEDINODEHEADER_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/format/Inode.h"

// What a cached header holds (hdrComplete).
enum CachedInodeValidity
{
  civNone = 0,         // nothing valid
  civHeader = 1,       // header valid, addresses not
  civComplete = 2,     // header and the inline addresses valid
  civCompleteX = 3,    // header valid, addresses in the referenced blocks
};

struct CompactInodeHeader;

class CachedInodeHeader
{
 public:
  uint64_t objectVersion;
  uint8_t statusLevel;
  uint8_t hashBits;
  uint8_t flagBits;
  uint8_t lastBlockSubblocks;
  uint32_t checksum;  // as last read
  int64_t fileSize;
  int64_t nFullBlocks;
  uint8_t placeBits;
  uint8_t currentMetadataReplicas;
  uint8_t summaryBits;
  uint8_t maxMetadataReplicas;
  uint8_t dataPoolIndex;
  uint8_t currentDataReplicas;
  uint8_t reserved38;
  uint8_t maxDataReplicas;
  uint32_t atimeSecs, atimeNsecs;
  uint32_t mtimeSecs, mtimeNsecs;
  uint32_t ctimeSecs, ctimeNsecs;
  GenNum generation;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint32_t filesetId;
  uint16_t nlink;
  uint16_t reserved86;
  uint32_t fileModifiedSnapId;
  uint32_t dataCopiedSnapId;
  uint32_t extendedAcl;
  uint32_t defaultAcl;
  uint32_t iReserved_0x68[6];  // zero with 6-byte disk addresses

  static const int nInlineAddrs = 4;
  static const int nAddrBlockRefs = 6;
  union Var
  {
    Var() { __builtin_memset(static_cast<void *>(this), 0, sizeof(*this)); }
    DiskAddr96 inlineAddrs[nInlineAddrs];
    struct
    {
      uint32_t devNum;         // major << 16 | minor
      uint32_t devCarried[2];  // raw bytes of the image
    } dev;
    uint32_t addrBlockRefs[nAddrBlockRefs];  // civCompleteX: shared-segment blocks
  } var;
  int32_t hdrComplete;   // CachedInodeValidity
  uint32_t updateCookie;

  // All zero: nothing valid.
  CachedInodeHeader() { clear(); }
  void clear() { __builtin_memset(static_cast<void *>(this), 0, sizeof(*this)); }

  uint8_t getStatus() const { return IB_status.get(statusLevel); }
  uint8_t getIndirectionLevel() const { return IB_indirectionLevel.get(statusLevel); }
  bool isDevice() const { return InodeModeIsDevice(mode); }

  // Import: the image's header into this one; slots 0 and 1 (widened)
  // into the first two inline addresses, or a device's words.  Leaves
  // hdrComplete and the cookie alone.  E_VALIDATE when the word at 104 of
  // a wide-address image is not 0: no writer ever sets it, and exporting
  // it again would stop the daemon.
  [[nodiscard]] Errno copyToInodeHeader(const Inode *inodeP, const StripeGroupDesc *sgDescP);
  [[nodiscard]] Errno copyToInodeHeader(const Inode *inodeP, const StripeGroup *sgP);
  // The same, under the atomic-variable mutex.
  [[nodiscard]] Errno importFromInode(const Inode *inodeP, const StripeGroupDesc *sgDescP);
  [[nodiscard]] Errno importFromInode(const Inode *inodeP, const StripeGroup *sgP);

  // Export: this header into the image, with the device's words or the
  // first two inline addresses (narrowed) in slots 0 and 1; the other
  // slots are left to the caller.
  void copyToInode(Inode *inodeP, const StripeGroupDesc *sgDescP) const;
  void copyToInode(Inode *inodeP, const StripeGroup *sgP) const;

  // The stat cache's copy (CompactInodeHeader below).  A complete header
  // whose addresses lie in referenced blocks (civCompleteX) hands those
  // blocks to the copy: this header drops to civHeader with the
  // references cleared, so only one of the two owns them.  Built into the
  // module as well (CompactInodeHeader.C).
  void compact(CompactInodeHeader *outP);
  // Back from the stat cache's copy: every kept field as it was, the bits
  // the copy does not keep 0.  The references of a civCompleteX copy
  // come along; the caller clears them in the copy.
  void expand(const CompactInodeHeader &c);
};
static_assert(offsetof(CachedInodeHeader, fileSize) == 16);
static_assert(offsetof(CachedInodeHeader, generation) == 64);
static_assert(offsetof(CachedInodeHeader, iReserved_0x68) == 104);
static_assert(offsetof(CachedInodeHeader, var) == 128 && sizeof(CachedInodeHeader::var) == 48);
static_assert(offsetof(CachedInodeHeader, hdrComplete) == 176);
static_assert(sizeof(CachedInodeHeader) == 184);

// What a compacted file (the stat cache) keeps of its cached header, packed
// so that a file the cache let go costs far less than a full one.  Not
// kept: bits 0 to 2 of placeBits, the high four bits of the two metadata
// replica counts and reserved38; they read 0 after expansion.  The packed
// bytes:
//  levelStatus    the header's statusLevel byte whole
//  placeComplete  high 5 bits: bits 3 to 7 of placeBits; low 3 bits: the
//                 header's completeness (CachedInodeValidity)
//  replicaNibbles low 4 bits: currentMetadataReplicas; high 4 bits:
//                 maxMetadataReplicas (each its low 4 bits)
// One definition for the daemon and the module.
struct CompactInodeHeader
{
  uint64_t objectVersion;
  int64_t fileSize;
  int64_t nFullBlocks;
  uint32_t atimeSecs, atimeNsecs;
  uint32_t mtimeSecs, mtimeNsecs;
  uint32_t ctimeSecs, ctimeNsecs;
  uint8_t levelStatus;
  uint8_t hashBits;
  uint8_t flagBits;
  uint8_t lastBlockSubblocks;
  uint8_t placeComplete;
  uint8_t dataPoolIndex;
  uint8_t summaryBits;
  uint8_t replicaNibbles;
  uint16_t nlink;
  uint8_t currentDataReplicas;
  uint8_t maxDataReplicas;
  GenNum generation;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint32_t filesetId;
  uint32_t fileModifiedSnapId;
  uint32_t dataCopiedSnapId;
  uint32_t extendedAcl;
  uint32_t defaultAcl;
  uint8_t var[48];  // the header's variable area, byte for byte
  uint32_t updateCookie;
  // Words of the cached header that the inode image carries too: kept so
  // that a file rebuilt from the stat cache writes back what it read.
  uint32_t checksum;
  uint16_t reserved86;
  uint16_t rsvd;
  uint32_t iReserved_0x68[6];

  int getHdrComplete() const { return placeComplete & 0x07; }
  void setHdrComplete(int v) { placeComplete = static_cast<uint8_t>((placeComplete & 0xF8) | (v & 0x07)); }
  bool isDirectory() const { return (mode & 0xF000) == 0x4000; }
};
static_assert(offsetof(CompactInodeHeader, levelStatus) == 48);
static_assert(offsetof(CompactInodeHeader, generation) == 60);
static_assert(offsetof(CompactInodeHeader, var) == 96);
static_assert(sizeof(CompactInodeHeader) == 184);

#endif

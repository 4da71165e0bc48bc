// The ACL image (one self-describing list, stored big-endian in the ACL
// data file, in local order elsewhere) and `AclLocalEndian`, the reading
// view that evaluates an image where it lies, converting each field as it
// is read.  Shared by the daemon and the module.
#ifndef QX_FS_ACLVFS_ACLLOCALENDIAN_H
#define QX_FS_ACLVFS_ACLLOCALENDIAN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/ExtId.h"

// Image header, common to every version.
constexpr uint32_t aclOffLength = 0;
constexpr uint32_t aclOffVersion = 4;
constexpr uint32_t aclOffKind = 6;
constexpr uint32_t aclOffFlags = 7;      // classic: bit 7 mask present, bits 0-5 the owning group's set
constexpr uint32_t aclOffMode = 8;       // classic: the mode the list was built with
constexpr uint32_t aclOffNUsers = 12;    // classic: named-user entries
constexpr uint32_t aclOffNGroups = 16;   // classic: named-group entries
constexpr uint32_t aclOffFlagsWord = 20;
// Version 2 (classic with a realm).
constexpr uint32_t aclOffExtBits = 24;   // bits 16-24: the extended mode bits
constexpr uint32_t aclOffV2Count = 28;   // u16
constexpr uint32_t aclOffRealm = 32;
// Version 4 (NFSv4).
constexpr uint32_t aclOffAceCount = 24;
constexpr uint32_t aclOffAaList = 28;    // offset of the audit/alarm list, 0 for none

constexpr uint16_t aclVersionPosix = 1;
constexpr uint16_t aclVersionRealm = 2;
constexpr uint16_t aclVersionNFSv4 = 4;
constexpr uint8_t aclFlagsHasMask = 0x80;
constexpr uint32_t aclHeaderV1 = 24;
constexpr uint32_t aclHeaderV2 = 48;
constexpr uint32_t aclHeaderV4 = 32;
// The largest image the data file holds.
constexpr uint32_t aclMaxImage = 15360;

// Classic entry: length, permission set, tag, id; the long form (tags 9
// and 10, and 7) carries a realm at 8 and may carry comments past 24.
constexpr uint32_t aceOffLength = 0;
constexpr uint32_t aceOffPerm = 2;
constexpr uint32_t aceOffTag = 3;
constexpr uint32_t aceOffId = 4;
constexpr uint32_t aceOffRealm = 8;
constexpr uint32_t aceShortLen = 8;
constexpr uint32_t aceLongLen = 24;
constexpr uint8_t aceTagUserObj = 1;
constexpr uint8_t aceTagGroupObj = 2;
constexpr uint8_t aceTagOther = 3;
constexpr uint8_t aceTagMask = 4;
constexpr uint8_t aceTagUser = 5;
constexpr uint8_t aceTagGroup = 6;
constexpr uint8_t aceTagRealm = 7;
constexpr uint8_t aceTagLongUser = 9;
constexpr uint8_t aceTagLongGroup = 10;

// NFSv4 entry (24 bytes).
constexpr uint32_t ace4OffType = 2;
constexpr uint32_t ace4OffFlags = 4;
constexpr uint32_t ace4OffIFlags = 8;
constexpr uint32_t ace4OffMask = 12;
constexpr uint32_t ace4OffWho = 16;
constexpr uint32_t ace4Len = 24;
constexpr uint16_t ace4Allow = 0;
constexpr uint16_t ace4Deny = 1;
constexpr uint16_t ace4Audit = 2;
constexpr uint16_t ace4Alarm = 3;
constexpr uint32_t ace4FlagFileInherit = 0x1;
constexpr uint32_t ace4FlagDirInherit = 0x2;
constexpr uint32_t ace4FlagInheritOnly = 0x8;
constexpr uint32_t ace4FlagGroup = 0x40;
constexpr uint32_t ace4ISpecial = 0x80000000;
constexpr uint32_t ace4INotFiles = 0x40000000;
constexpr uint32_t ace4INotDirs = 0x20000000;
constexpr uint32_t ace4WhoOwner = 1;
constexpr uint32_t ace4WhoGroup = 2;
constexpr uint32_t ace4WhoEveryone = 3;

class AclLocalEndian
{
 public:
  // The image at aclP with availBytes readable there; otherOrder when it
  // is in the other byte order (a stored image on a little-endian node).
  AclLocalEndian(const void *aclP, int32_t availBytes, bool otherOrder);

  // The image is present, its length lies within the bytes at hand and
  // holds at least the header of a known version.
  bool isValid() const;
  // Every entry lies inside the image, is long enough for its kind, NFSv4
  // entries do not outnumber the count and the named entries the counts
  // name exist: 0, or 214 for a damaged image.  Only valid views.
  [[nodiscard]] Errno checkEntries() const;

  uint32_t aclLength() const { return u32(aclOffLength); }
  uint16_t aclVersion() const { return u16(aclOffVersion); }
  // Where the entries start: 24, 48 or 32 by version.
  uint32_t firstEntry() const;
  uint32_t entryLength(uint32_t off) const { return u16(off + aceOffLength); }

  uint8_t u8(uint32_t off) const;
  uint16_t u16(uint32_t off) const;
  uint32_t u32(uint32_t off) const;
  ext_id_t realm(uint32_t off) const;

  // NFSv4 accessors of the entry at off.
  uint16_t aceType(uint32_t off) const { return u16(off + ace4OffType); }
  uint32_t aceFlags(uint32_t off) const { return u32(off + ace4OffFlags); }
  uint32_t aceIFlags(uint32_t off) const { return u32(off + ace4OffIFlags); }
  uint32_t aceMask(uint32_t off) const { return u32(off + ace4OffMask); }
  uint32_t aceWho(uint32_t off) const { return u32(off + ace4OffWho); }
  uint32_t v4aceCount() const { return u32(aclOffAceCount); }
  uint32_t v4aaListOffset() const { return u32(aclOffAaList); }

 private:
  const unsigned char *aclP_;
  uint32_t avail_;
  bool other_;
};

// The header length of an image of this version; 0 for an unknown one.
uint32_t aclHeaderLength(uint16_t version);

#endif

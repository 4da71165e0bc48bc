// Builds ACL images in local byte order for the tests of the view, the
// conversion and the evaluation.
#ifndef QX_FS_ACLVFS_TESTS_ACLBUILDER_H
#define QX_FS_ACLVFS_TESTS_ACLBUILDER_H

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <vector>

#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/tasking/MBRemapParms.h"

namespace acltest {

// A credential of this user, primary group and supplementary groups.
inline ext_cred_t cred(uint32_t uid, uint32_t gid, std::initializer_list<uint32_t> groups = {})
{
  // Zeroing also sets ngroups to 0, so the loop fills groups from slot 0; the list must fit the
  // record's own array.
  ext_cred_t c = {};
  c.uid = uid;
  c.gid = gid;
  for (uint32_t g : groups)
    c.groups[c.ngroups++] = g;
  return c;
}

// The length word is restated after each appended entry: a version 4 image with two entries holds
// 32 + 2 * 24 = 80.
class Image
{
 public:
  // The version must be a known one: an unknown one gives a header of 0 bytes, with no room for
  // the fields written here.
  explicit Image(uint16_t version) : b_(aclHeaderLength(version), 0)
  {
    put16(aclOffVersion, version);
    setLength();
  }
  // An NFSv4 entry.
  Image &ace(uint16_t type, uint32_t flags, uint32_t iflags, uint32_t mask, uint32_t who)
  {
    const uint32_t off = static_cast<uint32_t>(b_.size());
    b_.resize(off + ace4Len, 0);
    put16(off, ace4Len);
    put16(off + ace4OffType, type);
    put32(off + ace4OffFlags, flags);
    put32(off + ace4OffIFlags, iflags);
    put32(off + ace4OffMask, mask);
    put32(off + ace4OffWho, who);
    // Offset 24 is the entry count only in a version 4 header; in version 1 the first entry starts
    // there.
    put32(aclOffAceCount, get32(aclOffAceCount) + 1);
    setLength();
    return *this;
  }
  // A classic entry, short or long (a realm filled with a pattern).
  Image &entry(uint8_t tag, uint8_t perm, uint32_t id, bool countUser, bool countGroup)
  {
    const uint32_t off = static_cast<uint32_t>(b_.size());
    const bool isLong = tag == aceTagLongUser || tag == aceTagLongGroup;
    const uint32_t len = isLong ? aceLongLen : aceShortLen;
    b_.resize(off + len, 0);
    put16(off, static_cast<uint16_t>(len));
    b_[off + aceOffPerm] = perm;
    b_[off + aceOffTag] = tag;
    put32(off + aceOffId, id);
    // The 16 realm bytes, 0xA0 to 0xAF, fill offsets 8 to 23, exactly the rest of the 24-byte
    // entry.
    if (isLong)
      for (uint32_t i = 0; i < 16; i++)
        b_[off + aceOffRealm + i] = static_cast<unsigned char>(0xA0 + i);
    // The caller chooses the counting, so a test can make header counts that disagree with the
    // entries.
    if (countUser)
      put32(aclOffNUsers, get32(aclOffNUsers) + 1);
    if (countGroup)
      put32(aclOffNGroups, get32(aclOffNGroups) + 1);
    setLength();
    return *this;
  }
  Image &user(uint32_t id, uint8_t perm) { return entry(aceTagUser, perm, id, true, false); }
  Image &group(uint32_t id, uint8_t perm) { return entry(aceTagGroup, perm, id, false, true); }
  Image &flags(uint8_t f)
  {
    b_[aclOffFlags] = f;
    return *this;
  }
  // Overwrites a word in place; a changed length lasts only until the next entry is appended.
  Image &word(uint32_t off, uint32_t v)
  {
    put32(off, v);
    return *this;
  }
  std::vector<unsigned char> &bytes() { return b_; }
  // The view reads b_ where it lies: appending may move the bytes, so take it after the last entry
  // and keep the image alive.
  AclLocalEndian view() const { return AclLocalEndian(b_.data(), static_cast<int32_t>(b_.size()), false); }

  void put16(uint32_t off, uint16_t v) { memcpy(&b_[off], &v, 2); }
  void put32(uint32_t off, uint32_t v) { memcpy(&b_[off], &v, 4); }
  uint32_t get32(uint32_t off) const
  {
    uint32_t v;
    memcpy(&v, &b_[off], 4);
    return v;
  }

 private:
  void setLength() { put32(aclOffLength, static_cast<uint32_t>(b_.size())); }
  std::vector<unsigned char> b_;
};

}  // namespace acltest

#endif

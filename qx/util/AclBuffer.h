// The ACL buffer the ACL tools build and read: the classic form (the
// 24-byte header, then 8-byte entries) and the NFSv4 transfer form (the
// 7-byte header, then 20-byte entries, unaligned), in this node's byte
// order, as the ACL calls of the user library take and give them (the
// offsets are those of qx/fs/acl-vfs/AclLocalEndian.h and the transfer
// form's of qx/kernext/kxAclFormats.h).  A buffer being built starts at
// 4096 bytes and doubles whenever the next entry would not fit; the old
// content is kept and the rest is zero.
#ifndef QX_UTIL_ACLBUFFER_H
#define QX_UTIL_ACLBUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/kernext/kxAclFormats.h"

constexpr uint32_t kAclBufferStart = 4096;
// The type byte of an access and a default classic ACL.
constexpr uint8_t kAclAccess = 1;
constexpr uint8_t kAclDefault = 2;
// The classic permission bits.
constexpr uint8_t kAclRead = 4;
constexpr uint8_t kAclWrite = 2;
constexpr uint8_t kAclExecute = 1;
constexpr uint8_t kAclControl = 8;
// The NFSv4 access mask bits the tools know, in the order of the
// permission block.
constexpr int kNFSv4Marks = 14;
extern const uint32_t kNFSv4MarkBits[kNFSv4Marks];
constexpr uint32_t kNFSv4Read = 0x1;
constexpr uint32_t kNFSv4Write = 0x2;
constexpr uint32_t kNFSv4Mkdir = 0x4;
constexpr uint32_t kNFSv4Exec = 0x20;
constexpr uint32_t kNFSv4ReadAttr = 0x80;
constexpr uint32_t kNFSv4WriteAttr = 0x100;
constexpr uint32_t kNFSv4ReadAcl = 0x20000;
constexpr uint32_t kNFSv4WriteAcl = 0x40000;
// Entry flags the printer shows besides the inheritance ones.
constexpr uint32_t kNFSv4FlagSuccess = 16;
constexpr uint32_t kNFSv4FlagFailure = 32;

class AclBuffer
{
 public:
  // An empty classic ACL of the type (length 24, version 1).  false from
  // ok() when the first 4096 bytes could not be had.
  explicit AclBuffer(uint8_t type);
  ~AclBuffer();
  AclBuffer(const AclBuffer &) = delete;
  AclBuffer &operator=(const AclBuffer &) = delete;

  bool ok() const { return bytes != nullptr; }
  // The header rewritten as an empty NFSv4 transfer form (length 7,
  // version 4, type 251).
  void startNFSv4();
  bool isNFSv4() const;
  // Appends a classic entry; false when the buffer could not grow.
  bool addClassic(uint8_t tag, uint8_t perms, uint32_t id);
  // Appends an NFSv4 entry.
  bool addNFSv4(const kova_ace_v4 &e);
  // The number of entries appended.
  int entries() const { return count; }
  uint32_t length() const { return aclLoad32(bytes, aclOffLength); }
  const char *data() const { return bytes; }
  char *data() { return bytes; }
  size_t capacity() const { return cap; }

 private:
  bool room(uint32_t more);

  char *bytes = nullptr;
  size_t cap = 0;
  int count = 0;
};

// The offsets of the NFSv4 transfer entry's words.
static_assert(sizeof(kova_ace_v4) == aclXferEntry);
static_assert(offsetof(kova_ace_v4, aceIFlags) == 8);

#endif

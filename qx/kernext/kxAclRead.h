// The module's reads of stored ACLs: a record of the file system's ACL
// data file found by its index in the file's block, held read-only in the
// shared buffer cache (fetched through the daemon when not cached, block
// kind 6), and the access checks that read them.
#ifndef QX_KERNEXT_KXACLREAD_H
#define QX_KERNEXT_KXACLREAD_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/AclAccessCheck.h"
#include "qx/kernext/kxDirSearch.h"
#include "qx/kernext/kxFileLock.h"

class AclLocalEndian;
class KernelOperation;
class OpenFile;
struct ext_cred_t;

// One record read at a time, held until the reader goes or reads again.
// The caller holds the inode lock of the file whose ACL it reads but not
// that file's mutex (the block's fetch may need it).
class KernelAclReader final : public AclImageReader
{
 public:
  explicit KernelAclReader(KernelOperation *kopP) : kopP_(kopP) { wl_.reset(); }
  ~KernelAclReader() { release(); }
  KernelAclReader(const KernelAclReader &) = delete;
  KernelAclReader &operator=(const KernelAclReader &) = delete;

  // The image of index, checked whole: 214 for index 0, a record that is
  // not in use or not whole; else the error of the lock or the fetch.
  [[nodiscard]] Errno read(uint32_t index, AclLocalEndian *viewP) override;
  // The image read last, in this node's byte order, into dstP of cap
  // bytes (at least its length): 0, or 22.
  [[nodiscard]] Errno copyLocal(char *dstP, uint32_t cap) const;
  void release();

 private:
  KernelOperation *kopP_;
  OpenFile *aclOfP_ = nullptr;
  WhatLocked wl_;
  bool fetched_ = false;
  HeldFileBlock blk_;
  const char *imageP_ = nullptr;
  uint32_t len_ = 0;
};

// Whether the caller may access the locked file ofP as the permission
// bits ask (`IaccessAcl`; an NFSv4 ACL is asked the NFSv4 mask of the
// bits), its ACL read through the module when one decides; mutexHeld: the caller holds the file's mutex, which is let go
// while a stored ACL is read and taken again.  0, 13, or the error of
// reading the ACL.
[[nodiscard]] Errno kIaccess(KernelOperation *kopP, OpenFile *ofP, int accessBits, const ext_cred_t *credP,
                             bool mutexHeld);

#endif

// The daemon's access checks on a file's cached inode: mode bits, a
// classic access ACL or an NFSv4 ACL read from the ACL data file, and the
// ACLs and mode a new object inherits from its directory.
#ifndef QX_FS_ACLACCESSCHECK_H
#define QX_FS_ACLACCESSCHECK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class AclLocalEndian;
class FileMetadata;
class OpenFile;
struct ext_cred_t;

// Access bits of `FileMetadata::iaccess` (a permission set): search or
// execute, write, read, the owner's right c, insert and delete entries.
constexpr int nsAccessSearch = 0x01;
constexpr int nsAccessWrite = 0x02;
constexpr int nsAccessRead = 0x04;
constexpr int nsAccessControl = 0x08;
constexpr int nsAccessAddEntry = 0x10;
constexpr int nsAccessDeleteEntry = 0x20;

// The NFSv4 access mask (RFC 3530) of these access bits: read data,
// write and append data, execute, write ACL.  A check must never ask an
// NFSv4 ACL mask 0: its evaluation grants anything.
uint32_t nfs4MaskOf(int accessBits);

// ACL semantics of a file system: which evaluation an NFSv4 ACL gets.
constexpr int32_t aclSemanticsNFSv4 = 2;
constexpr int32_t aclSemanticsAll = 0x7FFFFFFF;

// Where a check reads a file's ACL: the daemon from its ACL data file,
// the module from the file's blocks in the shared cache.  The image read
// stays readable until the reader goes.
class AclImageReader
{
 public:
  // The image of index, checked whole: a read error, or 214.
  [[nodiscard]] virtual Errno read(uint32_t index, AclLocalEndian *viewP) = 0;

 protected:
  ~AclImageReader() = default;
};

// The check of `FileMetadata::iaccess` on the file's inode m (inode
// number inodeNum) of a file system of this ACL semantics, its access
// ACL read through readerP only when one decides.
[[nodiscard]] Errno aclIaccess(const FileMetadata &m, uint32_t inodeNum, int32_t semantics, AclImageReader *readerP,
                               int accessBits, uint32_t nfs4Mask, const ext_cred_t *credP);

// `FileMetadata::iaccess`: whether the caller may access the file (inode
// valid) as the bits ask; the NFSv4 mask is what an NFSv4 ACL is asked
// under NFSv4 semantics.  No credential is the daemon itself.  0, 13
// refused, 22 bits outside the six rights, or the error of reading the
// ACL (214 a damaged one).
[[nodiscard]] Errno FileMetadata_iaccess(OpenFile *ofP, int accessBits, uint32_t nfs4Mask, const ext_cred_t *credP);
// `FileMetadata::getAclParms`, on the parent directory: the ACL indexes a
// new object inherits and its mode.  Without a default ACL the umask
// applies; with one the mode is limited by the ACL's mode word instead.
// 22 when the directory has a default ACL and no ACL data file is open.
[[nodiscard]] Errno FileMetadata_getAclParms(OpenFile *parentP, uint32_t *modeP, uint32_t umask,
                                             uint32_t *accessAclP, uint32_t *defaultAclP);
// `FileMetadata::getAclVersion`: the version of the file's access ACL (1,
// 2 or 4), 0 when it has none or it cannot be read.
int FileMetadata_getAclVersion(OpenFile *ofP);

#endif

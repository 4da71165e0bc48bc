// The entries of the layer's FUSE operations, one file for each group of
// requests, and what the groups share.
#ifndef QX_CXI_FUSEOPS_H
#define QX_CXI_FUSEOPS_H

#include <stdint.h>
#include <sys/stat.h>

#include <vector>

#include "qx/cxi/FuseMount.h"
#include "qx/cxi/FuseRequest.h"
#include "qx/cxi/cxi.h"

namespace cxi {

// Attributes (FuseAttrRequests.C).
void toStat(const cxiVattr_t &va, uint64_t nodeId, struct stat &st);
double attrSecondsOf(const HostMount &m, const cxiVattr_t &va);
int getattrOf(HostMount &m, void *nodeP, cxiVattr_t &va);
// The mode the kernel is shown of a file with an ACL whose mode has no
// group bits: the group bits of the POSIX ACL the kernel checks accesses
// with (fuseacl::groupBitsShown), without which the kernel would consult
// no ACL and refuse by the mode alone whom the ACL grants.  A failed read
// of the ACL leaves the mode as it is.
void showAclGroupBits(HostMount &m, void *nodeP, cxiVattr_t &va);
int layerAccessCheck(HostMount &m, void *nodeP, int amode, const std::vector<uint32_t> &cred);
int dropSetIdsOfWriter(fuse_req_t req, HostMount &m, void *nodeP, uint32_t bits, const std::vector<uint32_t> *credP);
// The same and then the file's capability attribute, which goes whoever
// writes: what a write, a truncate and an owner change take.
int dropPrivsOfWriter(fuse_req_t req, HostMount &m, void *nodeP, uint32_t bits, const std::vector<uint32_t> *credP);
void opGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi);
void opAccess(fuse_req_t req, fuse_ino_t ino, int mask);
void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int toSet, struct fuse_file_info *fi);

// Names (FuseNameRequests.C).
void opLookup(fuse_req_t req, fuse_ino_t parent, const char *name);
void opMkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode);
void opMknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev);
void opSymlink(fuse_req_t req, const char *target, fuse_ino_t parent, const char *name);
void opUnlink(fuse_req_t req, fuse_ino_t parent, const char *name);
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char *name);
void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char *newName);
void opRename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newParent, const char *newName,
              unsigned int flags);
void opCreate(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, struct fuse_file_info *fi);
void opReadlink(fuse_req_t req, fuse_ino_t ino);

// The node table (FuseNodes.C).
void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);

// Files (FuseFileRequests.C).
int moduleOpenFlags(int hostFlags);
int closeRecord(HostMount &m, void *nodeP, int flags, void *vinfoP);
void *vinfoOf(const struct fuse_file_info *fi);
extern thread_local uint32_t servedWriteFlags;
uint32_t writeFlagsOf(const struct fuse_buf &buf);
extern thread_local uint32_t servedReadFlags;
uint32_t readFlagsOf(const struct fuse_buf &buf);
// Whether the kernel asks the set-id drop of the write, size or owner
// change, truncating open or create this worker serves (the session drops
// them itself, see opInit), which libfuse does not hand on either; false
// while it serves another request.
extern thread_local bool servedKillsSetIds;
bool killsSetIdsOf(const struct fuse_buf &buf);
// Whether the caller of a write or a truncate loses the file's set-id bits.
bool callerDropsSetIds(fuse_req_t req);
void opOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi);
void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi);
void opWrite(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off, struct fuse_file_info *fi);
void opFlush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi);
void opRelease(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi);
void opFsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info *fi);
void opFsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info *fi);
void opFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, struct fuse_file_info *fi);

// Record locks and flocks (FuseLockRequests.C).
void unlockOwner(HostMount &m, fuse_req_t req, const NodeUse &use, uint64_t owner);
void opGetlk(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi, struct flock *lock);
void opSetlk(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi, struct flock *lock, int sleep);
void opFlock(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi, int op);

// Directories (FuseDirRequests.C).
void opOpendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi);
void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi);
void opReleasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi);

// Extended attributes and ACLs (FuseXattrRequests.C).
// The file capability attribute's drop that a write, a truncate or an
// owner change makes; 0 or a host errno.
int dropFileCapability(HostMount &m, void *nodeP);
void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size);
void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size, int flags);
void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size);
void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char *name);

// The file-control commands' own ioctl (FuseFileControl.C).
void opIoctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *arg, struct fuse_file_info *fi, unsigned flags,
             const void *inBuf, size_t inSize, size_t outSize);

// The mount's file system (FuseSession.C).
void opStatfs(fuse_req_t req, fuse_ino_t ino);

#ifdef KOVA_TEST_HOOKS
// Test builds (FuseTestSlots.C): true when the test has a create of the
// name end without an answer, after it held the create.
bool holdCreateIfAsked(const char *name);
#endif

}  // namespace cxi

#endif

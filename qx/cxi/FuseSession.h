// The mounted file systems: one FUSE low-level session per mount, served by
// host threads that call the module's `kova_ops` slots as the calling
// process.  A mount is asked for by the mount helper over the admin socket;
// the host starts the daemon's mount helper program, runs the module's
// mount slot and mounts the FUSE file system only once that slot returned
// success, so a failed mount leaves nothing behind.
#ifndef QX_CXI_FUSESESSION_H
#define QX_CXI_FUSESESSION_H

#include <stdint.h>

#include <string>

namespace cxi {

// Mounts the module's file system `dev` on `dir` with the option string
// `opts` (passed to the module unparsed; "ro" among its words mounts read
// only).  0 or a host errno; `msg` says what happened; when the module's
// mount failed, `helperText` holds what the daemon's mount helper printed
// (the daemon's reasons).
int vfsMount(const std::string &dev, const std::string &dir, const std::string &opts,
             std::string &msg, std::string &helperText);
// Unmounts the served mount at `dir`, forced (`force`) as umount -f: the
// DMAPI events around it (an application may refuse an unforced one with
// its own error), the kernel's unmount (refused while an unforced one is
// busy), then the module's.  0 or a host errno; `msg` says what happened.
int vfsUnmount(const std::string &dir, bool force, std::string &msg);
// One line per mount: "id ID dev DEV dir DIR state STATE nodes N".
std::string vfsMounts();
// The number of mounts still served.
int vfsMountCount();
// The daemon's mount helper program the host starts for every mount.
void vfsSetMountHelper(const std::string &path);

// Queues an invalidation of the node's cached attributes and data for the
// notifier thread (never sent from inside a request).  False when the mount
// is not served.
bool vfsQueueInvalidate(void *osFileSysP, uint32_t extIno);
// A file-control command (control command 53) of the calling process on
// its descriptor fd of a file of a mount: the module's slot 24 with the
// open's node, its per-open record (none for a directory) and flags, the
// caller's user addresses of the command's record and of the result word
// and the caller's credential.  The module's answer (a host errno or a
// negative result); EBADF for a descriptor the caller does not have,
// EINVAL for one not of these mounts.
int vfsFileControl(int fd, int cmd, uint64_t dataAddr, uint64_t resultAddr);
// A path command of the calling process on its O_PATH descriptor fd of a
// file of a mount (on which no ioctl can be sent): the file's node is
// found from the descriptor's stat (the device names the mount, the inode
// number the node), and the module is called with the caller's
// credential: control command 55 (`qxattr`, sub-command w1, which must be
// REMOTE_STAT, 22; the record to the caller's address w2) runs slot 24
// without a per-open record, 56 (`kxGetACL`) and 57 (`kxPutACL`) slots 43
// and 44 with the flags w1 and the caller's buffer at w2.  The module's
// answer; EBADF for a descriptor the caller does not have, EINVAL for one
// not of these mounts or another sub-command.
int vfsPathControl(unsigned cmd, int fd, uint64_t w1, uint64_t w2);
constexpr unsigned kPathCmdAttr = 55;
constexpr unsigned kPathCmdGetAcl = 56;
constexpr unsigned kPathCmdPutAcl = 57;
// Quota control of the calling process on its descriptor fd of a file of
// a mount (control command 76): slot 62 with the command word, the id,
// the caller's record at recordAddr and the caller's credential.  EBADF
// for a descriptor the caller does not have or one not of these mounts;
// nothing reaches the module then.
int vfsQuotaControl(int fd, int cmd, int id, uint64_t recordAddr);
// "queued Q sent S failed F" of the notifier.
std::string vfsNotifierStatus();

// One pass of the periodic sync over the mounts (the sync thread runs one
// every kSyncPeriodSeconds).
void vfsSyncPass();
constexpr int kSyncPeriodSeconds = 30;

#ifdef KOVA_TEST_HOOKS
// Test builds: puts the layer's own mount, statfs, sync, getattr, release
// and unmount entries into `kova_ops` ("on"), or the module's back ("off"),
// and reports what they were called with ("calls").
int vfsTestSlots(const std::string &what, std::string &msg);
#endif

}  // namespace cxi

#endif

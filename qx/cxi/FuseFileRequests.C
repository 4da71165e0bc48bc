// The requests on open files: open, read, write, fsync, fallocate, flush
// and release.
#include "qx/cxi/FuseOps.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fuse.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "qx/cxi/FuseMount.h"
#include "qx/cxi/FuseRequest.h"
#include "qx/cxi/HostTestHooks.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/Memory.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/records/kxFattrRecords.h"
#include "qx/kernext/records/kxSetattrKinds.h"

namespace cxi {

// The write flags of the FUSE write this worker serves, which libfuse
// does not hand on; 0 while it serves another request.
thread_local uint32_t servedWriteFlags = 0;

namespace {

// The argument of a request of the opcode as the buffer holds it; false
// for another request or a buffer without the whole argument in memory.
template <class In>
bool argumentOf(const struct fuse_buf &buf, uint32_t opcode, In *inP)
{
  const size_t need = sizeof(struct fuse_in_header) + sizeof(In);
  if ((buf.flags & FUSE_BUF_IS_FD) != 0 || buf.mem == nullptr || buf.size < need)
    return false;
  struct fuse_in_header h;
  memcpy(&h, buf.mem, sizeof h);
  if (h.opcode != opcode)
    return false;
  memcpy(inP, static_cast<const char *>(buf.mem) + sizeof h, sizeof *inP);
  return true;
}

}  // namespace

uint32_t writeFlagsOf(const struct fuse_buf &buf)
{
  struct fuse_write_in w;
  return argumentOf(buf, FUSE_WRITE, &w) ? w.write_flags : 0;
}

// The read flags of the FUSE read this worker serves, which libfuse does
// not hand on either; 0 while it serves another request.
thread_local uint32_t servedReadFlags = 0;

uint32_t readFlagsOf(const struct fuse_buf &buf)
{
  struct fuse_read_in r;
  return argumentOf(buf, FUSE_READ, &r) ? r.read_flags : 0;
}

thread_local bool servedKillsSetIds = false;

// The kernel marks each kind of request in its own field.
bool killsSetIdsOf(const struct fuse_buf &buf)
{
  struct fuse_setattr_in sa;
  struct fuse_open_in op;
  struct fuse_create_in cr;
  return (writeFlagsOf(buf) & FUSE_WRITE_KILL_SUIDGID) != 0 ||
         (argumentOf(buf, FUSE_SETATTR, &sa) && (sa.valid & FATTR_KILL_SUIDGID) != 0) ||
         (argumentOf(buf, FUSE_OPEN, &op) && (op.open_flags & FUSE_OPEN_KILL_SUIDGID) != 0) ||
         (argumentOf(buf, FUSE_CREATE, &cr) && (cr.open_flags & FUSE_OPEN_KILL_SUIDGID) != 0);
}

// The kernel says so for a caller without CAP_FSETID; a caller other
// than root is taken to lack it whatever the kernel says (the layer
// cannot read a process's capabilities without racing the reuse of its
// pid).
bool callerDropsSetIds(fuse_req_t req)
{
  return servedKillsSetIds || fuse_req_ctx(req)->uid != 0;
}

// The module's open flags of a host open: the access mode as two bits
// (0x1 read, 0x2 write), the other flags as they are (create 0x40,
// truncate 0x200, append 0x400 and direct 0x4000 are the host's own).
int moduleOpenFlags(int hostFlags)
{
  int mode = hostFlags & O_ACCMODE;
  int bits = mode == O_RDONLY ? 0x1 : mode == O_WRONLY ? 0x2 : 0x3;
  return (hostFlags & ~O_ACCMODE) | bits;
}

// The module's close of a record (slot 22); 0 or a host errno.
int closeRecord(HostMount &m, void *nodeP, int flags, void *vinfoP)
{
  return callModule(slot::kovaClose,
                    [&] { return slotOf<kovaCloseEntry_t>(slot::kovaClose)(m.vfsP, nodeP, flags, vinfoP, 1); });
}

namespace {

// The open's reply in direct-I/O mode with parallel direct writes: the
// kernel then sends writes of one file that leave its size alone
// concurrently instead of one at a time under the inode's lock, so that
// the module's synchronous writers overlap and share their flushes.  The
// library of this host has no field for that flag: the reply is the
// kernel's open record itself.
int replyOpenParallel(fuse_req_t req, const struct fuse_file_info *fi)
{
  struct fuse_open_out arg = {};
  arg.fh = fi->fh;
  arg.open_flags = FOPEN_DIRECT_IO | FOPEN_PARALLEL_DIRECT_WRITES;
  return fuse_reply_buf(req, reinterpret_cast<const char *>(&arg), sizeof arg);
}

// The kernel's flag of an open for exec, which it passes on in the
// open's flags (never one of the O_ flags).
const int kLayerOpenForExec = 0x20;

// What the caller must be allowed to do with the file to open it this
// way: read and write as the access mode says, write to truncate, and
// only execute for an exec (which needs no read permission).
int layerOpenAccessWanted(int hostFlags)
{
  if (hostFlags & kLayerOpenForExec)
    return X_OK;
  const int mode = hostFlags & O_ACCMODE;
  int want = mode == O_RDONLY ? R_OK : mode == O_WRONLY ? W_OK : R_OK | W_OK;
  if (hostFlags & O_TRUNC)
    want |= W_OK;
  return want;
}

}  // namespace

// An open is the module's (slot 11): its per-open record is the handle.
// Data moves through the module on every call, never through the
// kernel's page cache.
void opOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  // The kernel drops the node's pages only once the open is answered.
  NodeUse use(m, ino, OsInodeTable::Paging::none);
  std::vector<uint32_t> cred;
  if (!startNodeRequest(req, use, &cred))
    return;
  RequestScope scope(req);
  int rc = layerAccessCheck(m, use.e.nodeP, layerOpenAccessWanted(fi->flags), cred);
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  const int flags = moduleOpenFlags(fi->flags);
  void *vinfoP = nullptr;
  rc = callModule(slot::kovaOpen, [&] {
    return slotOf<kovaOpenEntry_t>(slot::kovaOpen)(m.vfsP, use.e.nodeP, flags, 0, 0, &vinfoP, cred.data());
  });
  // ENOSYS would tell the kernel that opens need no server.
  if (rc == ENOSYS)
    rc = EOPNOTSUPP;
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  // The kernel sends no size change after an open that truncated, so the
  // set-id bits and the capability such a truncate takes are dropped here.
  if ((fi->flags & O_TRUNC) != 0 &&
      (rc = dropPrivsOfWriter(req, m, use.e.nodeP, callerDropsSetIds(req) ? S_ISUID | S_ISGID : 0, &cred)) != 0)
  {
    int crc = closeRecord(m, use.e.nodeP, flags, vinfoP);
    if (crc != 0)
      hostLog("mount %d: close of an open refused answered %d", m.id, crc);
    fuse_reply_err(req, replyErrno(rc == ENOSYS ? EOPNOTSUPP : rc));
    return;
  }
  fi->fh = reinterpret_cast<uint64_t>(vinfoP);
  fi->direct_io = 1;
  fi->keep_cache = 0;
  m.keepOpenFlags(fi->fh, fi->flags, fuse_req_ctx(req)->uid, fuse_req_ctx(req)->gid, ino);
  if (replyOpenParallel(req, fi) != 0)
  {
    m.dropOpenFlags(fi->fh);
    // The opener is gone (interrupted): its open is ended here.
    int crc = closeRecord(m, use.e.nodeP, flags, vinfoP);
    if (crc != 0)
      hostLog("mount %d: close of an open not handed over answered %d", m.id, crc);
  }
}

// A close fails only with what a page-out of the open could not store
// since it was last told: a node the layer no longer knows (a mount cut
// loose) holds no lock to give back.
void opFlush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  // The kernel wrote the open's pages back before it asks.
  NodeUse use(m, ino, OsInodeTable::Paging::none);
  if (use.ok)
  {
    RequestScope scope(req);
    unlockOwner(m, req, use, fi->lock_owner);
  }
  const int err = m.takeWriteBackError(fi->fh, true);
  fuse_reply_err(req, err != 0 ? replyErrno(err) : 0);
}

// The kernel's release comes after close(2) has returned: a close error
// cannot reach the caller, so it is logged.
void opRelease(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino, OsInodeTable::Paging::none);
  if (!use.ok)
  {
    hostLog("mount %d: release of node %llu that is not known", m.id, static_cast<unsigned long long>(ino));
    fuse_reply_err(req, ESTALE);
    return;
  }
  RequestScope scope(req);
  // Tests: the release waits, as the kernel's asynchronous one may, until
  // the process that closed the file is gone.
  holdWhileTestFault("releaseHold");
  if (fi->flock_release)
    unlockOwner(m, req, use, fi->lock_owner);
  m.dropOpenFlags(fi->fh);
  int rc = closeRecord(m, use.e.nodeP, moduleOpenFlags(fi->flags), reinterpret_cast<void *>(fi->fh));
  if (rc != 0)
    hostLog("mount %d: close of node %llu answered %d", m.id, static_cast<unsigned long long>(ino), rc);
  fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
}

// The module's per-open record an open handed to the kernel.
void *vinfoOf(const struct fuse_file_info *fi)
{
  return fi != nullptr ? reinterpret_cast<void *>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

namespace {

// The kernel's write-back of a mapping's dirty pages: a synchronous
// page-out chain (slot 4), one buffer a page.  The bytes of the pages done
// from the start, or the first error (a host errno, negative); *failedP
// the first error also when some pages were done.
long pageOut(HostMount &m, void *nodeP, void *vinfoP, char *buf, size_t size, off_t off,
             const std::vector<uint32_t> &cred, int *failedP)
{
  *failedP = 0;
  const size_t page = 4096;
  std::vector<cxibuf_t> bufs;
  for (size_t at = 0; at < size;)
  {
    const uint64_t pos = static_cast<uint64_t>(off) + at;
    const size_t n = std::min(size - at, page - static_cast<size_t>(pos % page));
    cxibuf_t b = {};
    b.b_vp = nodeP;
    b.b_vinfoP = vinfoP;
    b.b_vfsP = m.vfsP;
    b.b_credP = cred.data();
    b.b_baddr = buf + at;
    b.b_flags = CXIBUF_STORE;
    b.b_filePos = static_cast<int64_t>(pos);
    b.b_bcount = static_cast<int32_t>(n);
    bufs.push_back(b);
    at += n;
  }
  for (size_t i = 0; i + 1 < bufs.size(); i++)
    bufs[i].av_forw = &bufs[i + 1];
  int rc = callModule(slot::kovaQueueBufs,
                      [&] { return slotOf<kovaQueueBufsEntry_t>(slot::kovaQueueBufs)(bufs.empty() ? nullptr : &bufs[0]); });
  if (rc != 0)
  {
    *failedP = rc;
    return -static_cast<long>(rc);
  }
  long done = 0;
  for (const cxibuf_t &b : bufs)
  {
    if ((b.b_flags & CXIBUF_ERROR) != 0)
    {
      *failedP = b.b_error != 0 ? b.b_error : EIO;
      return done > 0 ? done : -static_cast<long>(*failedP);
    }
    done += b.b_bcount;
  }
  return done;
}

}  // namespace

void opWrite(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  // A revoke waits for the kernel's write-back of the pages it drops (a
  // page-out): it is written under the token being revoked.
  // A direct write holds no page in the kernel while it is served.
  NodeUse use(m, ino,
              (servedWriteFlags & FUSE_WRITE_CACHE) != 0 ? OsInodeTable::Paging::out : OsInodeTable::Paging::none);
  if (!use.ok || vinfoOf(fi) == nullptr)
  {
    fuse_reply_err(req, !use.ok ? ESTALE : EBADF);
    return;
  }
  if (size > static_cast<size_t>(INT32_MAX))
    size = static_cast<size_t>(INT32_MAX);
  // The write itself needs only the caller's ids (whether root writes,
  // for the quotas): its groups are read from /proc only for a set-id
  // drop.
  std::vector<uint32_t> cred;
  plainCred(req, cred);
  RequestScope scope(req);
  // Before the bytes, so that no one runs what was written with the
  // privilege the file gave before.  A page-out of a mapping keeps the
  // capability attribute, as a store into a mapping keeps it on Linux.
  const uint32_t setIds = callerDropsSetIds(req) ? S_ISUID | S_ISGID : 0;
  const bool byPageOut = (servedWriteFlags & FUSE_WRITE_CACHE) != 0;
  if (size > 0 && (!byPageOut || setIds != 0))
  {
    int drc = byPageOut ? dropSetIdsOfWriter(req, m, use.e.nodeP, setIds, nullptr)
                        : dropPrivsOfWriter(req, m, use.e.nodeP, setIds, nullptr);
    if (drc != 0)
    {
      fuse_reply_err(req, replyErrno(drc == ENOSYS ? EOPNOTSUPP : drc));
      return;
    }
  }
  // The kernel writing back pages of a mapping: a page-out, charged to
  // the quotas as the opener's write.  What it could not store is the
  // open's to tell, at its next fsync and its close, with its own error:
  // the kernel would turn a write-back's failure into EIO at the close
  // (an error the caller cannot act on) and at a sync reached through
  // another of its paths.  The kernel is told the pages were taken.
  if ((servedWriteFlags & FUSE_WRITE_CACHE) != 0 && size > 0)
  {
    if (!m.openerOf(fi->fh, &cred[0], &cred[1]))
    {
      fuse_reply_err(req, EBADF);
      return;
    }
    int failed = 0;
    PageOutServed served(m, ino);
    // Pages the kernel kept past a revoke of their token hold bytes from
    // before it: written, they would undo another node's write.  (The
    // module asks again under the range's lock.)
    if (writeBackIsStale(m, ino, static_cast<uint64_t>(off), size))
      failed = EIO;
    else
    {
      // Tests: a page-out held before the module, its page in write-back.
      holdWhileTestFault("pageOutHold");
      // ... or only the one of page N - 1 (pageOutHoldPage N).
      if (const int page = testFault("pageOutHoldPage");
          page > 0 && static_cast<uint64_t>(off) / 4096 <= static_cast<uint64_t>(page - 1) &&
          (static_cast<uint64_t>(off) + size - 1) / 4096 >= static_cast<uint64_t>(page - 1))
        holdWhileTestFault("pageOutHoldPage");
      (void)pageOut(m, use.e.nodeP, vinfoOf(fi), const_cast<char *>(buf), size, off, cred, &failed);
    }
    m.keepWriteBackError(fi->fh, failed);
    fuse_reply_write(req, size);
    return;
  }
  // The kernel forgets the node's size and times once answered: the
  // module's change of them needs no notice of its own.
  scope.writesNode(ino);
  cxiIovec_t iov{const_cast<char *>(buf), static_cast<unsigned long>(size)};
  cxiUio_t uio = {};
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_resid = static_cast<int32_t>(size);
  uio.uio_offset = static_cast<int64_t>(off);
  int rc = callModule(slot::kovaWrite, [&] {
    return slotOf<kovaWriteEntry_t>(slot::kovaWrite)(m.vfsP, nullptr, use.e.nodeP, moduleOpenFlags(fi->flags), &uio,
                                                     vinfoOf(fi), nullptr, nullptr, cred.data(), 0, 1);
  });
  const size_t written = size - static_cast<size_t>(uio.uio_resid);
  // Bytes that reached the file are reported even when the rest failed.
  if (written > 0 || (rc == 0 && size == 0))
    fuse_reply_write(req, written);
  else
    fuse_reply_err(req, rc != 0 ? replyErrno(rc) : EIO);
}

// A hole punched (the size kept) is the module's clear; an allocation
// its preallocation, which makes the end of a range past the end the
// size.  An allocation that keeps the size is not served: the blocks
// past the end would be freed again by the truncate that kept it.  Other
// modes are not served either.
void opFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  // The kernel drops the pages of a punched range once it is answered.
  NodeUse use(m, ino, OsInodeTable::Paging::none);
  const int hostFlags = fi != nullptr ? m.openFlagsOf(fi->fh) : -1;
  if (!use.ok || vinfoOf(fi) == nullptr || hostFlags == -1)
  {
    fuse_reply_err(req, !use.ok ? ESTALE : EBADF);
    return;
  }
  if (mode != 0 && mode != (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE))
  {
    fuse_reply_err(req, EOPNOTSUPP);
    return;
  }
  std::vector<uint32_t> cred;
  if (!callerCred(req, cred))
  {
    fuse_reply_err(req, EIO);
    return;
  }
  RequestScope scope(req);
  const int flags = moduleOpenFlags(hostFlags);
  // A change of the file's blocks takes what a write takes; the kernel
  // marks no such request, and leaves the drop to the session where the
  // session drops set-id bits itself.
  int rc = dropPrivsOfWriter(req, m, use.e.nodeP, callerDropsSetIds(req) ? S_ISUID | S_ISGID : 0, &cred);
  if (rc == 0 && mode != 0)
    rc = callModule(slot::kovaFclear, [&] {
      return slotOf<kovaFclearEntry_t>(slot::kovaFclear)(m.vfsP, use.e.nodeP, flags, offset, length, vinfoOf(fi),
                                                         cred.data());
    });
  else if (rc == 0)
  {
    kovaPreallocArgs r{offset, length, 0};
    rc = callModule(slot::kovaFattr, [&] {
      return slotOf<kovaFattrEntry_t>(slot::kovaFattr)(m.vfsP, use.e.nodeP, vinfoOf(fi), flags, PREALLOCATE_FILE, &r,
                                                       nullptr, cred.data());
    });
  }
  if (rc == ENOSYS)
    rc = EOPNOTSUPP;
  fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
}

void opFsync(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  // The kernel waited for the node's write-backs before it asks.
  NodeUse use(m, ino, OsInodeTable::Paging::none);
  std::vector<uint32_t> cred;
  if (!startNodeRequest(req, use, &cred))
    return;
  RequestScope scope(req);
  int rc = callModule(slot::kovaFsync, [&] {
    return slotOf<kovaFsyncEntry_t>(slot::kovaFsync)(m.vfsP, vinfoOf(fi), use.e.nodeP, 0, cred.data());
  });
  // ENOSYS would tell the kernel that fsync always succeeds.
  if (rc == ENOSYS)
    rc = EOPNOTSUPP;
  // What a page-out of the open could not store since the last fsync.
  const int lost = fi != nullptr ? m.takeWriteBackError(fi->fh, false) : 0;
  if (rc == 0)
    rc = lost;
  fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
}

// A directory's fsync is the same flush of its node: without this entry
// the kernel takes the layer's "not implemented" as success for every
// later one, and names made before it could be lost with the daemon.
// A directory's open has no per-open record of the module.
void opFsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info *)
{
  opFsync(req, ino, datasync, nullptr);
}

namespace {

// A serving thread's read buffer, kept from one read to the next: a read
// costs only the bytes the module moves into it (a fresh buffer of the
// kernel's 1 MiB ask was zero-filled, and mapped and unmapped by the
// allocator, for every 4 KiB file read).  The reply is sent from it and
// holds only the bytes the module moved; nullptr when no memory.
// It lies page-aligned in the pinned arena where it can, so that a direct
// read moves the disks' data into it as it is.
char *readBufferOf(size_t size)
{
  struct Kept
  {
    char *p = nullptr;
    size_t have = 0;
    bool pinned = false;
    void drop()
    {
      if (pinned)
        cxi::pinnedFree(p);
      else
        delete[] p;
      p = nullptr;
      have = 0;
    }
    ~Kept() { drop(); }
  };
  thread_local Kept buf;
  if (size > buf.have)
  {
    buf.drop();
    const size_t want = std::max(size, size_t{1} << 20);
    char *raw = static_cast<char *>(cxi::pinnedAlloc(want + 4096));
    if (raw != nullptr)
    {
      // The arena's blocks are 16-byte aligned: the data starts at the
      // next page boundary, the block's start is kept for the free.
      buf.pinned = true;
      buf.p = raw;
      buf.have = want;
    }
    else
    {
      buf.pinned = false;
      buf.p = new (std::nothrow) char[size];
      buf.have = buf.p != nullptr ? size : 0;
    }
  }
  if (buf.p == nullptr)
    return nullptr;
  return buf.pinned ? reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(buf.p) + 4095) & ~uintptr_t{4095}) : buf.p;
}

}  // namespace

// A read of an open file: the module's per-open record is the open's fh.
// The module moves the bytes into the reply buffer and the request shows
// how many; a read at or beyond the end of the file answers none.
void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  // Every open is direct I/O: a read without the caller's lock owner
  // fills the kernel's pages of a mapping, which it holds locked until
  // the answer; a direct read holds none.
  const bool pageIn = (servedReadFlags & FUSE_READ_LOCKOWNER) == 0;
  NodeUse use(m, ino, pageIn ? OsInodeTable::Paging::in : OsInodeTable::Paging::none);
  if (!startNodeRequest(req, use, nullptr))
    return;
  std::optional<PageInServed> served;
  if (pageIn)
    served.emplace(m, ino, static_cast<uint64_t>(off), size);
  // Tests: a page-in held while its page is locked in the kernel.
  if (pageIn)
    holdWhileTestFault("pageInHold");
  // A read of an open file checks nothing of its caller (the open did):
  // the caller's ids without the groups, which are read from /proc.
  std::vector<uint32_t> cred;
  plainCred(req, cred);
  void *vinfoP = vinfoOf(fi);
  if (vinfoP == nullptr)
  {
    fuse_reply_err(req, EBADF);
    return;
  }
  // The kernel asks at most its max_read at a time; a count the module
  // cannot carry is refused.
  if (size > static_cast<size_t>(INT32_MAX))
  {
    fuse_reply_err(req, EINVAL);
    return;
  }
  char *buf = readBufferOf(size);
  if (buf == nullptr)
  {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  cxiIovec_t iov{buf, size};
  cxiUio_t uio = {};
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_resid = static_cast<int32_t>(size);
  uio.uio_offset = off;
  // While the node has an open for writing a mapping's pages may be
  // stored into, and are read under the write token, also when the read
  // comes through a read-only open's mapping:
  // the kernel keeps one set of pages for all mappings of the node, and a
  // store into one already read tells nothing.  The pages read before
  // that open the kernel drops at the open (no open keeps its cache), a
  // read in progress then included (its page is locked until answered).
  if (pageIn && ((fi->flags & O_ACCMODE) == O_RDWR || m.hasWritableOpen(ino)))
    uio.uio_flags = CXI_UIO_MAPPED_WRITABLE;
  if (pageIn)
    uio.uio_flags |= CXI_UIO_PAGE_IN;
  RequestScope scope(req);
  int rc = callModule(slot::kovaRead, [&] {
    return slotOf<kovaReadEntry_t>(slot::kovaRead)(m.vfsP, nullptr, use.e.nodeP, moduleOpenFlags(fi->flags), &uio,
                                                   vinfoP, nullptr, nullptr, cred.data(), 0, 0);
  });
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  fuse_reply_buf(req, buf, size - static_cast<size_t>(uio.uio_resid));
}

}  // namespace cxi

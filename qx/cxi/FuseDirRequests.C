// The directory requests: opendir, readdir and releasedir.
#include "qx/cxi/FuseOps.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "qx/cxi/FuseMount.h"
#include "qx/cxi/FuseRequest.h"
#include "qx/cxi/OsInodeTable.h"
#include "qx/cxi/cxi.h"

namespace cxi {

// A directory is opened with the caller's read permission, checked by
// the module as the kernel's own open of a directory did; a listing needs
// no open record of the module.
void opOpendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino, OsInodeTable::Paging::none);  // a directory's pages are not mapped
  std::vector<uint32_t> cred;
  if (!startNodeRequest(req, use, &cred))
    return;
  RequestScope scope(req);
  int rc = callModule(slot::kovaAccess, [&] {
    return slotOf<kovaAccessEntry_t>(slot::kovaAccess)(m.vfsP, use.e.nodeP, R_OK, 0, cred.data());
  });
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  fi->fh = 0;
  fuse_reply_open(req, fi);
}

namespace {

// The FUSE reply buffer a listing fills: an entry that does not fit is
// left for the next call.
struct DirFill
{
  fuse_req_t req;
  uint32_t snapKey = 0;  // the directory's snapshot's (OsInodeTable)
  std::vector<char> buf;
  size_t used = 0;
  bool refused = false;  // an entry did not fit
};

int fillDirEntry(void *ctxP, const char *nameP, int nameLen, int64_t offset, uint32_t inodeNum)
{
  auto *f = static_cast<DirFill *>(ctxP);
  if (nameLen <= 0 || static_cast<size_t>(nameLen) > kMaxNameLen)
    return 0;
  char name[kMaxNameLen + 1];
  memcpy(name, nameP, static_cast<size_t>(nameLen));
  name[nameLen] = '\0';
  struct stat st = {};
  // In a snapshot's directory a file's number is the one its stat shows.
  st.st_ino = f->snapKey != 0 && f->snapKey != OsInodeTable::snapKeyOf(kSnapLinkSnapId) && inodeNum < kSnapRootNumbers
                ? OsInodeTable::numberOf(inodeNum, f->snapKey)
                : inodeNum;
  size_t room = f->buf.size() - f->used;
  size_t need = fuse_add_direntry(f->req, nullptr, 0, name, nullptr, 0);
  if (need > room)
  {
    f->refused = true;
    return -1;
  }
  fuse_add_direntry(f->req, f->buf.data() + f->used, room, name, &st, static_cast<off_t>(offset));
  f->used += need;
  return 0;
}

}  // namespace

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino, OsInodeTable::Paging::none);  // a directory's pages are not mapped
  if (!startNodeRequest(req, use, nullptr))
    return;
  RequestScope scope(req);
  DirFill f;
  f.req = req;
  f.snapKey = use.e.snapKey;
  f.buf.resize(size);
  int64_t offset = off;
  int rc = callModule(slot::kovaReaddir, [&] {
    return slotOf<kovaReaddirEntry_t>(slot::kovaReaddir)(m.vfsP, use.e.nodeP, &f, fillDirEntry, &offset, 1);
  });
  // Entries already filled go out; the error comes again with the next
  // call.  A buffer too small for even one entry is EINVAL, as getdents
  // answers: an empty answer would end the listing.
  if (rc == 0 && f.used == 0 && f.refused)
    rc = EINVAL;
  if (rc != 0 && f.used == 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  fuse_reply_buf(req, f.buf.data(), f.used);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
  fuse_reply_err(req, 0);
}

}  // namespace cxi

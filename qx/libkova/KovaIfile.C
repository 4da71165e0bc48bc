// Files opened by inode number and their directory entries (libkova.h).
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "qx/kernext/records/kxFattrRecords.h"
#include "qx/libkova/KovaControl.h"
#include "qx/libkova/libkova.h"

namespace {

const uint32_t kEntryBufferBytes = 64 * 1024;
const uint32_t kSnapshotRootBase = 0xFFFF0000u;
const uint32_t kRootDirInode = 3;

}  // namespace

// The file's record and the buffer of its entries, below 4 GB.
struct KovaIfileLow
{
  kova_ifile rec;
  char entries[kEntryBufferBytes];
};

struct kova_ifile_t
{
  kova_fssnap_handle_t *fsP = nullptr;
  KovaIfileLow *lowP = nullptr;
  uint32_t mode = 0;
  // The entries of the last block listed: `used` bytes, the cursor at
  // `at`; the end once a listing placed none.
  uint64_t used = 0;
  uint64_t at = 0;
  bool ended = false;
  kova_idirent current = {};
};

namespace {

// The next block of entries; `ended` when there are none.
int listBlock(kova_ifile_t *fileP)
{
  kova_ifile &rec = fileP->lowP->rec;
  const uint64_t from = rec.dirPos;
  rec.count = 0;
  rec.bytesUsed = 0;
  rec.outBufP = kovaAddr32(fileP->lowP->entries);
  rec.outBufLen = sizeof fileP->lowP->entries;
  if (kovaHandleControl(fileP->fsP, GET_DIR_BLOCK, &rec) != 0)
    return -1;
  // Entries placed move the position on: a listing that stays where it
  // was would give the same entries for ever.
  if (rec.bytesUsed > sizeof fileP->lowP->entries || (rec.count == 0) != (rec.bytesUsed == 0) ||
      (rec.count > 0 && rec.dirPos == from))
    return kovaFail(EIO);
  fileP->used = rec.bytesUsed;
  fileP->at = 0;
  fileP->ended = rec.bytesUsed == 0;
  return 0;
}

// The entry at the cursor, checked: its version, a length that holds its
// name and stays in the block, a name of 1 to 255 bytes ended within it.
bool entryAt(kova_ifile_t *fileP, kova_idirent *outP)
{
  const size_t head = offsetof(kova_idirent, d_name);
  const uint64_t left = fileP->used - fileP->at;
  if (left < head + 4)
    return false;
  const char *p = fileP->lowP->entries + fileP->at;
  memset(outP, 0, sizeof *outP);
  memcpy(outP, p, head);
  const uint32_t len = outP->d_reclen;
  if (outP->d_version != kIdirentVersion || len < head + 4 || len > left || len % 4 != 0)
    return false;
  const size_t room = len - head < sizeof outP->d_name ? len - head : sizeof outP->d_name;
  const void *endP = memchr(p + head, '\0', room);
  if (endP == nullptr || endP == p + head)
    return false;
  memcpy(outP->d_name, p + head, static_cast<const char *>(endP) - (p + head));
  fileP->at += len;
  return true;
}

}  // namespace

kova_ifile_t *kova_iopen(kova_fssnap_handle_t *fsP, kova_ino_t ino, int openFlags, const kova_iattr *iattrP,
                         const char *symlinkP)
{
  if (fsP == nullptr || fsP->fd < 0)
  {
    errno = EINVAL;
    return nullptr;
  }
  // Only opens for reading: creation by inode is not offered.
  if (openFlags != 0 || iattrP != nullptr || symlinkP != nullptr)
  {
    errno = ENOTSUP;
    return nullptr;
  }
  auto *fileP = new (std::nothrow) kova_ifile_t;
  if (fileP != nullptr)
    fileP->lowP = static_cast<KovaIfileLow *>(kovaLowAlloc(sizeof(KovaIfileLow)));
  if (fileP == nullptr || fileP->lowP == nullptr)
  {
    delete fileP;
    errno = ENOMEM;
    return nullptr;
  }
  fileP->fsP = fsP;
  kova_ifile &rec = fileP->lowP->rec;
  rec.magic = kIfileMagic;
  rec.ino = ino;
  rec.snapId = fsP->snapWord;
  rec.blockHint = -1;
  if (kovaHandleControl(fsP, KOVA_IOPEN, &rec) != 0)
  {
    const int saved = errno;
    kova_iclose(fileP);
    errno = saved;
    return nullptr;
  }
  if (rec.magic != kIfileMagic || rec.ino != ino)
  {
    kova_iclose(fileP);
    errno = EIO;
    return nullptr;
  }
  // A snapshot's root has a number of its own above kSnapshotRootBase, as
  // stat shows it; only the open takes that number, the commands on the
  // open file name the root directory of the snapshot: inode 3.
  if (ino > kSnapshotRootBase)
    rec.ino = kRootDirInode;
  fileP->mode = rec.mode;
  return fileP;
}

int kova_ireaddir(kova_ifile_t *fileP, const kova_idirent **entPP)
{
  if (fileP == nullptr || entPP == nullptr)
    return kovaFail(EINVAL);
  *entPP = nullptr;
  if (!S_ISDIR(fileP->mode))
    return kovaFail(ENOTDIR);
  while (!fileP->ended)
  {
    if (fileP->at < fileP->used)
    {
      if (!entryAt(fileP, &fileP->current))
        return kovaFail(EIO);
      *entPP = &fileP->current;
      return 0;
    }
    if (listBlock(fileP) != 0)
      return -1;
  }
  return 0;
}

int kova_iclose(kova_ifile_t *fileP)
{
  if (fileP == nullptr)
    return kovaFail(EINVAL);
  kovaLowFree(fileP->lowP, sizeof *fileP->lowP);
  delete fileP;
  return 0;
}

// Inode scans and the names of their pools and filesets (libkova.h).  A
// scan reads the attribute records of one inode-file block per command
// and hands them out one by one; a seek inside the block read last only
// moves the cursor, so that a caller that seeks in inode order reads each
// block once.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <new>
#include <string>

#include "qx/kernext/records/kxFattrRecords.h"
#include "qx/libkova/KovaControl.h"
#include "qx/libkova/libkova.h"

namespace {

const uint32_t kFirstBufferBytes = 64 * 1024;
const uint32_t kMostBufferBytes = 64 * 1024 * 1024;
const size_t kScanNameBytes = 256;

}  // namespace

// The scan's record and its name buffer, below 4 GB.
struct KovaScanLow
{
  kova_iscan rec;
  char name[kScanNameBytes];
};

struct kova_iscan_t
{
  kova_fssnap_handle_t *fsP = nullptr;
  KovaScanLow *lowP = nullptr;
  char *bufP = nullptr;  // below 4 GB
  uint32_t bufLen = 0;
  // The records of the last block read: the inodes from first to next
  // (not included), `have` bytes of them, the cursor at `at`.
  uint32_t first = 0;
  uint32_t next = 0;
  uint32_t have = 0;
  uint32_t at = 0;
  kova_iattr current = {};
  bool synced = false;
  // The names found, by id: a scan asks the same few again and again.
  std::map<int, std::string> poolNames;
  std::map<int, std::string> filesetNames;
};

namespace {

std::atomic<uint32_t> scanCount{0};

bool setBuffer(kova_iscan_t *scanP, uint32_t len)
{
  char *bufP = static_cast<char *>(kovaLowAlloc(len));
  if (bufP == nullptr)
    return false;
  kovaLowFree(scanP->bufP, scanP->bufLen);
  scanP->bufP = bufP;
  scanP->bufLen = len;
  return true;
}

// The record at the cursor.
void recordAt(const kova_iscan_t *scanP, uint32_t at, kova_iattr *outP)
{
  memcpy(outP, scanP->bufP + at, sizeof *outP);
}

// The records of the block read, checked once: of the version and length
// this library knows, sound, of inodes of the block in ascending order (a
// seek inside the block relies on it).
bool blockSound(const kova_iscan_t *scanP)
{
  uint64_t after = scanP->first;
  for (uint32_t at = 0; at < scanP->have; at += sizeof(kova_iattr))
  {
    kova_iattr a;
    recordAt(scanP, at, &a);
    if (a.ia_version != kIattrVersion || a.ia_reclen != sizeof a || !iattrChecksumOK(a) || a.ia_inode < after ||
        a.ia_inode >= scanP->next)
      return false;
    after = static_cast<uint64_t>(a.ia_inode) + 1;
  }
  return true;
}

// The next block's records into the buffer; a buffer too small for the
// block grows and the block is read again.
int readBlock(kova_iscan_t *scanP, kova_ino_t termIno)
{
  kova_iscan &rec = scanP->lowP->rec;
  const uint32_t before = rec.nextInode;
  // The scan reads the inode file as it lies on disk: the inodes' cached
  // changes are written there before its first block, so the scan sees
  // every file made or changed before then.  A read-only mount has none.
  if (!scanP->synced)
  {
    if (kovaHandleControl(scanP->fsP, KOVA_SYNC_FS, nullptr) != 0 && errno != EROFS)
      return -1;
    scanP->synced = true;
  }
  for (;;)
  {
    rec.endInode = termIno;
    rec.bufLen = scanP->bufLen;
    rec.bufP = kovaAddr32(scanP->bufP);
    rec.bytesReturned = 0;
    if (kovaHandleControl(scanP->fsP, GET_INODE_BLOCK, &rec) == 0)
      break;
    if (errno != ENOMEM || scanP->bufLen >= kMostBufferBytes)
    {
      // The module has moved the scan past a block it could not read.
      scanP->have = scanP->at = 0;
      return -1;
    }
    const int saved = errno;
    if (!setBuffer(scanP, scanP->bufLen * 2))
      return kovaFail(saved);
  }
  if (rec.bytesReturned > scanP->bufLen || rec.bytesReturned % sizeof(kova_iattr) != 0 || rec.nextInode < before)
    return kovaFail(EIO);
  scanP->first = before;
  scanP->next = rec.nextInode;
  scanP->have = rec.bytesReturned;
  scanP->at = 0;
  if (!blockSound(scanP))
  {
    scanP->have = 0;
    return kovaFail(EIO);
  }
  return 0;
}

// The name into the caller's buffer: ENOSPC when it does not fit.
int nameOut(const std::string &name, char *bufP, int bufLen)
{
  if (name.size() + 1 > static_cast<size_t>(bufLen))
    return kovaFail(ENOSPC);
  memcpy(bufP, name.c_str(), name.size() + 1);
  return 0;
}

int scanName(kova_iscan_t *scanP, int cmd, int id, char *bufP, int bufLen)
{
  if (scanP == nullptr || bufP == nullptr || bufLen <= 0)
    return kovaFail(EINVAL);
  std::map<int, std::string> &known = cmd == KOVA_IGET_STORAGEPOOL ? scanP->poolNames : scanP->filesetNames;
  if (auto it = known.find(id); it != known.end())
    return nameOut(it->second, bufP, bufLen);
  KovaScanLow *lowP = scanP->lowP;
  memset(lowP->name, 0, sizeof lowP->name);
  if (cmd == KOVA_IGET_STORAGEPOOL)
  {
    lowP->rec.poolId = static_cast<uint32_t>(id);
    lowP->rec.poolNameLen = sizeof lowP->name - 1;
    lowP->rec.poolNameP = kovaAddr32(lowP->name);
  }
  else
  {
    lowP->rec.filesetId = static_cast<uint32_t>(id);
    lowP->rec.filesetNameLen = sizeof lowP->name - 1;
    lowP->rec.filesetNameP = kovaAddr32(lowP->name);
  }
  if (kovaHandleControl(scanP->fsP, cmd, &lowP->rec) != 0)
    return -1;
  // The buffer's last byte was never offered: the name ends within it.
  const std::string name = lowP->name;
  known[id] = name;
  return nameOut(name, bufP, bufLen);
}

// An incremental scan's base: a snapshot (the module would take any other
// identity for a full scan) of the handle's own file system.
bool sinceUsable(const kova_fssnap_handle_t *fsP, const kova_fssnap_id_t &since)
{
  FsSnapId base, own;
  decodeFsSnapId(since.bytes, &base);
  decodeFsSnapId(fsP->lowP->rec.id, &own);
  return base.magic == kFsSnapIdMagic && base.snapId > 0 && base.snapId <= 0x7FFFFFFFu &&
         memcmp(base.sgUid, own.sgUid, sizeof base.sgUid) == 0;
}

}  // namespace

kova_iscan_t *kova_open_inodescan(kova_fssnap_handle_t *fsP, const kova_fssnap_id_t *prevSnapIdP,
                                  kova_ino_t *maxInoP)
{
  if (fsP == nullptr || fsP->fd < 0 || (prevSnapIdP != nullptr && !sinceUsable(fsP, *prevSnapIdP)))
  {
    errno = EINVAL;
    return nullptr;
  }
  auto *scanP = new (std::nothrow) kova_iscan_t;
  if (scanP == nullptr)
  {
    errno = ENOMEM;
    return nullptr;
  }
  scanP->fsP = fsP;
  scanP->lowP = static_cast<KovaScanLow *>(kovaLowAlloc(sizeof(KovaScanLow)));
  if (scanP->lowP == nullptr || !setBuffer(scanP, kFirstBufferBytes))
  {
    kova_close_inodescan(scanP);
    errno = ENOMEM;
    return nullptr;
  }
  kova_iscan &rec = scanP->lowP->rec;
  rec.magic = kIscanMagic;
  // The daemon keeps one reader per scan id: the process and a count.
  rec.scanId = (static_cast<uint64_t>(getpid()) << 32) | (scanCount.fetch_add(1) + 1);
  memcpy(rec.scannedId, fsP->lowP->rec.id, sizeof rec.scannedId);
  if (prevSnapIdP != nullptr)
    memcpy(rec.sinceId, prevSnapIdP->bytes, sizeof rec.sinceId);
  if (maxInoP != nullptr)
    *maxInoP = fsP->lowP->rec.maxInodes;
  return scanP;
}

int kova_next_inode(kova_iscan_t *scanP, kova_ino_t termIno, const kova_iattr **iattrPP)
{
  if (scanP == nullptr || iattrPP == nullptr)
    return kovaFail(EINVAL);
  *iattrPP = nullptr;
  for (;;)
  {
    if (scanP->at < scanP->have)
    {
      recordAt(scanP, scanP->at, &scanP->current);
      if (termIno != 0 && scanP->current.ia_inode >= termIno)
        return 0;
      scanP->at += sizeof(kova_iattr);
      *iattrPP = &scanP->current;
      return 0;
    }
    const uint32_t from = scanP->lowP->rec.nextInode;
    if (termIno != 0 && from >= termIno)
      return 0;
    if (readBlock(scanP, termIno) != 0)
      return -1;
    // A call that leaves the scan where it was: the inode file ends.
    if (scanP->have == 0 && scanP->next == from)
      return 0;
  }
}

int kova_seek_inode(kova_iscan_t *scanP, kova_ino_t ino)
{
  if (scanP == nullptr)
    return kovaFail(EINVAL);
  if (scanP->have > 0 && ino >= scanP->first && ino < scanP->next)
  {
    // Inside the block read last: the first record at or after ino.
    uint32_t at = 0;
    kova_iattr rec;
    for (; at < scanP->have; at += sizeof rec)
    {
      recordAt(scanP, at, &rec);
      if (rec.ia_inode >= ino)
        break;
    }
    scanP->at = at;
    return 0;
  }
  scanP->lowP->rec.nextInode = ino;
  scanP->have = scanP->at = 0;
  return 0;
}

void kova_close_inodescan(kova_iscan_t *scanP)
{
  if (scanP == nullptr)
    return;
  kovaLowFree(scanP->bufP, scanP->bufLen);
  kovaLowFree(scanP->lowP, sizeof *scanP->lowP);
  delete scanP;
}

int kova_igetstoragepool(kova_iscan_t *scanP, int poolId, char *bufP, int bufLen)
{
  return scanName(scanP, KOVA_IGET_STORAGEPOOL, poolId, bufP, bufLen);
}

int kova_igetfilesetname(kova_iscan_t *scanP, int filesetId, char *bufP, int bufLen)
{
  return scanName(scanP, KOVA_IGET_FILESET, filesetId, bufP, bufLen);
}

// The inode scans of the snapshot (ShadowList.h).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "qx/libkova/libkova.h"
#include "qx/util/backup/BackupRecords.h"
#include "qx/util/backup/ShadowList.h"

namespace backup {

namespace {

// The scan of the snapshot's handle; the caller closes and frees both.
struct Scan
{
  kova_fssnap_handle_t *fsP = nullptr;
  kova_iscan_t *scanP = nullptr;
  ~Scan()
  {
    if (scanP != nullptr)
      kova_close_inodescan(scanP);
    if (fsP != nullptr)
      kova_free_fssnaphandle(fsP);
  }
};

int openScan(const BackupRun &run, const char *caller, const kova_fssnap_id_t *sinceP, Scan *sP)
{
  sP->fsP = kova_get_fssnaphandle_by_path(run.snapPath.c_str());
  if (sP->fsP == nullptr)
  {
    say("%s: kova_get_fssnaphandle_by_path(%s): %s\n", caller, run.snapPath.c_str(), strerror(errno));
    return 2;
  }
  sP->scanP = kova_open_inodescan(sP->fsP, sinceP, nullptr);
  if (sP->scanP == nullptr)
  {
    say("%s: kova_open_inodescan() for snapshot %s failed: %s\n", caller, run.snapPath.c_str(), strerror(errno));
    return 2;
  }
  return 0;
}

// One inode of a scan into the map; an inode beyond what the map holds is
// refused rather than lost.
int markInode(const char *caller, Bitmap *mapP, uint32_t ino)
{
  if (ino >= kMaxInodes)
  {
    say("%s: inode %u is beyond the %u inodes a backup can list\n", caller, ino, kMaxInodes);
    return 2;
  }
  mapP->set(ino);
  return 0;
}

}  // namespace

int doInodeScan(BackupRun &run, std::unique_ptr<Bitmap> *mapP)
{
  BACKUP_ENTER(run);
  std::unique_ptr<Bitmap> map = Bitmap::create(kMaxInodes, false);
  if (!map)
  {
    say("Bitmap error rc = %x\n", -1);
    return 2;
  }
  const std::string sizesPath = run.path(kFilesizesName);
  const int fd = open(sizesPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
  {
    say("Cannot open temp file %s\n", sizesPath.c_str());
    return 2;
  }
  run.ctl->inodeCount = 0;
  run.ctl->totalSize = 0;
  Scan s;
  int rc = openScan(run, "doInodeScan", nullptr, &s);
  kova_fssnap_id_t id = {};
  if (rc == 0 && kova_get_fssnapid_from_fssnaphandle(s.fsP, &id) != 0)
  {
    say("%s: kova_get_fssnapid_from_fssnaphandle(fsSnapHandleP, &snapID): %s\n", "doInodeScan", strerror(errno));
    rc = 2;
  }
  static_assert(sizeof id == sizeof run.ctl->snapId);
  if (rc == 0)
    memcpy(run.ctl->snapId, &id, sizeof id);
  // The list is written as the scan goes: ascending inode numbers.
  char rec[kSizeRecLen];
  while (rc == 0)
  {
    const kova_iattr *iaP = nullptr;
    if (kova_next_inode(s.scanP, 0, &iaP) != 0)
    {
      say("%s: kova_next_inode(%s,%d): %s\n", "doInodeScan", run.snapPath.c_str(), run.ctl->lastInode,
          strerror(errno));
      rc = 2;
      break;
    }
    if (iaP == nullptr)
      break;
    if ((rc = markInode("doInodeScan", map.get(), iaP->ia_inode)) != 0)
      break;
    formatSizeRecord(rec, iaP->ia_inode, iaP->ia_size);
    if (write(fd, rec, sizeof rec) != static_cast<ssize_t>(sizeof rec))
    {
      say("Error writing to filesizes file\n");
      rc = 2;
      break;
    }
    run.ctl->totalSize += static_cast<int64_t>(iaP->ia_size);
    run.ctl->inodeCount++;
    run.ctl->lastInode = static_cast<int32_t>(iaP->ia_inode);
  }
  if (close(fd) != 0 && rc == 0)
  {
    say("Error in closing the filesizes file\n");
    rc = 2;
  }
  if (rc == 0)
  {
    *mapP = std::move(map);
    BACKUP_EXIT(run);
  }
  return rc;
}

int doIncrInodeScan(BackupRun &run, const uint8_t *sinceId, std::unique_ptr<Bitmap> *mapP)
{
  BACKUP_ENTER(run);
  std::unique_ptr<Bitmap> map = Bitmap::create(kMaxInodes, false);
  if (!map)
  {
    say("Bitmap error rc = %x\n", -1);
    return 2;
  }
  kova_fssnap_id_t since;
  memcpy(&since, sinceId, sizeof since);
  Scan s;
  int rc = openScan(run, "doIncrInodeScan", &since, &s);
  uint32_t last = 0;
  while (rc == 0)
  {
    const kova_iattr *iaP = nullptr;
    if (kova_next_inode(s.scanP, 0, &iaP) != 0)
    {
      say("%s: kova_next_inode(%s,%d): %s\n", "doIncrInodeScan", run.snapPath.c_str(), static_cast<int>(last),
          strerror(errno));
      rc = 2;
      break;
    }
    if (iaP == nullptr)
      break;
    last = iaP->ia_inode;
    // A deleted inode (no links, or no mode) has no path to send.
    if (iaP->ia_nlink != 0 && iaP->ia_mode != 0)
      rc = markInode("doIncrInodeScan", map.get(), iaP->ia_inode);
  }
  if (rc == 0)
  {
    *mapP = std::move(map);
    BACKUP_EXIT(run);
  }
  return rc;
}

}  // namespace backup

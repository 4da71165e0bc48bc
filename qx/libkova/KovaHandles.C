// The handles of file systems and snapshots (libkova.h).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "qx/kernext/records/kxFattrRecords.h"
#include "qx/libkova/KovaControl.h"
#include "qx/libkova/libkova.h"

namespace {

// A device name the module can take: not empty, shorter than the buffer.
bool nameFits(const char *nameP)
{
  return nameP != nullptr && nameP[0] != '\0' && strnlen(nameP, kHandleNameBytes) < kHandleNameBytes;
}

kova_fssnap_handle_t *newHandle()
{
  auto *lowP = static_cast<KovaHandleLow *>(kovaLowAlloc(sizeof(KovaHandleLow)));
  if (lowP == nullptr)
    return nullptr;
  auto *fsP = new (std::nothrow) kova_fssnap_handle_t;
  if (fsP == nullptr)
  {
    kovaLowFree(lowP, sizeof *lowP);
    errno = ENOMEM;
    return nullptr;
  }
  fsP->lowP = lowP;
  lowP->rec.magic = kFsSnapHandleMagic;
  return fsP;
}

// The handle's identity as the module filled it: its magics checked, the
// snapshot id kept.  EIO for a record that is not a handle.
bool takeIdentity(kova_fssnap_handle_t *fsP)
{
  FsSnapId id;
  decodeFsSnapId(fsP->lowP->rec.id, &id);
  if (fsP->lowP->rec.magic != kFsSnapHandleMagic || id.magic != kFsSnapIdMagic || id.snapId > 0xFFFFFFFFu)
  {
    errno = EIO;
    return false;
  }
  fsP->snapWord = static_cast<uint32_t>(id.snapId);
  return true;
}

int openIn(const char *pathP)
{
  return open(pathP, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// The mount point of the device here, from the mount table.
bool mountPointOf(const char *device, std::string *outP)
{
  FILE *f = fopen("/proc/self/mountinfo", "re");
  if (f == nullptr)
    return false;
  char line[8192];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr)
    found = kovaMountOfLine(line, device, outP);
  fclose(f);
  return found;
}

// The handle's device path and, for a snapshot, its path below the mount
// (PATH_VIA_HANDLE: "/dev/NAME", then the link directory "/" the
// snapshot's name), turned into the path where it is mounted here.
bool findMountPath(kova_fssnap_handle_t *fsP)
{
  KovaHandleLow *lowP = fsP->lowP;
  memset(lowP->path, 0, sizeof lowP->path);
  // The buffer's last byte is never offered: each text found below ends
  // within the buffer.
  const uint32_t offered = sizeof lowP->path - 1;
  lowP->rec.pathLen = offered;
  lowP->rec.pathP = kovaAddr32(lowP->path);
  if (kovaControl(kKovaCmdFsAttr, PATH_VIA_HANDLE, kovaAddr(&lowP->rec), 0, 0) != 0)
  {
    if (errno == 0)
      errno = EIO;
    return false;
  }
  // A path that does not fit leaves the buffer as it was and says the
  // length it needs.
  if (lowP->rec.pathLen != offered)
  {
    errno = ENAMETOOLONG;
    return false;
  }
  const char *device = lowP->path;
  const size_t devLen = strlen(device);
  std::string mount;
  if (devLen == 0 || !mountPointOf(device, &mount))
  {
    errno = ENOENT;
    return false;
  }
  if (fsP->snapWord != 0)
  {
    const char *snapPath = device + devLen + 1;
    if (snapPath[0] == '\0' || strstr(snapPath, "..") != nullptr)
    {
      errno = EIO;
      return false;
    }
    mount += "/";
    mount += snapPath;
  }
  fsP->mountPath = mount;
  return true;
}

}  // namespace

kova_fssnap_handle_t *kova_get_fssnaphandle_by_path(const char *pathP)
{
  if (pathP == nullptr)
  {
    errno = EFAULT;
    return nullptr;
  }
  const int fd = openIn(pathP);
  if (fd < 0)
    return nullptr;
  kova_fssnap_handle_t *fsP = newHandle();
  if (fsP == nullptr || kovaFileControl(fd, KOVA_OPEN_FSSNAPHANDLE, &fsP->lowP->rec) != 0 || !takeIdentity(fsP))
  {
    const int saved = errno;
    close(fd);
    kova_free_fssnaphandle(fsP);
    errno = saved;
    return nullptr;
  }
  fsP->fd = fd;
  return fsP;
}

kova_fssnap_handle_t *kova_get_fssnaphandle_by_name(const char *fsName, const char *snapName)
{
  if (!nameFits(fsName) || (snapName != nullptr && !nameFits(snapName)))
  {
    errno = fsName == nullptr ? EFAULT : EINVAL;
    return nullptr;
  }
  kova_fssnap_handle_t *fsP = newHandle();
  if (fsP == nullptr)
    return nullptr;
  KovaHandleLow *lowP = fsP->lowP;
  strcpy(lowP->name, fsName);
  lowP->rec.nameP = kovaAddr32(lowP->name);
  if (snapName != nullptr)
  {
    strcpy(lowP->snap, snapName);
    lowP->rec.snapNameP = kovaAddr32(lowP->snap);
  }
  if (kovaControl(kKovaCmdFsAttr, HANDLE_VIA_NAME, kovaAddr(&lowP->rec), 0, 0) != 0 || !takeIdentity(fsP) ||
      !findMountPath(fsP))
  {
    const int saved = errno != 0 ? errno : EIO;
    kova_free_fssnaphandle(fsP);
    errno = saved;
    return nullptr;
  }
  // The file-control commands of scans and by-inode opens need an open
  // file of the file system: its mount's root.
  fsP->fd = openIn(fsP->mountPath.c_str());
  if (fsP->fd < 0)
  {
    const int saved = errno;
    kova_free_fssnaphandle(fsP);
    errno = saved;
    return nullptr;
  }
  return fsP;
}

const char *kova_get_pathname_from_fssnaphandle(kova_fssnap_handle_t *fsP)
{
  if (fsP == nullptr)
  {
    errno = EINVAL;
    return nullptr;
  }
  if (fsP->mountPath.empty() && !findMountPath(fsP))
    return nullptr;
  return fsP->mountPath.c_str();
}

int kova_get_snapdirname(kova_fssnap_handle_t *fsP, char *bufP, int bufLen)
{
  if (fsP == nullptr || bufP == nullptr || bufLen <= 0)
    return kovaFail(EINVAL);
  KovaHandleLow *lowP = fsP->lowP;
  memset(lowP->snap, 0, sizeof lowP->snap);
  // The buffer's last byte is never offered: the name ends within it.
  lowP->rec.snapNameLen = sizeof lowP->snap - 1;
  lowP->rec.snapNameP = kovaAddr32(lowP->snap);
  if (kovaControl(kKovaCmdFsAttr, SNAPDIR_VIA_HANDLE, kovaAddr(&lowP->rec), 0, 0) != 0)
    return kovaFail(errno != 0 ? errno : EIO);
  const size_t len = strlen(lowP->snap);
  if (len == 0)
    return kovaFail(EIO);
  if (len + 1 > static_cast<size_t>(bufLen))
    return kovaFail(ENOSPC);
  memcpy(bufP, lowP->snap, len + 1);
  return 0;
}

int kova_get_fssnapid_from_fssnaphandle(kova_fssnap_handle_t *fsP, kova_fssnap_id_t *idP)
{
  if (fsP == nullptr || idP == nullptr)
    return kovaFail(EINVAL);
  memcpy(idP->bytes, fsP->lowP->rec.id, sizeof idP->bytes);
  return 0;
}

void kova_free_fssnaphandle(kova_fssnap_handle_t *fsP)
{
  if (fsP == nullptr)
    return;
  kovaHandleDisconnect(fsP);
  if (fsP->fd >= 0)
    close(fsP->fd);
  kovaLowFree(fsP->lowP, sizeof *fsP->lowP);
  delete fsP;
}

// Local device discovery: the device list, reading and writing the NSD
// descriptor and the marker, the hints file and the searches.
#include "qx/nsd/LocalDisk.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/diskdescr.h"
#include "qx/nsd/NsdDiskConfig.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/synch.h"

const char *nsdHintsDir = "/var/brix/gen";

extern StaticThMutex nsdConfigMutex;
extern StaticThCond nsdConfigCond;

namespace {

const int WaitDiskScan = 46 * 1024 + 3;

Errno hostErr(int e) { return e != 0 ? KovaErrno(e) : E_IO; }

// The next blank- or tab-separated word of a line.
const char *word(const char *p, char *out, size_t room)
{
  while (*p == ' ' || *p == '\t')
    p++;
  size_t n = 0;
  while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n')
  {
    if (n + 1 < room)
      out[n++] = *p;
    p++;
  }
  out[n] = '\0';
  return p;
}

// A device type fills at most the record's 12-byte field with its end.
void copyType(char *dst, const char *src)
{
  size_t n = strnlen(src, 11);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Writes 512 bytes at `offset` and reads them back; steps base+1..base+8.
Errno writeSector(const char *path, int64_t offset, const void *data, int base, int *stepP)
{
  int fd = open(path, O_RDWR);
  if (fd < 0)
  {
    *stepP = base + 1;
    return hostErr(errno);
  }
  Errno err = E_OK;
  char back[512];
  if (lseek(fd, offset, SEEK_SET) != offset)
  {
    *stepP = base + 2;
    err = hostErr(errno);
  }
  else
  {
    ssize_t n = write(fd, data, 512);
    if (n != 512)
    {
      *stepP = base + 3;
      err = n < 0 ? hostErr(errno) : E_INVAL;
    }
    else if (fsync(fd) != 0 && errno != EINVAL)
    {
      *stepP = base + 4;
      err = hostErr(errno);
    }
    else if (lseek(fd, offset, SEEK_SET) != offset)
    {
      *stepP = base + 5;
      err = hostErr(errno);
    }
    else if ((n = read(fd, back, 512)) != 512)
    {
      *stepP = base + 6;
      err = n < 0 ? hostErr(errno) : E_INVAL;
    }
    else if (memcmp(back, data, 512) != 0)
    {
      *stepP = base + 7;
      err = E_IO;
    }
  }
  if (close(fd) != 0 && err == E_OK)
  {
    *stepP = base + 8;
    err = hostErr(errno);
  }
  return err;
}

}  // namespace

LocalDisk::~LocalDisk() { free(devName); }

Errno getDiskSize(int fd, long *sizeP)
{
  *sizeP = 0;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
  {
    *sizeP = static_cast<long>(st.st_size / 512);
    return E_OK;
  }
  unsigned long sectors = 0;
  if (ioctl(fd, BLKGETSIZE, &sectors) != 0)
    return hostErr(errno);
  *sizeP = static_cast<long>(sectors);
  return E_OK;
}

Errno getLocalDisks(LocalDisk **listPP, int programFlag)
{
  *listPP = nullptr;
  char cmd[300];
  snprintf(cmd, sizeof cmd, "%s%s", kovaInstallDir,
           programFlag == 0 ? "/bin/bxdevdiscover 2>/dev/null" : "/bin/bxcommon getDiskDevices 2>/dev/null");
  int pid = 0;
  FILE *fp = SCN.pipeOpen(cmd, "r", &pid);
  if (fp == nullptr)
    return E_OK;
  Errno err = E_OK;
  LocalDisk *head = nullptr, **tailPP = &head;
  char line[513];
  while (fgets(line, sizeof line, fp) != nullptr)
  {
    if (strchr(line, '\n') == nullptr && !feof(fp))
    {
      int c;
      while ((c = fgetc(fp)) != EOF && c != '\n')
        ;
    }
    char name[513], type[513];
    const char *p = word(line, name, sizeof name);
    word(p, type, sizeof type);
    if (err != E_OK || name[0] == '\0' || name[0] == '#')
      continue;
    auto *d = new (std::nothrow) LocalDisk;
    size_t room = strlen(name) + 6;
    if (d != nullptr)
      d->devName = static_cast<char *>(malloc(room));
    if (d == nullptr || d->devName == nullptr)
    {
      delete d;
      err = E_NOMEM;
      continue;
    }
    snprintf(d->devName, room, "%s%s", name[0] == '/' ? "" : "/dev/", name);
    copyType(d->devType, type);
    *tailPP = d;
    tailPP = &d->nextP;
  }
  (void)SCN.pipeClose(fp, pid);
  if (err != E_OK)
  {
    deleteLocalDisks(head);
    return err;
  }
  *listPP = head;
  return E_OK;
}

void deleteLocalDisks(LocalDisk *listP)
{
  while (listP != nullptr)
  {
    LocalDisk *n = listP->nextP;
    delete listP;
    listP = n;
  }
}

void deleteHints(HintsFileEntry *listP)
{
  while (listP != nullptr)
  {
    HintsFileEntry *n = listP->nextP;
    delete listP;
    listP = n;
  }
}

Errno getHints(const NsdId *idP, HintsFileEntry **listPP, const char *devType)
{
  *listPP = nullptr;
  char path[1100];
  snprintf(path, sizeof path, "%s/%s", nsdHintsDir, "nsdmap");
  FILE *f = fopen(path, "r");
  if (f == nullptr)
    return hostErr(errno);
  HintsFileEntry *head = nullptr, **tailPP = &head;
  Errno err = E_OK;
  char line[2200];
  while (fgets(line, sizeof line, f) != nullptr)
  {
    if (strchr(line, '\n') == nullptr && !feof(f))
    {
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n')
        ;
    }
    char idText[2200], dev[1024], type[2200];
    const char *p = word(line, idText, sizeof idText);
    p = word(p, dev, sizeof dev);
    word(p, type, sizeof type);
    NsdId id;
    if (idText[0] == '\0' || idText[0] == '#' || dev[0] == '\0' || type[0] == '\0' || !id.parse(idText))
      continue;
    if (idP != nullptr && (id != *idP || devType == nullptr || strncmp(type, devType, 11) != 0))
      continue;
    auto *h = new (std::nothrow) HintsFileEntry;
    if (h == nullptr)
    {
      err = E_NOMEM;
      break;
    }
    h->nsdId = id;
    snprintf(h->devName, sizeof h->devName, "%s", dev);
    copyType(h->devType, type);
    *tailPP = h;
    tailPP = &h->nextP;
    if (idP != nullptr)
      break;
  }
  fclose(f);
  if (err != E_OK)
  {
    deleteHints(head);
    return err;
  }
  *listPP = head;
  return E_OK;
}

Errno updateHints(HintsFileEntry *newP)
{
  HintsFileEntry *oldP = nullptr;
  Errno err = getHints(nullptr, &oldP, nullptr);
  if (err == E_NOENT)
    err = E_OK;
  if (err != E_OK)
    return err;
  bool changed = false;
  for (HintsFileEntry *o = oldP; o != nullptr; o = o->nextP)
    for (HintsFileEntry *n = newP; n != nullptr; n = n->nextP)
    {
      if (o->devName[0] == '\0')
        break;
      bool sameDev = strcmp(o->devName, n->devName) == 0;
      if (sameDev && o->nsdId != n->nsdId)
      {
        o->nsdId = n->nsdId;
        copyType(o->devType, n->devType);
        changed = true;
      }
      else if (!sameDev && !n->nsdId.isZero() && o->nsdId == n->nsdId && strcmp(o->devType, n->devType) == 0)
      {
        // The NSD moved: the stale line is not written again.
        o->devName[0] = '\0';
        changed = true;
      }
    }
  auto known = [&](const HintsFileEntry *n) {
    for (HintsFileEntry *o = oldP; o != nullptr; o = o->nextP)
      if (strcmp(o->devName, n->devName) == 0)
        return true;
    return false;
  };
  for (HintsFileEntry *n = newP; n != nullptr; n = n->nextP)
    if (!n->nsdId.isZero() && !known(n))
      changed = true;
  if (!changed)
  {
    deleteHints(oldP);
    return E_OK;
  }
  char path[1100], newPath[1200];
  snprintf(path, sizeof path, "%s/%s", nsdHintsDir, "nsdmap");
  snprintf(newPath, sizeof newPath, "%s/%s.new%d", nsdHintsDir, "nsdmap", static_cast<int>(getpid()));
  FILE *f = fopen(newPath, "w");
  if (f == nullptr)
  {
    deleteHints(oldP);
    return hostErr(errno);
  }
  char hex[17];
  for (HintsFileEntry *o = oldP; o != nullptr; o = o->nextP)
    if (!o->nsdId.isZero() && o->devName[0] != '\0')
      fprintf(f, "%s %s %s\n", o->nsdId.toHex(hex), o->devName, o->devType);
  for (HintsFileEntry *n = newP; n != nullptr; n = n->nextP)
    if (!n->nsdId.isZero() && !known(n))
      fprintf(f, "%s %s %s\n", n->nsdId.toHex(hex), n->devName, n->devType[0] != '\0' ? n->devType : "generic");
  deleteHints(oldP);
  bool ok = fflush(f) == 0;
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(newPath, path) != 0)
  {
    int e = errno;
    unlink(newPath);
    return hostErr(e);
  }
  return E_OK;
}

Errno getPvidOnDev(const char *path, NsdId *idP, long *sizeP, int *stepP)
{
  *idP = NsdId();
  *sizeP = 0;
  *stepP = 0;
  int fd = open(path, O_RDONLY);
  if (fd < 0)
  {
    *stepP = StepOpenRead;
    return hostErr(errno);
  }
  (void)getDiskSize(fd, sizeP);
  Errno err = E_OK;
  nsd_disk_desc_t desc;
  if (lseek(fd, NSD_DESC_OFFSET, SEEK_SET) != NSD_DESC_OFFSET)
  {
    *stepP = StepSeekRead;
    err = hostErr(errno);
  }
  else
  {
    ssize_t n = read(fd, &desc, sizeof desc);
    if (n < 0)
    {
      *stepP = StepReadFailed;
      err = hostErr(errno);
    }
    else if (n != static_cast<ssize_t>(sizeof desc))
    {
      *stepP = StepShortRead;
      err = E_INVAL;
    }
    else if (desc.magic.get() != NsdDescMagic)
      err = 19;
    else
      memcpy(idP->b, desc.nsdId, 8);
  }
  if (close(fd) != 0 && err == E_OK)
  {
    *stepP = StepCloseRead;
    err = hostErr(errno);
  }
  return err;
}

Errno setDescOnDev(const char *path, const nsd_disk_desc_t *descP, long *sizeP, int *stepP)
{
  *sizeP = 0;
  *stepP = 0;
  return writeSector(path, NSD_DESC_OFFSET, descP, 2100, stepP);
}

Errno setVMIDOnDev(const char *path, int clear, int *stepP)
{
  *stepP = 0;
  uint8_t marker[512] = {};
  if (clear == 0)
  {
    memcpy(marker, "_LVM", 4);
    for (int i = 0; i < 4; i++)
    {
      marker[4 + 4 * i + 2] = 0x7D;
      marker[4 + 4 * i + 3] = 0x01;
    }
    marker[60] = 0x7D;
    marker[61] = 0x01;
  }
  return writeSector(path, NSD_MARKER_OFFSET, marker, StepMarkerBase, stepP);
}

Errno findDiskForPvid(char *devName, const NsdId &id, long *sizeP, const char *devType, int *stepP)
{
  *stepP = 0;
  *sizeP = 0;
  NsdId got;
  int step = 0;
  if (devName[0] != '\0' && getPvidOnDev(devName, &got, sizeP, &step) == E_OK && got == id)
    return E_OK;
  devName[0] = '\0';
  LocalDisk *disks = nullptr;
  Errno err = getLocalDisks(&disks, 0);
  if (err != E_OK)
  {
    *stepP = StepDevListFailed;
    return err;
  }
  HintsFileEntry *found = nullptr, *hint = nullptr;
  bool answered = false;
  if (getHints(&id, &hint, devType) == E_OK && hint != nullptr)
  {
    for (LocalDisk *d = disks; d != nullptr; d = d->nextP)
      if (strcmp(d->devName, hint->devName) == 0 && strcmp(d->devType, devType) == 0)
      {
        long size = 0;
        Errno rerr = getPvidOnDev(d->devName, &got, &size, &step);
        if (rerr == E_OK && got == id)
        {
          snprintf(devName, 1024, "%s", d->devName);
          *sizeP = size;
          answered = true;
        }
        else if (rerr == E_OK && !got.isZero())
        {
          hint->nsdId = got;
          found = hint;
          hint = nullptr;
        }
        break;
      }
  }
  deleteHints(hint);
  HintsFileEntry **tailPP = &found;
  while (*tailPP != nullptr)
    tailPP = &(*tailPP)->nextP;
  for (LocalDisk *d = disks; d != nullptr && !answered; d = d->nextP)
  {
    if (strcmp(d->devType, devType) != 0)
      continue;
    long size = 0;
    if (getPvidOnDev(d->devName, &got, &size, &step) != E_OK || got.isZero())
      continue;
    auto *h = new (std::nothrow) HintsFileEntry;
    if (h != nullptr)
    {
      h->nsdId = got;
      snprintf(h->devName, sizeof h->devName, "%s", d->devName);
      copyType(h->devType, d->devType);
      *tailPP = h;
      tailPP = &h->nextP;
    }
    if (got == id)
    {
      snprintf(devName, 1024, "%s", d->devName);
      *sizeP = size;
      answered = true;
    }
  }
  deleteLocalDisks(disks);
  if (found != nullptr)
    (void)updateHints(found);
  deleteHints(found);
  if (!answered)
  {
    *stepP = StepNsdNotFound;
    return 19;
  }
  return E_OK;
}

Errno listAllNsds(int *stepP, int programFlag)
{
  *stepP = 0;
  LocalDisk *disks = nullptr;
  Errno err = getLocalDisks(&disks, programFlag);
  if (err != E_OK)
  {
    *stepP = StepListFailed;
    return err;
  }
  char hex[17];
  for (LocalDisk *d = disks; d != nullptr; d = d->nextP)
  {
    NsdId id;
    long size = 0;
    int step = 0;
    if (getPvidOnDev(d->devName, &id, &size, &step) == E_OK && !id.isZero())
      printf("%s %s %s\n", id.toHex(hex), d->devName, d->devType);
  }
  fflush(stdout);
  deleteLocalDisks(disks);
  return E_OK;
}

// ---- The batched search of the NSD table

void NsdDiskConfig::beginOpen()
{
  nsdConfigMutex.acquire();
  nBegin++;
  nsdConfigMutex.release();
}

void NsdDiskConfig::endOpen()
{
  nsdConfigMutex.acquire();
  LOGASSERT(nBegin > 0);
  if (--nBegin > 0)
  {
    nsdConfigMutex.release();
    return;
  }
  HintsFileEntry *found = nullptr, **tailPP = &found;
  for (LocalDisk *d = ldisksP; d != nullptr; d = d->nextP)
  {
    if (d->state != LdNotNsd && d->state != LdNsd)
      continue;
    auto *h = new (std::nothrow) HintsFileEntry;
    if (h == nullptr)
      break;
    h->nsdId = d->nsdId;
    snprintf(h->devName, sizeof h->devName, "%s", d->devName);
    copyType(h->devType, d->devType);
    *tailPP = h;
    tailPP = &h->nextP;
  }
  LocalDisk *list = ldisksP;
  ldisksP = nullptr;
  ldisksValid = false;
  nsdConfigMutex.release();
  deleteLocalDisks(list);
  if (found != nullptr)
    (void)updateHints(found);
  deleteHints(found);
}

Errno NsdDiskConfig::getLocalDiskInfo()
{
  acquireConfigLock();
  nsdConfigMutex.acquire();
  bool valid = ldisksValid;
  nsdConfigMutex.release();
  Errno err = E_OK;
  if (!valid)
  {
    LocalDisk *list = nullptr;
    err = getLocalDisks(&list, 0);
    if (err == E_OK)
    {
      HintsFileEntry *hints = nullptr;
      if (getHints(nullptr, &hints, nullptr) == E_OK)
        for (HintsFileEntry *h = hints; h != nullptr; h = h->nextP)
          for (LocalDisk *d = list; d != nullptr; d = d->nextP)
            if (strcmp(d->devName, h->devName) == 0)
            {
              if (d->state == LdUnknown)
              {
                d->state = LdHint;
                d->nsdId = h->nsdId;
              }
              break;
            }
      deleteHints(hints);
      nsdConfigMutex.acquire();
      ldisksP = list;
      ldisksValid = true;
      nsdConfigMutex.release();
    }
  }
  releaseConfigLock();
  return err;
}

Errno NsdDiskConfig::setLocalDevName(int refresh)
{
  if (localDevNameP != nullptr && refresh == 0)
    return E_OK;
  if (strcmp(ldevType, "wexd") == 0 || strcmp(ldevType, "lv") == 0)
    return localDevNameP != nullptr ? E_OK : 19;
  char answer[1024] = "";
  Errno err = E_OK;
  nsdConfigMutex.acquire();
  bool batch = nBegin > 0;
  nsdConfigMutex.release();
  if (!batch)
  {
    long size = 0;
    int step = 0;
    err = findDiskForPvid(answer, nsdId, &size, ldevType, &step);
  }
  else
  {
    beginOpen();
    err = getLocalDiskInfo();
    nsdConfigMutex.acquire();
    while (err == E_OK)
    {
      LocalDisk *cand = nullptr, *firstUnknown = nullptr, *firstOtherHint = nullptr;
      bool anyReading = false, done = false;
      for (LocalDisk *d = ldisksP; d != nullptr; d = d->nextP)
      {
        if (strcmp(d->devType, ldevType) != 0)
          continue;
        if (d->state == LdNsd && d->nsdId == nsdId)
        {
          snprintf(answer, sizeof answer, "%s", d->devName);
          done = true;
          break;
        }
        if (d->state == LdHint && d->nsdId == nsdId)
          cand = d;
        else if (d->state == LdUnknown && firstUnknown == nullptr)
          firstUnknown = d;
        else if (d->state == LdHint && firstOtherHint == nullptr)
          firstOtherHint = d;
        else if (d->state == LdReading)
          anyReading = true;
      }
      if (done)
        break;
      if (cand == nullptr)
        cand = firstUnknown != nullptr ? firstUnknown : firstOtherHint;
      if (cand == nullptr)
      {
        if (!anyReading)
          break;
        nsdConfigCond.wait(WaitDiskScan, "Waiting for disk scan");
        continue;
      }
      cand->state = LdReading;
      nsdConfigMutex.release();
      NsdId got;
      long size = 0;
      int step = 0;
      Errno rerr = getPvidOnDev(cand->devName, &got, &size, &step);
      nsdConfigMutex.acquire();
      if (rerr != E_OK)
        cand->state = LdError;
      else
      {
        cand->nsdId = got;
        cand->state = got.isZero() ? LdNotNsd : LdNsd;
      }
      nsdConfigCond.broadcast(E_OK);
    }
    nsdConfigMutex.release();
    endOpen();
    if (err == E_OK && answer[0] == '\0')
      err = 19;
  }
  if (answer[0] != '\0' && (localDevNameP == nullptr || (refresh != 0 && strcmp(localDevNameP, answer) != 0)))
  {
    char *copy = strdup(answer);
    if (copy != nullptr)
    {
      free(localDevNameP);
      localDevNameP = copy;
    }
  }
  if (localDevNameP == nullptr)
    return 19;
  return answer[0] != '\0' ? E_OK : err;
}

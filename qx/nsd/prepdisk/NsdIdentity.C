// NSD identities: the sequence file, the descriptor that carries an
// identity, and its creation, replacement and clearing on a device.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "qx/classes/basic/Checksum.h"
#include "qx/nsd/LocalDisk.h"
#include "qx/classes/basic/Console.h"
#include "qx/nsd/prepdisk/PrepareDisk.h"
#include "qx/nsd/prepdisk/SectorIO.h"
#include "qx/disk/diskdescr.h"

const char *prepSeqFilePath = "/var/brix/tmp/.nsdLockFile";
const char *prepTmpDir = "/var/brix/tmp";

namespace {

Errno hostErr(int e) { return e != 0 ? KovaErrno(e) : E_IO; }

Errno fail(int *stepP, int step, Errno err)
{
  *stepP = step;
  return err;
}

// The descriptor of `id` on `device` ("created"), or the cleared one.
void buildDesc(const char *device, const NsdId *idP, nsd_disk_desc_t *dP)
{
  memset(static_cast<void *>(dP), 0, sizeof *dP);
  char when[64] = "";
  time_t now = time(nullptr);
  ctime_r(&now, when);
  snprintf(dP->text, sizeof dP->text, "NSD descriptor for %s %s by Kova %s", device,
           idP != nullptr ? "created" : "cleared", when);
  if (idP == nullptr)
    return;
  dP->magic.set(NsdDescMagic);
  dP->version.set(NsdDescVersion);
  dP->descLength.set(sizeof *dP);
  memcpy(dP->nsdId, idP->b, 8);
  dP->firstPaxosSector.set(PREP_PAXOS_FIRST);
  dP->nPaxosSectors.set(PREP_PAXOS_COUNT);
  dP->checksum.set(CalcChecksum(dP, sizeof *dP, offsetof(nsd_disk_desc_t, checksum)));
}

Errno recordHint(const char *device, const NsdId &id, const char *type)
{
  HintsFileEntry h;
  h.nsdId = id;
  snprintf(h.devName, sizeof h.devName, "%s", device);
  snprintf(h.devType, sizeof h.devType, "%s", type != nullptr && type[0] != '\0' ? type : "generic");
  return updateHints(&h);
}

// A disk of a file system whose descriptor area starts below the target
// of the move: the NSD descriptor and the marker would overwrite it.
bool descriptorInTheWay(const char *device)
{
  int fd = open(device, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char sector[512];
  int step = 0;
  bool valid = prepReadDiskDesc(fd, sector, &step, true) == E_OK;
  close(fd);
  return valid && reinterpret_cast<const DiskDesc *>(sector)->getDescAreaStart() < PREP_MIGRATE_TARGET;
}

// Writes a new identifier on a device known to carry none.
void writeNew(const char *device, const char *type, PrepResult *rP)
{
  if (descriptorInTheWay(device))
  {
    consprintf(stderr, "qxpreparedisk: the file system descriptor of %s starts below sector %d: move it with -m first\n",
               device, PREP_MIGRATE_TARGET);
    rP->status = E_BUSY;
    rP->step = PrepDescInTheWay;
    return;
  }
  NsdId id;
  Errno err = prepNewNsdId(&id, &rP->step);
  if (err != E_OK)
  {
    rP->status = err;
    return;
  }
  rP->id = id;
  rP->haveId = true;
  nsd_disk_desc_t desc;
  buildDesc(device, &id, &desc);
  long ignored = 0;
  err = setDescOnDev(device, &desc, &ignored, &rP->step);
  if (err == E_OK)
    err = setVMIDOnDev(device, 0, &rP->step);
  if (err != E_OK)
  {
    rP->status = err;
    return;
  }
  rP->state = "new";
  // The hints only speed up later searches: a failure to record one is
  // no failure of the preparation.
  (void)recordHint(device, id, type);
}

}  // namespace

void prepHostIdBytes(uint32_t hostId, uint8_t out[4])
{
  // The host identity's bytes, least significant first, are b0..b3; the
  // identifier holds them as b2 b3 b0 b1.
  out[0] = static_cast<uint8_t>(hostId >> 16);
  out[1] = static_cast<uint8_t>(hostId >> 24);
  out[2] = static_cast<uint8_t>(hostId);
  out[3] = static_cast<uint8_t>(hostId >> 8);
}

uint32_t prepNextSequence(uint32_t stored, uint32_t now)
{
  return stored >= now ? stored + 1 : now;
}

Errno prepNewNsdId(NsdId *idP, int *stepP)
{
  int fd = open(prepSeqFilePath, O_RDWR | O_CREAT | O_CLOEXEC, 0700);
  if (fd < 0)
    return fail(stepP, PrepSeqOpen, hostErr(errno));
  Errno err = E_OK;
  if (flock(fd, LOCK_EX) != 0)
    err = fail(stepP, PrepSeqLock, hostErr(errno));
  uint32_t stored = 0;
  if (err == E_OK)
  {
    ssize_t n = pread(fd, &stored, sizeof stored, 0);
    // Part of a value is a damaged file: starting again from the clock
    // could hand out a value given before.
    if (n < 0)
      err = fail(stepP, PrepSeqRead, hostErr(errno));
    else if (n == 0)
      stored = 0;
    else if (n != static_cast<ssize_t>(sizeof stored))
      err = fail(stepP, PrepSeqRead, E_INVAL);
  }
  uint32_t seq = 0;
  if (err == E_OK)
  {
    if (stored == UINT32_MAX)
      err = fail(stepP, PrepSeqWrite, E_RANGE);
    seq = prepNextSequence(stored, static_cast<uint32_t>(time(nullptr)));
  }
  if (err == E_OK && lseek(fd, 0, SEEK_SET) != 0)
    err = fail(stepP, PrepSeqSeek, hostErr(errno));
  if (err == E_OK && (write(fd, &seq, sizeof seq) != static_cast<ssize_t>(sizeof seq) || fsync(fd) != 0))
    err = fail(stepP, PrepSeqWrite, hostErr(errno));
  if (flock(fd, LOCK_UN) != 0 && err == E_OK)
    err = fail(stepP, PrepSeqUnlock, hostErr(errno));
  if (close(fd) != 0 && err == E_OK)
    err = fail(stepP, PrepSeqClose, hostErr(errno));
  if (err != E_OK)
    return err;
  prepHostIdBytes(static_cast<uint32_t>(gethostid()), idP->b);
  StoreBe32(idP->b + 4, seq);
  return E_OK;
}

void prepCreate(const char *device, const char *type, PrepResult *rP)
{
  snprintf(rP->device, sizeof rP->device, "%s", device);
  NsdId old;
  Errno err = getPvidOnDev(device, &old, &rP->size, &rP->step);
  if (err == E_OK && !old.isZero())
  {
    rP->id = old;
    rP->haveId = true;
    rP->state = "old";
    return;
  }
  // Only a device that was read and holds no identifier is written: one
  // that could not be read may carry one.
  if (err != E_OK && err != 19)
  {
    rP->status = err;
    return;
  }
  rP->step = 0;
  writeNew(device, type, rP);
}

void prepClear(const char *type, PrepResult *rP)
{
  Errno err = setVMIDOnDev(rP->device, 1, &rP->step);
  nsd_disk_desc_t desc;
  buildDesc(rP->device, nullptr, &desc);
  long ignored = 0;
  if (err == E_OK)
    err = setDescOnDev(rP->device, &desc, &ignored, &rP->step);
  if (err != E_OK)
  {
    rP->status = err;
    return;
  }
  (void)recordHint(rP->device, NsdId(), type);
}

void prepForceNew(const char *device, const char *type, PrepResult *rP)
{
  prepCreate(device, type, rP);
  if (rP->status != E_OK || strcmp(rP->state, "old") != 0)
    return;
  rP->id.toHex(rP->replaced);
  prepClear(type, rP);
  if (rP->status != E_OK)
    return;
  prepCreate(device, type, rP);
  if (rP->status != E_OK)
    return;
  if (strcmp(rP->state, "new") != 0)
  {
    rP->status = E_INVAL;
    rP->step = PrepNotRenewed;
    return;
  }
  rP->state = "old";
}

#include "qx/cfgmgr/PaxosBallotFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "qx/cfgmgr/groupsvc.h"

namespace {

Errno sysError() { return errno != 0 ? errno : E_IO; }

int32_t slotOwner(const uint8_t *img, int slot)
{
  PaxosSector s;
  return decodePaxosSector(img + slot * PAXOS_SECTOR_SIZE, &s) == E_OK ? s.nn : -1;
}

void putSector(uint8_t *img, int slot, const PaxosSector &s)
{
  encodePaxosSector(s, img + slot * PAXOS_SECTOR_SIZE);
}

// Frees the sectors of former quorum nodes and marks the quorum nodes
// that have one in `placed`.
Errno keepQuorumSectors(uint8_t *img, const int32_t *quorum, int nQuorum, bool placed[PAXOS_VOTERS],
                        bool *changedP)
{
  for (int slot = 0; slot < PAXOS_VOTERS; slot++)
  {
    PaxosSector s;
    if (decodePaxosSector(img + slot * PAXOS_SECTOR_SIZE, &s) != E_OK)
      return E_INVAL;
    if (s.nn == -1)
      continue;
    int q = 0;
    while (q < nQuorum && quorum[q] != s.nn)
      q++;
    if (q == nQuorum)
    {
      putSector(img, slot, PaxosSector::fresh(-1));
      *changedP = true;
      continue;
    }
    if (placed[q])
      return E_INVAL;
    placed[q] = true;
  }
  return E_OK;
}

Errno writeWhole(int fd, const uint8_t *img)
{
  ssize_t n = pwrite(fd, img, PAXOS_DATA_SIZE, 0);
  if (n < 0)
    return sysError();
  if (n != PAXOS_DATA_SIZE)
    return E_INVAL;
  return fsync(fd) == 0 ? E_OK : sysError();
}

}  // namespace

Errno pxFileReconcile(uint8_t img[PAXOS_DATA_SIZE], bool existed, const int32_t *quorum, int nQuorum,
                      bool *changedP)
{
  *changedP = false;
  if (nQuorum < 0 || nQuorum > PAXOS_VOTERS)
    return E_INVAL;
  if (!existed)
  {
    memset(img, 0, PAXOS_DATA_SIZE);
    for (int slot = 0; slot < PAXOS_VOTERS; slot++)
      putSector(img, slot, PaxosSector::fresh(-1));
    *changedP = true;
  }
  bool placed[PAXOS_VOTERS] = {};
  Errno err = keepQuorumSectors(img, quorum, nQuorum, placed, changedP);
  if (err != E_OK)
    return err;
  // The search for free slots never goes back, so that new nodes follow
  // each other in list order.
  int next = 0;
  for (int q = 0; q < nQuorum; q++)
  {
    if (placed[q])
      continue;
    while (next < PAXOS_VOTERS && slotOwner(img, next) != -1)
      next++;
    if (next == PAXOS_VOTERS)
      return E_INVAL;
    putSector(img, next++, PaxosSector::fresh(quorum[q]));
    *changedP = true;
  }
  return E_OK;
}

Errno pxFileReadOrCreate(const char *path, const int32_t *quorum, int nQuorum, uint8_t img[PAXOS_DATA_SIZE])
{
  if (nQuorum < 0 || nQuorum > PAXOS_VOTERS)
    return E_INVAL;
  bool existed = true;
  int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT)
  {
    existed = false;
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0)
    return sysError();
  Errno err = E_OK;
  if (existed)
  {
    ssize_t n = pread(fd, img, PAXOS_DATA_SIZE, 0);
    err = n < 0 ? sysError() : n != PAXOS_DATA_SIZE ? E_INVAL : E_OK;
  }
  bool changed = false;
  if (err == E_OK)
    err = pxFileReconcile(img, existed, quorum, nQuorum, &changed);
  if (err == E_OK && changed)
    err = writeWhole(fd, img);
  close(fd);
  return err;
}

Errno pxFileWriteSector(const char *path, uint8_t img[PAXOS_DATA_SIZE], int32_t voter, const uint8_t *sector)
{
  int slot = 0;
  while (slot < PAXOS_VOTERS && (voter == -1 || slotOwner(img, slot) != voter))
    slot++;
  if (slot == PAXOS_VOTERS)
    return E_CONFIG_INVALID;
  int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return sysError();
  memcpy(img + slot * PAXOS_SECTOR_SIZE, sector, PAXOS_SECTOR_SIZE);
  ssize_t n = pwrite(fd, sector, PAXOS_SECTOR_SIZE, static_cast<off_t>(slot) * PAXOS_SECTOR_SIZE);
  Errno err = n < 0 ? sysError() : n != PAXOS_SECTOR_SIZE ? E_INVAL : E_OK;
  if (err == E_OK && fsync(fd) != 0)
    err = sysError();
  close(fd);
  return err;
}

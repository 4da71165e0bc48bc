// The disk-election sectors of a tiebreaker disk: their first set-up,
// the addition of nodes, their listing, and the check that an old
// disk's descriptor area leaves them room.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qx/cfgmgr/PaxosSector.h"
#include "qx/classes/basic/Console.h"
#include "qx/disk/diskdescr.h"
#include "qx/nsd/LocalDisk.h"
#include "qx/nsd/prepdisk/PrepareDisk.h"
#include "qx/nsd/prepdisk/SectorIO.h"
#include "qx/stripe/SGDescHeader.h"

namespace {

const char *kBallotFile = "/var/brix/gen/BallotFile";
// An area of this many bytes holds the election sectors beyond the
// descriptor replicas of a disk made before they existed.
const uint32_t kOldAreaWithRoom = 2089984;
const uint32_t kVersionWithArea = 800;

void setFailure(PrepResult *rP, Errno err, int step)
{
  rP->status = err;
  rP->step = step;
}

// The NSD descriptor's election area: 4090, or 0 on a descriptor older
// than the area, which then gets it.
Errno firstPaxosSector(const char *device, uint32_t *firstP, int *stepP)
{
  nsd_disk_desc_t desc;
  int fd = open(device, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
  {
    *stepP = PrepNsdDescOpen;
    return prepHostErr(errno);
  }
  Errno err = prepReadAt(fd, NSD_DESC_OFFSET, &desc, sizeof desc);
  close(fd);
  if (err == E_OK && desc.magic.get() != NsdDescMagic)
    err = 19;
  if (err != E_OK)
  {
    *stepP = PrepNsdDescRead;
    return err;
  }
  uint32_t first = desc.firstPaxosSector.get();
  if (first != 0 && first != PREP_PAXOS_FIRST)
  {
    consprintf(stderr, "Paxos sectors of %s start at sector %u, not at %u\n", device, first, PREP_PAXOS_FIRST);
    *stepP = PrepPxBadFirstSector;
    return E_INVAL;
  }
  if (first == 0)
  {
    // The checksum word stays as it was: readers do not check it.
    desc.firstPaxosSector.set(PREP_PAXOS_FIRST);
    desc.nPaxosSectors.set(PREP_PAXOS_COUNT);
    long ignored = 0;
    err = setDescOnDev(device, &desc, &ignored, stepP);
    if (err != E_OK)
      return err;
  }
  *firstP = PREP_PAXOS_FIRST;
  return E_OK;
}

bool listed(int32_t node, const int32_t *nodes, int nNodes)
{
  for (int i = 0; i < nNodes; i++)
    if (nodes[i] == node)
      return true;
  return false;
}

// -w: the listed nodes without a slot take free ones; only those slots
// are written.
void addNodes(int fd, const char *device, int64_t at, const int32_t *nodes, int nNodes, PrepResult *rP)
{
  uint8_t area[PAXOS_DATA_SIZE];
  Errno err = prepReadAt(fd, at, area, sizeof area);
  if (err != E_OK)
  {
    consprintf(stderr, "rdwrDisk failed to disk %s, errno %d, rc %d\n", device, KovaToSystemErrno(err), -1);
    return setFailure(rP, err, PrepPxReadAll);
  }
  int32_t owner[PAXOS_VOTERS];
  for (int s = 0; s < PAXOS_VOTERS; s++)
  {
    PaxosSector sec;
    // A slot without the magic, or of a node not listed, is free here;
    // it is written only when a node takes it.
    owner[s] = decodePaxosSector(area + s * PAXOS_SECTOR_SIZE, &sec) == E_OK ? sec.nn : -1;
    if (!listed(owner[s], nodes, nNodes))
      owner[s] = -1;
  }
  for (int i = 0; i < nNodes; i++)
  {
    if (listed(nodes[i], owner, PAXOS_VOTERS))
    {
      if (listed(nodes[i], nodes, i))
        consprintf(stderr, "node %d already on disk\n", nodes[i]);
      continue;
    }
    int slot = 0;
    while (slot < PAXOS_VOTERS && owner[slot] != -1)
      slot++;
    if (slot == PAXOS_VOTERS)
    {
      consprintf(stderr, "Don't have space for nodes %d and more\n", nodes[i]);
      return setFailure(rP, E_NOSPC, PrepPxNoFreeSlot);
    }
    owner[slot] = nodes[i];
    uint8_t sector[PAXOS_SECTOR_SIZE];
    encodePaxosSector(PaxosSector::fresh(nodes[i]), sector);
    err = prepWriteAt(fd, at + slot * PAXOS_SECTOR_SIZE, sector, sizeof sector);
    if (err != E_OK)
    {
      consprintf(stderr, "write failed to disk %s, errno %d\n", device, KovaToSystemErrno(err));
      return setFailure(rP, err, PrepPxWrite);
    }
  }
}

void printBlock(const DBlock &b)
{
  char mbal[32], bal[32];
  snprintf(mbal, sizeof mbal, "<%d:%u>", b.mbal.node, b.mbal.seq);
  snprintf(bal, sizeof bal, "<%d:%u>", b.bal.node, b.bal.seq);
  printf(" %5d %4d %8s %8s", b.vote, b.seq, mbal, bal);
}

}  // namespace

void prepSetupPaxos(const char *device, const int32_t *nodes, int nNodes, bool add, PrepResult *rP)
{
  uint32_t first = 0;
  Errno err = firstPaxosSector(device, &first, &rP->step);
  if (err != E_OK)
    return setFailure(rP, err, rP->step);
  int fd = open(device, O_RDWR | O_CLOEXEC);
  if (fd < 0)
  {
    consprintf(stderr, "open failed with err %d\n", errno);
    return setFailure(rP, prepHostErr(errno), PrepPxOpen);
  }
  const int64_t at = static_cast<int64_t>(first) * PAXOS_SECTOR_SIZE;
  if (add)
    addNodes(fd, device, at, nodes, nNodes, rP);
  else
  {
    uint8_t area[PAXOS_DATA_SIZE];
    for (int s = 0; s < PAXOS_VOTERS; s++)
      encodePaxosSector(PaxosSector::fresh(s < nNodes ? nodes[s] : -1), area + s * PAXOS_SECTOR_SIZE);
    err = prepWriteAt(fd, at, area, sizeof area);
    if (err != E_OK)
    {
      consprintf(stderr, "write failed to disk %s, errno %d\n", device, KovaToSystemErrno(err));
      setFailure(rP, err, PrepPxIO);
    }
  }
  if (fsync(fd) != 0 && errno != EINVAL && rP->status == E_OK)
    setFailure(rP, prepHostErr(errno), PrepPxWrite);
  close(fd);
}

void prepListPaxos(const char *device, PrepResult *rP)
{
  const bool onDevice = device[0] != '\0';
  const char *path = onDevice ? device : kBallotFile;
  const int64_t at = onDevice ? static_cast<int64_t>(PREP_PAXOS_FIRST) * PAXOS_SECTOR_SIZE : 0;
  printf("PaxosInfo from '%s'\n", path);
  uint8_t area[PAXOS_DATA_SIZE];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  Errno err = fd < 0 ? prepHostErr(errno) : prepReadAt(fd, at, area, sizeof area);
  if (fd >= 0)
    close(fd);
  if (err != E_OK)
  {
    fflush(stdout);
    return setFailure(rP, err, PrepPxIO);
  }
  printf("       -------- committed --------  -------- pending ----------  -- challenge -\n");
  printf(" node  vote  seq     mbal      bal  vote  seq     mbal      bal  chal node  rsp\n");
  for (int s = 0; s < PAXOS_VOTERS; s++)
  {
    PaxosSector sec;
    if (decodePaxosSector(area + s * PAXOS_SECTOR_SIZE, &sec) != E_OK)
    {
      printf("Not valid paxos sector ind %d, magic 0x%x:0x%x\n", s, sec.magic, PAXOS_MAGIC);
      continue;
    }
    printf("%5d", sec.nn);
    printBlock(sec.committed);
    printBlock(sec.pending);
    printf("  %4d %4d %4d\n", sec.hb.challengeResponse, sec.hb.challengeNode, sec.hb.response);
  }
  fflush(stdout);
}

void prepCheckPaxosArea(const char *device, PrepResult *rP)
{
  int fd = open(device, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return setFailure(rP, prepHostErr(errno), PrepAreaOpen);
  char sector[PAXOS_SECTOR_SIZE];
  int step = 0;
  Errno err = prepReadDiskDesc(fd, sector, &step);
  if (err != E_OK)
  {
    close(fd);
    return setFailure(rP, step == PrepMigBadDiskDesc ? E_VALIDATE : err,
                      step == PrepMigBadDiskDesc ? PrepAreaBadDiskDesc : PrepAreaReadDiskDesc);
  }
  const auto *dd = reinterpret_cast<const DiskDesc *>(sector);
  SGDescHeader sg;
  err = prepReadAt(fd, dd->getDescAreaStart() * PAXOS_SECTOR_SIZE, &sg, sizeof sg);
  close(fd);
  if (err != E_OK)
    return setFailure(rP, err, PrepAreaReadSgDesc);
  if (sg.magic.get() != SGDescMagic)
  {
    consprintf(stderr, "magic = %x %x\n", sg.magic.get(), SGDescMagic);
    return setFailure(rP, E_VALIDATE, PrepAreaBadSgMagic);
  }
  if (sg.origFmtVersion.get() >= kVersionWithArea)
    return;
  if (sg.curFmtVersion.get() < kVersionWithArea)
    return setFailure(rP, E_SGDESC_VERSION, PrepAreaOldVersion);
  if (sg.sgDescAreaSize.get() != kOldAreaWithRoom)
  {
    consprintf(stderr, "sgdesc area doesn't have free sectors to assign for paxos\n");
    return setFailure(rP, 221, PrepAreaNoRoom);
  }
}

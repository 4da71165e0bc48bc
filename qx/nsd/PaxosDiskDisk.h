// The tiebreaker disk: an NSD directly attached to every quorum node,
// whose Paxos area lies where its NSD descriptor puts it
// (firstPaxosSector, nPaxosSectors 8).  It is reached through the disk
// layer's own device open and I/O, so a write reported complete is on the
// device.  The disk election creates it through newTiebreakerDiskP, which
// the NSD layer's start installs (the election sits below the disk layer).
#ifndef QX_NSD_PAXOSDISKDISK_H
#define QX_NSD_PAXOSDISKDISK_H

#include <stdint.h>

#include "qx/cfgmgr/PaxosDisk.h"

class Buffer;
class Disk;

class PaxosDiskDisk : public PaxosDisk
{
 public:
  // The disk record of the NSD `name` (*errP: E_NOMEM when it cannot be
  // allocated, or the record's own error; nothing is kept then).
  PaxosDiskDisk(const char *name, int32_t myNode, Errno *errP);
  ~PaxosDiskDisk() override;

  const char *getName() const override;
  [[nodiscard]] Errno pxOpen(bool fencingAllowed, char fenceName[PAXOS_FENCE_NAME_LEN]) override;
  void pxClose() override;
  void setActive(const int32_t *, int) override {}
  [[nodiscard]] Errno pxReadAllSectors(uint8_t *buf, Errno *rememberP) override;
  [[nodiscard]] Errno pxWriteMySector(uint8_t *buf, Errno *rememberP) override;

  // newTiebreakerDiskP's implementation.
  [[nodiscard]] static PaxosDisk *create(const char *name, int32_t myNode, Errno *errP);
  // unfenceQuorumDisksP's: the fencing service's call for this node alone.
  [[nodiscard]] static Errno unfence(const char *const *devices, int n, NodeAddr me);

  Disk *diskP = nullptr;

 private:
  // The device after a refusal of its reservation: opened alone, the
  // name of the local device to unfence when this node may unfence it.
  [[nodiscard]] Errno fenceNameAfterRefusal(char fenceName[PAXOS_FENCE_NAME_LEN]);
  [[nodiscard]] Errno transfer(bool write, int64_t sector, int nSectors, Errno *rememberP);

  Buffer *bufP = nullptr;  // PAXOS_DATA_SIZE bytes, for the transfers
};

#endif

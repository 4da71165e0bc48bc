// A quorum disk: anything that holds a Paxos area (PaxosSector.h), read
// whole and written one sector at a time, the sector of this node.  Two
// kinds derive from it: a tiebreaker disk (a directly attached NSD) and a
// file-backed disk (the ballot file of one quorum node).  The disk
// election uses them under its "DiskPaxosMutex"; the 4096-byte buffers
// passed in belong to the caller.
#ifndef QX_CFGMGR_PAXOSDISK_H
#define QX_CFGMGR_PAXOSDISK_H

#include <stdint.h>

#include "qx/cfgmgr/PaxosSector.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

// Room for a device name to unfence.
const int PAXOS_FENCE_NAME_LEN = 64;
// A disk refused this node by its reservation: the election reopens the
// disks, unfencing this node first when it may.
const Errno E_RESERVATION_REFUSED = 50;

class PaxosDisk
{
 public:
  static const int kindNone = -1;
  static const int kindTiebreaker = 0;
  static const int kindFile = 1;

  // `myNode`: the node number of this node, the voter whose sector the
  // disk reads and writes.
  PaxosDisk(int kind, int32_t myNode) : kind(kind), myNode(myNode) {}
  virtual ~PaxosDisk() = default;
  PaxosDisk(const PaxosDisk &) = delete;
  PaxosDisk &operator=(const PaxosDisk &) = delete;

  virtual const char *getName() const = 0;
  // Opens the disk; may name a device to unfence (fenceName, empty for
  // none).
  [[nodiscard]] virtual Errno pxOpen(bool fencingAllowed, char fenceName[PAXOS_FENCE_NAME_LEN]) = 0;
  virtual void pxClose() = 0;
  // The node numbers that answered the probe.
  virtual void setActive(const int32_t *nodes, int count) = 0;
  // The whole area into `buf` (PAXOS_DATA_SIZE bytes), then this node's
  // sector from it (pxFindMySector).  *rememberP: an error the election
  // keeps for the next opening (a refused reservation).
  [[nodiscard]] virtual Errno pxReadAllSectors(uint8_t *buf, Errno *rememberP) = 0;
  // This node's sector to its slot (buf: room for the sector's bytes).
  [[nodiscard]] virtual Errno pxWriteMySector(uint8_t *buf, Errno *rememberP) = 0;

  // This node's sector, read first when its slot is not known yet.
  [[nodiscard]] Errno pxGetMySector(PaxosSector **sPP, uint8_t *buf, Errno *rememberP);
  // Finds this node's sector among the 8 of an area: copies it in host
  // order and notes the slot, 0; none, or one with a wrong magic: slot
  // -1 and E_INVAL.
  [[nodiscard]] Errno pxFindMySector(const uint8_t *buf);
  // This node's sector in disk form over the first 512 bytes of `buf`.
  void pxMarshalMySector(uint8_t *buf) const;

  const int kind;
  const int32_t myNode;
  int slot = -1;  // this node's slot in the area; -1 unknown
  PaxosSector mySector = PaxosSector::fresh(-1);
};

// Creates the tiebreaker disk of the NSD `name` for the voter `myNode`:
// null with *errP when it cannot.  The NSD layer, above this one, sets it
// at its start; null until then (no tiebreaker disk can be made).
extern PaxosDisk *(*newTiebreakerDiskP)(const char *name, int32_t myNode, Errno *errP);
// Asks the fencing service to let this node (`me`) back onto the devices
// named: 0, or 728 when the results per device tell, else the error.  Set
// with newTiebreakerDiskP.
extern Errno (*unfenceQuorumDisksP)(const char *const *devices, int n, NodeAddr me);

#endif

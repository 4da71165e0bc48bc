// The ballot file a quorum node keeps as its file-backed quorum disk
// ("/var/brix/gen/BallotFile"): a Paxos area of 8 sectors from offset 0,
// one slot for each quorum node of the node list, in list order.  These
// are the owner's file operations; the caller serialises them and keeps
// the cached image (4096 bytes, disk form).
#ifndef QX_CFGMGR_PAXOSBALLOTFILE_H
#define QX_CFGMGR_PAXOSBALLOTFILE_H

#include <stdint.h>

#include "qx/cfgmgr/PaxosSector.h"
#include "qx/classes/basic/Errno.h"

// Reconciles an image with the quorum nodes `quorum` (node list order,
// `nQuorum` of them): `existed` false makes it 8 fresh free sectors first.
// Sectors of nodes that are no longer quorum nodes become free; each
// quorum node without a sector takes the next free slot after the one
// taken before it.  *changedP: the image must be written.  E_INVAL for
// more than 8 quorum nodes, a sector with a wrong magic or two sectors
// of one node (the image is then not to be used).
[[nodiscard]] Errno pxFileReconcile(uint8_t img[PAXOS_DATA_SIZE], bool existed, const int32_t *quorum,
                                    int nQuorum, bool *changedP);

// Reads the file at `path` into `img` (created, mode 0600, when missing),
// reconciles it and writes it back whole and flushed when it changed.
// E_INVAL for a short file or a failed reconciliation, a system error as
// it comes.  The image is valid exactly when the result is 0.
[[nodiscard]] Errno pxFileReadOrCreate(const char *path, const int32_t *quorum, int nQuorum,
                                       uint8_t img[PAXOS_DATA_SIZE]);

// Writes the 512 bytes `sector` into the slot of `voter` in the file and
// in `img`, flushed to the device.  E_CONFIG_INVALID (215) when the voter
// has no slot; E_INVAL for a short write; a system error as it comes.
// After a failed write or flush the image no longer matches the file: the
// caller reads it again.
[[nodiscard]] Errno pxFileWriteSector(const char *path, uint8_t img[PAXOS_DATA_SIZE], int32_t voter,
                                      const uint8_t *sector);

#endif

// The work behind a SAN client's map, unlock and size calls on the node
// that received them: the locked block map of a file (CollectFSMapInfo),
// the release of this node's hold (UnlockSanFileMap) and the sizes a
// client set or the renewal of its lease (SetSanFileSizes).  Each records
// the hold in the file system's SAN controller (qx/stripe/sanMdcConfig.h)
// and tells the file's metanode (service 7 types 14 to 16), which keeps
// the file's SAN state (qx/fs/FluxarMNodeState.h).
#ifndef QX_FLUXAR_SANLOCKEDMAP_H
#define QX_FLUXAR_SANLOCKEDMAP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/GenNum.h"

class OpenFile;
class StripeGroup;

// Results of these operations that Errno.h has no name for.
const Errno E_SAN_MAP_CUT = 713;      // success, the map cut short to what fits
const Errno E_SAN_NO_MAP = 716;       // the node holds no (live) map of the file
const Errno E_SAN_NO_METANODE = 235;  // no metanode known for the file

// The locked map of blocks [offset, offset + length) of the file (length
// -1: up to its allocated size) into bufP (bufLen bytes, cleared by the
// caller, at least 96), in the canonical form with flag 0x10, holes
// allocated with 0x4; *mapLenP the map's length.  0 or 713 with a whole
// map in the buffer.
[[nodiscard]] Errno CollectFSMapInfo(StripeGroup *sgP, int32_t inodeNum, GenNum gen, int64_t offset, int64_t length,
                                     unsigned long flags, char *bufP, long bufLen, long *mapLenP);
// This node's hold of the file's map ended at its metanode.  0 also for a
// file that is gone.
[[nodiscard]] Errno UnlockSanFileMap(StripeGroup *sgP, int32_t inodeNum, GenNum gen);
// The three sizes to the metanode (a size change), or with no change the
// lease renewed.  716 when this node holds no live map of the file.
[[nodiscard]] Errno SetSanFileSizes(StripeGroup *sgP, int32_t inodeNum, GenNum gen, int64_t newSize,
                                    int64_t allocSize, int64_t size3);

// Whether a file may not be handed to SAN clients: not a regular user
// file, a reserved metadata file, or data kept in other than one copy.
bool sanFileRefused(StripeGroup *sgP, OpenFile *ofP, int32_t inodeNum);

#endif

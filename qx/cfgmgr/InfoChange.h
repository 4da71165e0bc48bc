// The info-change message (service 1, type 31): the cluster manager tells
// the other nodes of its cluster the name, port and cipher list of the
// clusters that have nodes here; keys never travel.
//
// Data, in the sender's byte order: the total length of the records
// (4 bytes), then the records.  Record: its length (a multiple of 4, at
// least 20), the cluster id's high and low words, the TCP port, the
// cluster name and the cipher list (each NUL-terminated; an empty list
// when none), zero bytes up to the record length.
#ifndef QX_CFGMGR_INFOCHANGE_H
#define QX_CFGMGR_INFOCHANGE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class ClusterInfo;
class ClusterInfoList;

struct InfoChangeRecordHead
{
  uint32_t recordLen;
  uint32_t idHigh;
  uint32_t idLow;
  int32_t tcpPort;
};
static_assert(sizeof(InfoChangeRecordHead) == 16);
static_assert(offsetof(InfoChangeRecordHead, idHigh) == 4);
static_assert(offsetof(InfoChangeRecordHead, idLow) == 8);
static_assert(offsetof(InfoChangeRecordHead, tcpPort) == 12);

// The smallest record: the head, an empty name and an empty list, padded.
const uint32_t INFO_CHANGE_MIN_RECORD = 20;

// The records of the list from `headP` on (each needs a name), in this
// node's byte order, in a buffer of new[] in *bufP; 12 without memory, 22
// for a record without a name.
[[nodiscard]] Errno infoChangeBuild(const ClusterInfo *headP, uint8_t **bufP, uint32_t *lenP);

// Checks the whole message (`len` bytes from `dataP`, the total length
// first; `swap` when the sender has the other byte order) and only then
// updates `listP` with each record's name, id, port and cipher list, the
// keys of an updated record cleared.  22 for a message that is short,
// whose total length or a record length does not fit, or whose texts lack
// their NUL: nothing is changed then.  12 without memory.
[[nodiscard]] Errno infoChangeApply(const uint8_t *dataP, uint32_t len, bool swap, ClusterInfoList *listP);

#endif

// The record the incremental read between two snapshots answers with
// (request 110), handed to the user as is through the module's file
// control command KOVA_IREADX: one range of a file whose data changed, or
// which became a hole, in the newer snapshot.  In the host byte order.
#ifndef QX_KERNEXT_RECORDS_SNAPDELTARECORD_H
#define QX_KERNEXT_RECORDS_SNAPDELTARECORD_H

#include <stddef.h>
#include <stdint.h>

struct __attribute__((packed, aligned(4))) kova_idelta_t
{
  uint32_t hole;         // 1: a hole in the newer version; 0: changed data
  int64_t startOffset;   // first byte, a multiple of the block size
  int64_t endOffset;     // the byte after the range
};
static_assert(sizeof(kova_idelta_t) == 20);
static_assert(offsetof(kova_idelta_t, startOffset) == 4 && offsetof(kova_idelta_t, endOffset) == 12);

// The most one call takes from the daemon: 128 records.
const uint32_t kIReadXMaxBuffer = 2560;

#endif

// The records the daemon links by its own addresses (pool and snapshot
// records, their names), as the module reads them: through the segment
// window's checks, so that nothing outside the segment is touched.
#ifndef QX_KERNEXT_BASE_KDAEMONRECORD_H
#define QX_KERNEXT_BASE_KDAEMONRECORD_H

#include <stdint.h>

#include "qx/kernext/base/kSegmentWindow.h"

// A record the daemon links by its own address (pool and snapshot
// records, their names): its kernel address, or null when it does not lie
// wholly in the segment.
template <class T>
const T *daemonRecord(const void *daemonP, uint64_t n)
{
  const uintptr_t a = reinterpret_cast<uintptr_t>(daemonP);
  if (a == 0 || a > 0xFFFFFFFFu || n == 0 || n > 0xFFFFFFFFu)
    return nullptr;
  const uint32_t k = static_cast<uint32_t>(a) - SharedSegmentOffset;
  if (!kInSegment(k, static_cast<uint32_t>(n)) || k % alignof(T) != 0)
    return nullptr;
  return kPtr<const T>(k);
}
// Copies a name the daemon links into outP (at most outSize bytes with
// its terminator): its length, or -1 for none or one that does not end in
// the segment and the buffer.
int copyDaemonName(const char *daemonP, char *outP, int outSize);
// The same for a name at its kernel address.
int copySegmentName(const char *nameP, char *outP, int outSize);

#endif

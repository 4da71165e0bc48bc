// Objects the module names in its requests by their kernel-form address.
// The module shares the segment but is not trusted with its words: a word
// that does not name an object of the kind asked for, inside the segment,
// gives null, and the request is refused with 22.
#ifndef QX_FS_KERNELOBJECTS_H
#define QX_FS_KERNELOBJECTS_H

#include <stdint.h>

#include "qx/tasking/SXPtr.h"
#include "qx/tasking/linux/kxWindow.h"

class OpenFile;
class OpenInstance;
class StripeGroup;

// The object a word names, or null when the word is 0, lies outside the
// shared segment or is misaligned for T.
template <class T>
T *segmentObject(uint32_t w)
{
  if (w == 0)
    return nullptr;
  if (SharedSegmentSwizzledSize != 0 &&
      (w < SharedSegmentKernelBase || w > SharedSegmentKernelMax - static_cast<uint32_t>(sizeof(T))))
    return nullptr;
  if (w % alignof(T) != 0)
    return nullptr;
  return static_cast<T *>(sxPtr(w));
}

// A stripe group of the node's table.
StripeGroup *kernelStripeGroup(uint32_t w);
// A file of the open-file cache: a cached object of the file table,
// held, not compacted.
OpenFile *kernelOpenFile(uint32_t w);
// An open instance on the instance list of such a file.
OpenInstance *kernelOpenInstance(uint32_t w);

#endif

#include "qx/kernext/base/kDaemonRecord.h"

int copySegmentName(const char *nameP, char *outP, int outSize)
{
  const uint32_t k = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(nameP));
  if (nameP == nullptr || reinterpret_cast<uintptr_t>(nameP) > 0xFFFFFFFFu || !kInSegment(k, 1) || outSize <= 0)
    return -1;
  // The name must end within the segment and within the buffer.
  const uint64_t room = static_cast<uint64_t>(SharedSegmentKernelMax) - k + 1;
  const int limit = room < static_cast<uint64_t>(outSize) ? static_cast<int>(room) : outSize;
  for (int i = 0; i < limit; i++)
  {
    outP[i] = nameP[i];
    if (nameP[i] == '\0')
      return i;
  }
  return -1;
}

int copyDaemonName(const char *daemonP, char *outP, int outSize)
{
  return copySegmentName(daemonRecord<char>(daemonP, 1), outP, outSize);
}

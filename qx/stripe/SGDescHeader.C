// The file system descriptor header's checksum (see SGDescHeader.h).
#include "qx/stripe/SGDescHeader.h"

#include "qx/classes/basic/Checksum.h"

bool SGDescHeader::checksumOK(const char *imageP, int size)
{
  const uint32_t sum = reinterpret_cast<const SGDescHeader *>(imageP)->checksum.get();
  return sum == SGDescNoChecksum || sum == CalcChecksum(imageP, size, checksumOffset);
}

void SGDescHeader::seal(char *imageP, int size)
{
  reinterpret_cast<SGDescHeader *>(imageP)->checksum.set(CalcChecksum(imageP, size, checksumOffset));
}

// The name of a block device under "/dev" from its device number.
#ifndef QX_CLASSES_BASIC_MAJORMINOR_H
#define QX_CLASSES_BASIC_MAJORMINOR_H

#include "qx/classes/basic/Errno.h"

class MajorMinor
{
 public:
  // Writes the device's name (without "/dev/") into buf.  A name that does
  // not fit is shortened to its first and last (size - 4) / 2 characters
  // around "..."; E_NOMEM when even that does not fit (size 5 or less),
  // E_NOENT when no block device has the number, E_IO when an entry
  // cannot be examined.
  [[nodiscard]] static Errno toName(char *buf, int size, unsigned long long device);

  // Where the devices are looked for; tests point it elsewhere.
  static const char *devDir;
};

#endif

// The record dm_get_mountinfo returns for a file system mounted on this
// node: the mount event's 44-byte header, then the file system's handle,
// the covered directory's handle, the mount point, "/dev/" and the device
// name, and the root directory's handle, without padding.  An empty part
// (a handle of length 0) has offset 0.
#ifndef QX_KERNEXT_KXDMMOUNTRECORD_H
#define QX_KERNEXT_KXDMMOUNTRECORD_H

#include <stdint.h>

#include "qx/kernext/kxDmCall.h"

// The parts of a record, each handle in its export form (16 bytes, or
// length 0 for a constant handle); the strings end in NUL.
struct dmMountPieces
{
  const uint8_t *fsHandle;
  uint32_t fsHandleLen;
  const uint8_t *coveredHandle;
  uint32_t coveredHandleLen;
  const char *mountPoint;
  const char *devName;  // without "/dev/"
  const uint8_t *rootHandle;
  uint32_t rootHandleLen;
};

// The mode word: mounted here, elsewhere too when more than one node
// mounts it, read-only here.
uint32_t dmMountMode(uint32_t nMountingNodes, bool readOnlyHere);

// The record's length; the record is written to `buf` only when it fits
// `bufLen` bytes (`buf` may be null with `bufLen` 0).
uint32_t dmPackMountRecord(const dmMountPieces &pc, uint32_t mode, uint8_t *buf, uint32_t bufLen);

#endif

// The module's DMAPI requests of the attribute scans and of allocation
// information (records 87, 88, 90 and 94 of qx/dmapi/shared/dmRecords.h), in the
// manner of kxDmRequests.h: buffers are kernel addresses in the segment,
// the cookie or offset is written back on every reply the daemon answered.
#ifndef QX_KERNEXT_KXDMSCANREQUESTS_H
#define QX_KERNEXT_KXDMSCANREQUESTS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
struct dmAttrName;
struct dmHandleRec;
struct dmScalar128;
struct DiskUID;

// Up to `capacity` extents into bufK from *offsetP; on success their
// number and the offset to go on from.
[[nodiscard]] Errno kPVXdmGetAllocinfo(KernelOperation *opP, uint64_t sid, const dmHandleRec &h,
                                       const dmScalar128 &token, int64_t *offsetP, uint32_t bufK, uint32_t capacity,
                                       uint32_t *countP);
// The records of the file system's files from inode *cookieP into the
// `bufLen` bytes at bufK; nameP null for bulk attributes, else bulk all
// with that attribute.  On success the length filled and the next cookie.
[[nodiscard]] Errno kPVXdmGetBulk(KernelOperation *opP, const dmHandleRec &fsHandle, uint32_t mask,
                                  const dmAttrName *nameP, int64_t *cookieP, uint32_t bufK, uint32_t bufLen,
                                  uint32_t *retLenP);
// The records of `entriesLen` bytes of directory entries at entriesK into
// the `bufLen` bytes at bufK, from *cookieP; on success the length filled
// and the cookie of the entry after the last record.
[[nodiscard]] Errno kPVXdmGetDirAttrs(KernelOperation *opP, uint32_t mask, int64_t *cookieP, const DiskUID &fsId,
                                      uint32_t rootDir, uint32_t entriesK, uint32_t entriesLen, uint32_t bufK,
                                      uint32_t bufLen, uint32_t *retLenP);

#endif

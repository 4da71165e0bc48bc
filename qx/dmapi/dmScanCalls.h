// The daemon's half of the data-management scans: every file of a file
// system (bulk attributes, and bulk all with one DM attribute a file) and
// the entries of one directory that the module read, each a record built
// from the file's inode as it lies on disk, without the open-file cache
// and without file locks: a scan sees what was last written, and may run
// beside any change.  The cookie is the whole continuation: the inode
// number to go on from, or the directory offset of the next entry.
#ifndef QX_DMAPI_DMSCANCALLS_H
#define QX_DMAPI_DMSCANCALLS_H

#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

// The records of the user files of the file system the handle names,
// from inode *cookieP (-1: from the start) into the buflen bytes at buf;
// nameP null for bulk attributes, else bulk all with that attribute.  On
// success *lenP the bytes filled and *cookieP the inode to go on from,
// 0 once the scan is complete; a buflen of 0 fills nothing and leaves the
// cookie.  Reserved files and free or unlinked inodes never appear.
// EBADF for a file system not known here, EINVAL for a cookie with its
// high word set or a low word above 0x7FFFFFFE.
[[nodiscard]] Errno PVXdmGetBulk(const dmHandleRec &fsHandle, uint32_t mask, int64_t *cookieP, const dmAttrName *nameP,
                                 char *buf, uint32_t buflen, uint32_t *lenP);

// The records of the entries at `entries` (entriesLen bytes as the module
// lays them: inode number, the cookie of the next entry, the record's
// length, a byte not read and the NUL-terminated name) into the buflen
// bytes at buf.  *cookieP becomes the cookie of the entry after the last
// one consumed (reserved files and inode numbers from 0xFFFF0000 are
// consumed without a record); on an error it stays as it was.
[[nodiscard]] Errno PVXdmGetDirAttrs(uint32_t mask, int64_t *cookieP, const DiskUID &fsId, uint32_t rootDir,
                                     const char *entries, uint32_t entriesLen, char *buf, uint32_t buflen,
                                     uint32_t *lenP);

// Puts the handlers of requests 87, 88, 90 and 94 behind their mailboxes.
void dmRegisterScanRequests();

#endif

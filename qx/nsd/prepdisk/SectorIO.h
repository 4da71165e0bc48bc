// The disk preparation tool's transfers: whole ranges at byte offsets of
// a device or file, each failure named on standard error, and the check of
// a disk descriptor read from sector 1.
#ifndef QX_NSD_PREPDISK_SECTORIO_H
#define QX_NSD_PREPDISK_SECTORIO_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"

// A host errno as a status (E_IO when there is none).
[[nodiscard]] Errno prepHostErr(int hostErrno);
// Exactly `len` bytes at `offset`: E_OK, the call's error, or E_IO for a
// short transfer.
[[nodiscard]] Errno prepReadAt(int fd, int64_t offset, void *buf, size_t len);
[[nodiscard]] Errno prepWriteAt(int fd, int64_t offset, const void *buf, size_t len);
// Sector 1 into `sector` (512 bytes), which must hold a disk descriptor of
// format version 1 with a good checksum: E_OK; the read's error with step
// PrepMigReadDiskDesc; E_DESC_INVALID with step PrepMigBadDiskDesc (the
// fields printed first unless `quiet`).
[[nodiscard]] Errno prepReadDiskDesc(int fd, char sector[512], int *stepP, bool quiet = false);

#endif

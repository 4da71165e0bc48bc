// The checksum of on-disk metadata records: the 32-bit sum of the record's
// words, leaving out the checksum field itself, plus a constant.  A writer
// stores the result big-endian in the checksum field; a reader recomputes it
// over the record as read and compares.  Built into the daemon and the
// kernel module alike: no library calls.
#ifndef QX_CLASSES_BASIC_CHECKSUM_H
#define QX_CLASSES_BASIC_CHECKSUM_H

#include <stdint.h>

// Added to every checksum, so that a record of zeros does not check.
constexpr uint32_t ChecksumConstant = 0x5C2BE72D;

// The checksum field of a record written without a checksum (inodes,
// indirect blocks, descriptors): readers accept the record as it is.
constexpr uint32_t NoChecksumWord = 0x00000042;

// record: the record; length: its length in bytes (a tail of 1 to 3 bytes is
// not summed); offset: the byte offset of the 4-byte checksum field, which
// must lie inside the record.
// Words stored big-endian (the on-disk order).
uint32_t CalcChecksum(const void *record, int length, int offset);
// Words stored in host order.
uint32_t CalcChecksumNf(const void *record, int length, int offset);
// Words stored in the byte order opposite to the host's.
uint32_t CalcChecksumBs(const void *record, int length, int offset);

#endif

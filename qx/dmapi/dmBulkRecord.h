// One record of the data-management scans, built from a file's inode as
// it lies on disk (no open file, no file lock): the stat record followed
// by the file's handle and, in a directory scan, the entry's name; or, in
// a bulk-all scan, the 144-byte head with one DM attribute's value.
//
// Bulk-all head: 0 the distance to the next record (0 in the last), 4
// zero, 8 the stat record (its handle offset 136, so the handle lies 144
// from the head), 136 the value's offset from the head (144 + handle
// length), 140 the value's length (0 when the file has no such
// attribute), 144 the handle, then the value.
#ifndef QX_DMAPI_DMBULKRECORD_H
#define QX_DMAPI_DMBULKRECORD_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

class Inode;
class StripeGroup;

// The mask bits of a scan record.
const uint32_t DM_SCAN_CFLAG = 0x2;
const uint32_t DM_SCAN_DTIME = 0x8;
const uint32_t DM_SCAN_EMASK = 0x10;
const uint32_t DM_SCAN_HANDLE = 0x40;
const uint32_t DM_SCAN_PATTR = 0x200;
const uint32_t DM_SCAN_PMANR = 0x400;
const uint32_t DM_SCAN_STAT = 0x1000;

const uint32_t kDmBulkAllHead = 144;
// The largest record: a bulk-all head, a handle and the largest value.
const uint32_t kDmMaxScanRecord = kDmBulkAllHead + 16 + 1023 + 7;

// The record of inode `ino` (image at imageP) into recP: *lenP in, the
// room; out, the record's length, the record written only when it fits.
// nameP non-null makes a bulk-all record of that attribute (all zero: no
// attribute); entryName (nameLen bytes with the NUL) a directory record.
// `change` is the change counter of the call.  EIO for what the image
// holds that no inode may (a built-in attribute's state 1, a stored event
// list not of 4 bytes, an attribute value longer than its room).
[[nodiscard]] Errno dmGetFileMetadataForBulk(int32_t ino, const Inode *imageP, StripeGroup *sgP, uint32_t mask,
                                             const dmAttrName *nameP, uint32_t change, uint32_t *lenP, char *recP,
                                             const char *entryName, uint32_t nameLen);

// One DM attribute of inode `ino` without its open file: a built-in one
// from the image (length 1), any other from the attribute file when the
// image says the file has some.  E_NOENT when it has none of that name.
[[nodiscard]] Errno dmGetOneAttrForBulk(int32_t ino, const Inode *imageP, StripeGroup *sgP, const dmAttrName &name,
                                        uint32_t *lenP, uint32_t room, char *buf);

#endif

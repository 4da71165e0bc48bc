// File system structure errors in the error log.  Where the file system
// finds an on-disk structure that cannot be right, it writes one entry
// (error id 0x94B1F045, BRIX_FSSTRUCT) with an FSError code, the file
// system's name and binary sense data that identify the damaged object,
// then returns its own error to its caller.
//
// Sense data, 156 bytes, zero-filled:
//    0 u16 the FSError code, host byte order
//    2     up to 154 bytes of fields, packed without gaps as the format
//          says; the first field that does not fit ends the packing
// Format letters (host byte order unless stated):
//    2  int: its low 16 bits          4  32-bit int
//    8  64-bit int                    d  DiskAddr96*: its 12 bytes as stored
//    r  RepDiskAddr*: exported form with 12-byte addresses
//    f  fsDiskAddr*: the same and its 16-bit subblock count
//    v  pointer and 32-bit length: the length, then the bytes that still fit
//    any other character: skipped, takes no argument
// The disks, the stripe group and the log write such entries too, so the
// declarations sit with the disks; the code (qx/fs/fserrlog.C) is part of
// the file system core library, which they link.  Built into the module
// as well.
#ifndef QX_DISK_FSERRLOG_H
#define QX_DISK_FSERRLOG_H

#include <stdarg.h>

enum FSError
{
  FSErrInodeSizes = 101,         // "4 882 v": size fields disagree with the blocks
  FSErrInodeReplicas = 104,      // "4 v": impossible replica counts
  FSErrInodePtrCounts = 105,     // "4 2222 v": pointer counts not positive
  FSErrIndirectionLevel = 106,   // "4 2 v": indirection level out of range
  FSErrDealloc = 107,            // "4 4 8 4 4 4 4": free not matching the segment
  FSErrValidate = 108,           // "2 d2 r v": a block failed validation
  FSErrBadDiskAddr = 109,        // "d 2": an address naming no disk, or the wrong one
  FSErrIORange = 110,            // "d2 2": an I/O request beyond the disk
  FSErrDirBlock = 111,           // a damaged directory block
  FSErrInodeInUse = 112,         // "4 v": a new file's inode still in use
  FSErrDirEntryConflict = 113,   // "4 4 4 v": a new inode against a directory entry
  FSErrAlloc = 114,              // "4 4 4 4": allocation in a segment failed
  FSErrSnapDataAddr = 115,       // "4444 4444 8": inconsistent snapshot block address
  FSErrSnapInodeModified = 116,  // "4 444 v": inode changed after its snapshot
  FSErrFilesetRecord = 117,      // "4 v": a fileset metadata record failed validation
  FSErrDmapiRecord = 118,        // "4 2 v": a file's data-management record that cannot be right
};

const int FSERR_SENSE_LEN = 156;

// Writes the entry.  It cannot fail towards the caller: fields that do not
// fit are dropped, and a lost entry is counted by the error log.  With
// "assertOnStructureError" set, the daemon stops (except in the file
// system check).
void LogFSError(FSError code, const char *volume, const char *format, ...);

// The sense data of an entry; returns the bytes used (2 and up).
int FillFSErrorSense(unsigned char sense[FSERR_SENSE_LEN], FSError code, const char *format,
                     va_list ap);

#ifndef KOVA_KERNEL
#include "qx/stripe/SGHooks.h"
// The volume a stripe group's entries name: its full name, through
// sgFullNameHookP; without the hook, the local device name or the plain
// name, as the module names it.  Null for no stripe group.
const char *sgErrLogName(const StripeGroup *sgP);
#endif

#endif

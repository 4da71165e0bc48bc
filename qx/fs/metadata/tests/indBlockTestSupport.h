// What the tests of file metadata over a segment in plain memory share: a
// fresh descriptor table and open files in the segment.
#ifndef QX_FS_METADATA_TESTS_INDBLOCKTESTSUPPORT_H
#define QX_FS_METADATA_TESTS_INDBLOCKTESTSUPPORT_H

#include <stdint.h>

class OpenFile;
class StripeGroup;

// The descriptor class registered (once) and a new empty table with the
// daemon-wide counts reset and a cache limit of 512.
void freshIndBlockTable();
// An open file of inode inodeNum in snapshot snapId of sgP, one hold, its
// metadata just initialised.
OpenFile *newTestOpenFile(StripeGroup *sgP, uint32_t inodeNum, uint32_t snapId);

#endif

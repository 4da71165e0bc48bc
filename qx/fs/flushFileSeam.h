// The option bits of the per-file flush (FileMetadata::flushFile) that the
// file system sync passes on.
#ifndef QX_FS_FLUSHFILESEAM_H
#define QX_FS_FLUSHFILESEAM_H

const int FLUSH_FREE_SURPLUS = 0x1;
const int FLUSH_NO_MNODE_SYNC = 0x4;
const int FLUSH_DATA_ONLY = 0x400;
const int FLUSH_SYNC_PASS = 0x20000;

#endif

// The option bits of a file's write-back (FileMetadata::flushFile and the
// steps it runs): one int that every caller passes and every step hands
// on unchanged.
#ifndef QX_FS_METADATA_FLUSHOPTIONS_H
#define QX_FS_METADATA_FLUSHOPTIONS_H

enum FlushOption : int
{
  FLUSH_FREE_SURPLUS = 0x1,            // buffers give back uncommitted surplus space
  FLUSH_DISCARD = 0x2,                 // buffers written, then discarded
  FLUSH_NO_MNODE_SYNC = 0x4,           // no sync of the metanode
  FLUSH_HAVE_FLAG = 0x8,               // the caller holds the flush flag
  FLUSH_SKIP_INODE = 0x10,             // no inode step
  FLUSH_IF_GREW = 0x20,                // only when the size passed synchedFileSize
  FLUSH_IF_MTIME = 0x40,               // only when the modification time is dirty
  FLUSH_IF_GREW_OR_MTIME = 0x80,       // either of the two above
  FLUSH_REVOKE = 0x100,                // only force the log through the inode's status change
  FLUSH_SKIP_INODE_IF_SYNCHED = 0x200, // no inode step when the range ends within synchedFileSize
  FLUSH_DATA_ONLY = 0x400,             // no indirect and no inode step
  FLUSH_WRITE_INDIRECTS = 0x800,       // dirty indirect blocks of the range written at once
  FLUSH_NO_WRITE = 0x2000,             // buffers are not written
  FLUSH_NO_WAIT = 0x4000,              // busy buffers answer 54
  FLUSH_INODE_ONLY = 0x8000,           // no data and no indirect step
  FLUSH_KEEP_CACHED = 0x10000,         // written back, the cached data kept
  FLUSH_SYNC_PASS = 0x20000,           // recently dirtied buffers are left for a later pass
  FLUSH_SNAP_SYNC = 0x80000,           // the snapshot id of the last change made durable first
};

// The options that skip the data and the indirect steps.
const int FLUSH_CONDITIONAL = FLUSH_IF_GREW | FLUSH_IF_MTIME | FLUSH_IF_GREW_OR_MTIME;

#endif

// STAND-IN until the recovery log exists: what RepDiskAddr::importDA asks
// of the log it reads through the log reader's byte reader, namely whether
// the log's writer was big-endian (its descriptor's sysFlags bit 0 clear).
// Unset, the writer is taken to have this node's byte order.  The log
// reader replaces this with the test of its descriptor.
#ifndef QX_FS_LOGREADERSTANDIN_H
#define QX_FS_LOGREADERSTANDIN_H

extern bool (*standInLogWriterIsBigEndian)(void *logCtx);

#endif

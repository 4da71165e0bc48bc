// The debugger's patch command: single fields of the on-disk metadata
// changed on an administrator's request, written straight to the disk
// records without log records, tokens or the inode cache.
#ifndef QX_DEBUG_DBPATCH_H
#define QX_DEBUG_DBPATCH_H

class StripeGroup;
struct inode0_file_info;

void DoPatchHelp(int fd);
// w1 to w6: the words after "patch" (or after the snapshot id of
// "spatch"), null where absent.  The inode-0 table is used, never released.
int DoPatch(int fd, StripeGroup *sgP, int snapId, const char *w1, const char *w2, const char *w3, const char *w4,
            const char *w5, const char *w6, int count, inode0_file_info *tableP);

#endif

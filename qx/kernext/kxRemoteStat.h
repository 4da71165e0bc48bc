// The remote stat of the file-control entry (REMOTE_STAT): the file's
// file system id, inode number, mode and owners as the cluster that owns
// the file system knows them, for a caller who maps identities between
// clusters.
#ifndef QX_KERNEXT_KXREMOTESTAT_H
#define QX_KERNEXT_KXREMOTESTAT_H

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class OpenFile;
struct kova_remote_stat;

// The record of the locked file.
void fillRemoteStat(KernelOperation *opP, OpenFile *ofP, kova_remote_stat *recP);
// `kPVXRemoteStat`: the record of the locked file copied to the caller's
// buffer at dataP; the copy's result.
[[nodiscard]] Errno kPVXRemoteStat(KernelOperation *opP, OpenFile *ofP, void *dataP);

#endif

// The "vcm" section of the dump: the NFS share-reservation and delegation
// state of the open instances of every file system mounted here.
//
// Of that state this node keeps the NFS mark of an instance, its share
// bits, its delegation cookie (with the kind held as its oplock level)
// and the modification time recorded with the reservation.  It keeps no
// NFSv4 or NFS-open marks and no delegation return word: the state line
// names neither mark and the return word prints as 0.
#ifndef QX_FS_DUMPVCM_H
#define QX_FS_DUMPVCM_H

class OpenInstance;

// Per mounted file system its header, then each open file (only inode
// inodeNum, or every one for -1) whose NFS instances hold a delegation,
// with those instances' state and the file's other instances.
void PVXDumpVCM(int inodeNum);
// The NFS state of one instance; nothing for an instance that is not NFS.
void DumpVCMInstance(const OpenInstance *oiP);

#endif

// What the DMAPI calls of the module use to reach a file named by a
// handle rather than a path or an open descriptor: the file's kernel
// object looked up by inode number and generation and given back again,
// the module's own read, write and directory read on such a file outside
// any open descriptor, and the directory a mount covers and its root.
// Every call on a file handle takes this one road.
#ifndef QX_KERNEXT_KXDMGLUE_H
#define QX_KERNEXT_KXDMGLUE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/fs/FileUID.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmFileId.h"

class kovaNode_t;
class StripeGroup;
struct kovaVfsData_t;
struct BRIXVInfo;
struct ext_cred_t;
struct dmHandleRec;

// The file of `fid` on mount `vfsP`, found or made with its attributes,
// within `opP` (whose segment and stripe-group hold it takes when not yet
// held): 0 with both outputs set; 2 without a mount (outputs untouched);
// EINVAL for an id shorter than 50; otherwise the hold's or the lookup's
// error (a stale generation or a removed file: ENOENT) with both outputs
// null.  The node carries one reference, for VreleInternal.
[[nodiscard]] Errno VgetInternal(KernelOperation *opP, kovaVfsData_t *vfsP, void **osNodePP, const dmFileId &fid,
                                 kovaNode_t **nodePP);
// The file `fileId` on mount `vfsP` found or made within `opP`: the
// lookup's result, the node held as by VgetInternal.
[[nodiscard]] Errno findOrCreateDmapi(KernelOperation *opP, kovaVfsData_t *vfsP, const FileUID &fileId,
                                      void **osNodePP, kovaNode_t **nodePP);
// The FileUID of the active file a handle names (its generation as the
// inode stores it, the fileset not checked), once the handle is checked
// to name a file the DMAPI calls may reach: EBADF for inode 0, one past
// the inode count, "any" generation, the file system's metadata files
// and, unless withQuota, its quota files.
[[nodiscard]] Errno dmFileUidOfHandle(StripeGroup *sgP, const dmHandleRec &h, bool withQuota, FileUID *idP);
// The file a handle names on the mount of its file system, checked as
// dmFileUidOfHandle without the quota files, through VgetInternal.
[[nodiscard]] Errno dmVgetByHandle(KernelOperation *opP, kovaVfsData_t *vfsP, const dmHandleRec &h,
                                   void **osNodePP, kovaNode_t **nodePP);
// Gives back what a lookup took: the pages opP still declares for its
// mount (opP may be null), then the node's reference (osNodeP may be
// null).  The last reference of a node the kernel does not hold tells the
// daemon in an operation of its own: a caller gives the node back once
// its own operation holds the segment no more.
void VreleInternal(KernelOperation *opP, kovaVfsData_t *vfsP, void *osNodeP);

// What KovaRdwr does.
enum cxiRdWr_t
{
  CXI_READ = 0,
  CXI_WRITE = 1,
};

// The open a call on a file handle reads, writes or clears the file
// through: the node's cached open, borrowed for the call; when that open
// belongs to an earlier mount of the file system (the cache outlives an
// unmount while it holds the node), an open of the call's own, closed at
// its end.
class DmCallOpen
{
 public:
  DmCallOpen(KernelOperation &op, kovaVfsData_t *vfsP, void *osNodeP) : op(op), vfsP(vfsP), osNodeP(osNodeP) {}
  ~DmCallOpen();
  DmCallOpen(const DmCallOpen &) = delete;
  DmCallOpen &operator=(const DmCallOpen &) = delete;

  // mode: the access bits the cached open is borrowed with (1 read, 2
  // write, 3 both); flags the open flags of an own open.
  [[nodiscard]] Errno get(int32_t mode, int flags, const ext_cred_t *credP);
  BRIXVInfo *vinfoP = nullptr;

 private:
  KernelOperation &op;
  kovaVfsData_t *vfsP;
  void *osNodeP;
  bool borrowed = false;
  BRIXVInfo *ownP = nullptr;
};

// The module's read or write of `uioP` on the file, as the calling
// process with its credentials, through the node's cached open with
// access mode 1 (read) or 3 (write): 0 or the error; the request shows
// what was moved.  A copy to or from the caller's memory that fails part
// way, with bytes moved, is 0.  With KOVA_FSYNC in `oflags` the bytes a
// write moved are on disk when it returns.  The invisible transfer's
// context stays in the request's flag word.
[[nodiscard]] Errno KovaRdwr(kovaVfsData_t *vfsP, kovaNode_t *nodeP, void *osNodeP, cxiRdWr_t rw, int oflags,
                             cxiUio_t *uioP, KernelOperation *opP);

// The module's directory reader on `dirP` within `opP`, in its context:
// the entries from *offsetP on to fillP, *offsetP the next offset; the
// directory read's result (20 for a node that is no directory).
[[nodiscard]] Errno DmapiReaddir(KernelOperation *opP, kovaVfsData_t *vfsP, kovaNode_t *dirP, void *osNodeP,
                                 void *fillCtxP, cxiFillDir_t fillP, int64_t *offsetP);

// The directory the mount `vfsP` covers, when it is a file of this
// system: its FileUID (fileIdP may be null; untouched when there is
// none), its mount and its node (nodePP may be null).  A mount here
// covers a directory of the host, so there is none.
void GetMountedOverOSNode(kovaVfsData_t *vfsP, FileUID *fileIdP, kovaVfsData_t **coveredVfsPP,
                          kovaNode_t **nodePP);
// The handle of the directory the mount covers (that file system's id,
// the node's inode number and generation), or the absent handle when it
// is none of this system's files.
dmHandleRec dmCoveredDirHandle(kovaVfsData_t *vfsP);
// The root directory of the mount: its FileUID (fileIdP may be null;
// untouched, the caller's preset, when the mount has no root node) and
// its node (nodePP may be null).
void GetRootFileId(kovaVfsData_t *vfsP, FileUID *fileIdP, kovaNode_t **nodePP);

#endif

// The revokes of an open file's inode token (lock-object type 2) and of
// its DMAPI token (type 4), registered for object class 2.  The inode
// revoke brings the file's cached state down to what the lowered mode
// allows: a downgrade writes back what other nodes must see and tells the
// kernel module to revalidate the attributes it cached; a relinquish (new
// mode nl) writes back and throws away the file's metadata and gives up
// the metanode role.  Its release code names the row of the file token
// class's release table that says which of the file's other tokens go
// with it.
#ifndef QX_FS_INODELKOBJ_H
#define QX_FS_INODELKOBJ_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class CacheObj;
class LkObj;
class OpenFile;
struct ByteRange;
struct FileUID;
struct RevokeParms;

// The release codes of the inode revoke (rows of the release table).
enum InodeReleaseCode : uint8_t
{
  relNone = 0,
  relAllTokens = 1,     // every token of the file goes
  relKeepMnodeRo = 2,   // inode and byte range go, the metanode token stays ro
  relByteRange = 3,     // only the byte-range token goes
  relByteRangeRo = 4,   // the byte-range token is lowered to ro
  relKeepDmapi = 5,     // inode, metanode and byte range go; DMAPI and SMB stay
  relKeepCached = 6,    // exclusive inode rights and the metanode role go
};
// "none", "all", "keepMnodeRo", "byteRange", "byteRangeRo", "keepDmapi",
// "keepCached"; "unknown" else.
const char *InodeReleaseCodeName(int code);

// The revoke flag of a relinquish that keeps the file's metadata cached.
const uint32_t RevokeKeepCached = 0x400000u;
// The kernel module's invalidation flags of a revoke: revalidate the
// cached attributes; drop the negative name-cache entries under the file.
const int InvalidateAttrs = 0x2;
const int InvalidateNegNames = 0x20000;

class InodeLkObj
{
 public:
  // Called with the open file's mutex held, returns with it held.  The
  // new mode in *newModeP (nl: the token goes; a keep-cached relinquish
  // replaces it), the release code in *relinquishFlagsP (may be null on a
  // downgrade).  254 and 318 for a file busy with data shipping or the
  // SAN file-sharing service (nothing changed), else the first error of
  // the flush, the metanode preparation, the forced done records or the
  // release.
  [[nodiscard]] static Errno token_revoke(CacheObj *cP, LkObj *loP, RevokeParms *parmsP, int *newModeP,
                                          uint8_t *relinquishFlagsP);

  // The token change of the inode lock object (on a cluster of several
  // nodes): the token in tm or better; exclusive rights make this node the
  // metanode, a whole new group of read, write or time rights on a node
  // that is not the metanode fetches the inode from it.  The granted mode
  // is recorded in the lock object (modeOut is not used); on an error the
  // object's modes stay as they were.  Entered and left with the file's
  // mutex held; released around the metanode calls.
  [[nodiscard]] static Errno change_token(CacheObj *cP, LkObj *loP, int tm, int Tflags, int *modeOut);
};

class DmapiLkObj
{
 public:
  // The DMAPI token needs no local work: traced, 0.
  [[nodiscard]] static Errno token_revoke(CacheObj *cP, LkObj *loP, RevokeParms *parmsP, int *newModeP,
                                          uint8_t *relinquishFlagsP);
};

// Seen before the downgrade's flush (its options and range), and in place
// of the kernel module's invalidation (its answer); null: nobody, the
// module.
extern void (*revokeFlushSeenHookP)(OpenFile *ofP, int options, const ByteRange &range);
extern int (*revokeInvalidateHookP)(OpenFile *ofP, const FileUID &id, int flags);

#endif

// Changes of an open file's replication factors and storage pool, and
// its restripe.
#ifndef QX_FS_SETQXFATTR_H
#define QX_FS_SETQXFATTR_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/tasking/Mailbox.h"

class OpenInstance;
struct ext_cred_t;

// What to change (bits of `what`).
enum : int32_t
{
  QX_CHANGE_REPLICATION = 0x1,
  QX_CHANGE_POOL = 0x2,  // needs poolName
  QX_RESTRIPE = 0x4,     // with repairFlags
};

// The request's words in their order, and the pool's name (null: none).
struct QXfattrChange
{
  int32_t what;
  int32_t repairFlags;
  int32_t dataReplicas, maxDataReplicas, metaReplicas, maxMetaReplicas;
  const char *poolName;
};

// The change, under the file's xw lock on its metanode; the reason of a
// refusal in *rcP (cleared first): 318 while SAN clients hold the file,
// 236 (reason 12) for pools or a placement restripe on a format without
// pools, 244 for a pool that does not exist (7) or cannot hold the file
// (8 to 11), 22 for a pool change without a pool name and for a refused
// replication change (reasons 1 to 6), the restripe's errors (reasons 14
// to 18), lock, inode and access errors.
[[nodiscard]] Errno PVXSetQXfattr(OpenInstance *oiP, const QXfattrChange &c, const ext_cred_t *credP,
                                  qxfattrReasonCodeInfo *rcP);

// Request 17: 22 for an instance word that names none, a missing
// credential, or a pool name that does not end inside its field with
// the length the record gives.
void HandleMBSetQXfattrFile(MailboxHeader *mbP);

#endif

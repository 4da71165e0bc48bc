// The open-file service (service 15, version 1): one node asks another
// whether it may have a file memory-mapped (type 0, fileMsgCheckMapping:
// the file's key, 24 bytes; the answer one 32-bit word) or to write back
// a file's dirty state (type 1, fileMsgSyncFile: the file's key and the
// flush options, 28 bytes).  Type 2 has no handler: it is answered 64.
// OpenFile::classInit registers it at the daemon's start.
#ifndef QX_FS_FILEMSGSERVICE_H
#define QX_FS_FILEMSGSERVICE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"

const int FileMsgService = 15;
const int fileMsgCheckMapping = 0;
const int fileMsgSyncFile = 1;

struct FileKey;
class OpenFile;
class StripeGroup;

// What `ask` answers of the file of `key` when it is cached on this node
// in full form; 0 for a file system or a file not here, a panicked file
// system, or a file cached only in compact form (found, never expanded).
int32_t askCachedKeyFile(StripeGroup *sgP, const FileKey &key, int32_t (*ask)(const OpenFile *));

// The handler of type 0: 1 when the file may be mapped here (it is open
// on this node: the kernel maps pages without telling the layer), else 0,
// also for a file system or file not here; 22 for a short request.
[[nodiscard]] Errno mhCheckMapping(RpcContext *rctxP, char *dataP);

// The handler of type 1: the file flushed here with the options (4 when
// 0) over the whole file.  A file system or a file this node does not
// have is a success; 666 when the file system panicked here; 22 for a
// short request.
[[nodiscard]] Errno mhSyncFile(RpcContext *rctxP, char *dataP);

#endif

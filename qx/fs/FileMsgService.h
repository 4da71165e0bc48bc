// The open-file service (service 15, version 1): one node asks another
// to write back a file's dirty state (type 1, fileMsgSyncFile: the file's
// key and the flush options, 28 bytes).  Type 0 (whether a file is
// memory-mapped) and type 2 have no handler here: they are answered 64.
#ifndef QX_FS_FILEMSGSERVICE_H
#define QX_FS_FILEMSGSERVICE_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"

const int FileMsgService = 15;
const int fileMsgCheckMapping = 0;
const int fileMsgSyncFile = 1;

// Registers the service; a registration error is only traced.
void FileMsgService_Init();

// The handler of type 1: the file flushed here with the options (4 when
// 0) over the whole file.  A file system or a file this node does not
// have is a success; 666 when the file system panicked here; 22 for a
// short request.
[[nodiscard]] Errno mhSyncFile(RpcContext *rctxP, char *dataP);

#endif

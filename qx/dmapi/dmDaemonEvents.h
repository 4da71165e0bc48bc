// The DMAPI events the daemon raises itself, because only it sees their
// cause: DESTROY when it frees a file's inode, ATTRIBUTE when it changes
// a file's change time, CLOSE when the module asks for it at the file's
// last close in the cluster.  Each box is built in the daemon's memory in
// the layout of the module's and posted by the same handler; nothing
// waits for an answer, and a posting that fails is given up (a busy
// session node is asked at most three times).
#ifndef QX_DMAPI_DMDAEMONEVENTS_H
#define QX_DMAPI_DMDAEMONEVENTS_H

#include <stdint.h>

#include "qx/dmapi/shared/dmRecords.h"

class FileMetadata;
class OpenFile;

// The attribute event of the file whose change time changed: raised when
// the file's own list (else its file system's) has ATTRIBUTE and a
// session holds the disposition.
void dmGenerateAttributeEventFromDaemon(FileMetadata *fmP);

// The destroy event of the file being destroyed, its list and session
// found as for ATTRIBUTE; it carries the file system's return-on-destroy
// attribute name and, when the file has that attribute, a copy of its
// value.
void dmGenerateDestroyEvent(FileMetadata *fmP);

// The close event of ofP with the set and the session the module chose:
// raised when the set has CLOSE and the locator names a session.
void dmGenerateCloseEvent(OpenFile *ofP, uint32_t eventSet, const dmHandleRec &handle, const dmSessionLocator &loc);

// Makes the metadata layer's change-time setters and destroy raise them.
void dmRegisterDaemonEvents();

#endif

// The DMAPI events the daemon raises itself, because only it sees their
// cause: ATTRIBUTE when it changes a file's change time.  The box is
// built in the daemon's memory in the layout of the module's and posted
// by the same handler; nothing waits for an answer.
#ifndef QX_DMAPI_DMDAEMONEVENTS_H
#define QX_DMAPI_DMDAEMONEVENTS_H

class FileMetadata;

// The attribute event of the file whose change time changed: raised when
// the file's own list (else its file system's) has ATTRIBUTE and a
// session holds the disposition; a posting that fails is given up.
void dmGenerateAttributeEventFromDaemon(FileMetadata *fmP);

// Makes the metadata layer's change-time setters raise it.
void dmRegisterDaemonEvents();

#endif

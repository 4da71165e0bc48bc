// The node's DMAPI session list in the file system layer's "fs" dump: the
// sessions registered for the mount event, then the others, each with
// its id, node, the first characters of its information and its clean-up
// ticks ("inactive" while they do not count down).
#ifndef QX_DMAPI_DMFSDUMPSESSIONS_H
#define QX_DMAPI_DMFSDUMPSESSIONS_H

// Installs the printer into the file system layer's dump.
void dmRegisterFsDumpSessions();

#endif

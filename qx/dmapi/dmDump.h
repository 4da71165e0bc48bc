// The "dmapi" section of the dump command: whether DMAPI is on at this
// node, its version string, the node's sessions, the session manager
// and the event boxes.
#ifndef QX_DMAPI_DMDUMP_H
#define QX_DMAPI_DMDUMP_H

// The text a node gives as its DMAPI version.
extern const char *const DmapiVersionString;

void DmapiDump(unsigned flags);

// Makes DmapiDump the dump command's "dmapi" section.
void dmRegisterDump();

#endif

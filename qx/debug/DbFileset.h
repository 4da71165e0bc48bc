// The debugger's fileset records: shown and patched through the fileset
// layer's own support tools, printing on the command's terminal.
#ifndef QX_DEBUG_DBFILESET_H
#define QX_DEBUG_DBFILESET_H

class StripeGroup;

void dbDumpFileset(int fd, StripeGroup *sgP, int filesetId, int snapId);
// 'patch fileset id field value'.
void dbPatchFileset(int fd, StripeGroup *sgP, const char *idWord, const char *field, const char *value);

#endif

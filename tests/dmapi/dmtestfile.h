/* dmtest's commands on one file (dmtestfile.c). */
#ifndef TESTS_DMAPI_DMTESTFILE_H
#define TESTS_DMAPI_DMTESTFILE_H

/* The words after "file": 0 when done, 2 for a usage error. */
int dmtestFile(int argc, char **argv);
/* The words after "mountrec": SID FSID LEN. */
int dmtestMountRecord(int argc, char **argv);
/* The words after "rod": SID FSID NAME ENABLE [file|real]. */
int dmtestReturnOnDestroy(int argc, char **argv);
/* A file system id as the DMAPI dump prints it, or a number (dmtest.c). */
#include <stdint.h>
uint64_t parseFsid(const char *text);

#endif

// The file attribute tools: qxchattr changes replication, storage pool and
// the direct-I/O attribute of files, qxrestripefile restripes files, both
// through the file-control calls of the user library.  The exit status is
// the number of file operations that failed, at most 255 (an exit status
// keeps 8 bits: 256 failures must not read as success); a command-line
// error: 1 after the usage; qxrestripefile's unreadable names file: 22.
#ifndef QX_UTIL_ATTRTOOLS_H
#define QX_UTIL_ATTRTOOLS_H

int chattrTool(int argc, char **argv);
// The exit status of a count of failures.
int failureStatus(int failures);
int restripeFileTool(int argc, char **argv);

#endif

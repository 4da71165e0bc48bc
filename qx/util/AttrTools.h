// The file attribute tools: qxchattr changes replication, storage pool and
// the direct-I/O attribute of files, qxrestripefile restripes files, both
// through the file-control calls of the user library.  The exit status is
// the number of file operations that failed (a command-line error: 1 after
// the usage; qxrestripefile's unreadable names file: 22).
#ifndef QX_UTIL_ATTRTOOLS_H
#define QX_UTIL_ATTRTOOLS_H

int chattrTool(int argc, char **argv);
int restripeFileTool(int argc, char **argv);

#endif

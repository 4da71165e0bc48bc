// Facts that live only in the cluster configuration repository, asked of
// the administration program "bxcommon" of the installation directory, one
// query per call: a file system's mount options and disks (with
// "/etc/fstab" as the fall-back when the program says the operation is not
// available), its mount point, the contact nodes of a remote cluster and
// the file systems with quotas.  The program's error output is collected
// and shown on the connection value given.
//
// Command lines are built from fixed paths and operation names; a device
// or cluster name from a caller is passed only when it is a plain name
// (letters, digits and "._-/:@+"), and a line over 255 characters is
// refused with 22.
#ifndef QX_CFGMGR_REPOSITORYQUERIES_H
#define QX_CFGMGR_REPOSITORYQUERIES_H

#include "qx/classes/basic/Errno.h"

// The file system's option string (optLen bytes at most) and, when
// mountPoint is given, its mount point.  19 for a file system that does
// not exist, also when the answer has no "disks=" item; 66 for a remote
// one; with status 38 the options come from "/etc/fstab".
[[nodiscard]] Errno getEFOptions(const char *device, int optLen, char *options, int sock,
                                 unsigned skipMountPointCheck, char *mountPoint);
// The same from "/etc/fstab": the first entry of type "kova" for the device
// (with or without "/dev/"), its options after the first ':'.
[[nodiscard]] Errno getEFOptionsFromFile(const char *device, int optLen, char *options, int sock,
                                         char *mountPoint);
// The value of the "disks=" item (at most 1024 bytes).
[[nodiscard]] Errno getEFDiskList(const char *device, char *disks, int sock);
[[nodiscard]] Errno getEFMountPoint(const char *device, int sock, char *mountPoint);
// A remote cluster's access to a file system: the first line (at most
// lineLen - 1 bytes, its newline removed) that "bxcommon checkAuth
// CLUSTER DEVICE norefresh" prints; 0, or its exit status as an error (1
// when it cannot be started or a name is not plain).
[[nodiscard]] Errno getClusterAuth(const char *cluster, const char *device, char *line, int lineLen, int sock);
// The contact node names (one allocation, each with its NUL, ended by an
// empty text; free()), the TCP port (1191 by default) and the refresh
// method (0).  *list is left alone on failure.
void getContactList(const char *cluster, char **list, int *tcpPort, int *refreshMethod);
// Up to maxNames names (new texts, free()) of the file systems with quotas.
void getQuotaEnabledFS(int *count, char **names, int maxNames);
// The mount point of a line: up to its last ':' without the blanks before
// it; empty unless the line begins with '/'.
void parseMountpoint(const char *line, char *mountPoint);

// Room for a mount point and for an option string.
const int REPO_PATH_LEN = 1024;
const int REPO_LINE_LEN = 2048;

// "/etc/fstab"; tests point it elsewhere.
extern const char *repoFstabPath;

#endif

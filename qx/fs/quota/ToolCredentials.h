// The credentials of the tool process that sent a command, for a command
// whose answer depends on who asks (`qxlsquota` lists only the caller's
// own ids).  The tool names its process and its listening socket in the
// request; both are proven on this node: the process must hold the
// socket, which must listen at the address the tool gave.  The ids are
// then the process's own, read from the host, never the request's.
#ifndef QX_FS_QUOTA_TOOLCREDENTIALS_H
#define QX_FS_QUOTA_TOOLCREDENTIALS_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "qx/classes/basic/Errno.h"

struct ToolCredentials
{
  uid_t uid = 0;                // real user id
  gid_t gid = 0;                // real group id
  std::vector<gid_t> groups;    // supplementary groups
  // Whether the group is the process's real one or one of its others.
  bool hasGroup(gid_t g) const;
};

// 0 with the tool's credentials, or 1 when the process cannot be shown to
// be the tool: not on this node, gone, or not holding a socket listening
// at toolAddr.  `procRoot` is the host's process file system ("/proc";
// tests give a tree of their own).
[[nodiscard]] Errno toolCredentialsOf(int toolPid, const sockaddr_in &toolAddr, ToolCredentials *credP,
                                      const std::string &procRoot = "/proc");

// The listening socket's inode in the text of a TCP socket table (the
// host's "net/tcp" form) for the address and port in network order (an
// address of 0 matches any); 0 when none listens there.
uint64_t listeningSocketInode(const std::string &table, uint32_t addr, uint16_t port);
// The ids of a process status text (the host's "status" form): false
// when its Uid, Gid or Groups line is missing or malformed.
bool parseProcessIds(const std::string &status, ToolCredentials *credP);

#endif

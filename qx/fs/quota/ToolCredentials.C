// The tool process's credentials, proven through the host's process file
// system (see ToolCredentials.h).
#include "qx/fs/quota/ToolCredentials.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

const Errno E_NOT_THE_TOOL = 1;
const char *const ListenState = "0A";

std::string readText(const std::string &path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the process's descriptor table holds the socket of `inode`.
bool holdsSocket(const std::string &procDir, uint64_t inode)
{
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  const std::string fdDir = procDir + "/fd";
  DIR *d = opendir(fdDir.c_str());
  if (d == nullptr)
    return false;
  bool found = false;
  for (struct dirent *e = readdir(d); e != nullptr && !found; e = readdir(d))
  {
    if (e->d_name[0] == '.')
      continue;
    char link[64];
    const std::string path = fdDir + "/" + e->d_name;
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0)
    {
      link[n] = '\0';
      found = want == link;
    }
  }
  closedir(d);
  return found;
}

bool parseIdLine(const std::string &status, const char *key, std::vector<unsigned long> *outP, bool needOne)
{
  const std::string k = std::string("\n") + key;
  const std::string text = "\n" + status;
  const size_t at = text.find(k);
  if (at == std::string::npos)
    return false;
  const size_t end = text.find('\n', at + 1);
  std::istringstream line(text.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size()));
  std::string w;
  while (line >> w)
  {
    char *stop = nullptr;
    const unsigned long v = strtoul(w.c_str(), &stop, 10);
    if (stop == w.c_str() || *stop != '\0' || v > 0xFFFFFFFFul)
      return false;
    outP->push_back(v);
  }
  return !needOne || !outP->empty();
}

}  // namespace

bool ToolCredentials::hasGroup(gid_t g) const
{
  if (g == gid)
    return true;
  for (gid_t x : groups)
    if (x == g)
      return true;
  return false;
}

uint64_t listeningSocketInode(const std::string &table, uint32_t addr, uint16_t port)
{
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  char want[16];
  (void)snprintf(want, sizeof want, "%04X", static_cast<unsigned>(ntohs(port)));
  while (std::getline(in, line))
  {
    // sl local rem st queues timer retransmits uid timeout inode
    std::istringstream f(line);
    std::string sl, local, rem, st, queues, timer, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode))
      continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || st != ListenState || local.substr(colon + 1) != want)
      continue;
    // The address as the table shows it: the word in memory order.
    const unsigned long a = strtoul(local.substr(0, colon).c_str(), nullptr, 16);
    if (addr != 0 && a != 0 && a != addr)
      continue;
    return strtoull(inode.c_str(), nullptr, 10);
  }
  return 0;
}

bool parseProcessIds(const std::string &status, ToolCredentials *credP)
{
  std::vector<unsigned long> uids, gids, groups;
  if (!parseIdLine(status, "Uid:", &uids, true) || !parseIdLine(status, "Gid:", &gids, true) ||
      !parseIdLine(status, "Groups:", &groups, false))
    return false;
  credP->uid = static_cast<uid_t>(uids[0]);
  credP->gid = static_cast<gid_t>(gids[0]);
  credP->groups.assign(groups.begin(), groups.end());
  return true;
}

Errno toolCredentialsOf(int toolPid, const sockaddr_in &toolAddr, ToolCredentials *credP,
                        const std::string &procRoot)
{
  if (toolPid <= 0 || toolAddr.sin_port == 0)
    return E_NOT_THE_TOOL;
  const uint64_t inode =
      listeningSocketInode(readText(procRoot + "/net/tcp"), toolAddr.sin_addr.s_addr, toolAddr.sin_port);
  const std::string procDir = procRoot + "/" + std::to_string(toolPid);
  if (inode == 0 || !holdsSocket(procDir, inode))
    return E_NOT_THE_TOOL;
  ToolCredentials c;
  if (!parseProcessIds(readText(procDir + "/status"), &c))
    return E_NOT_THE_TOOL;
  // The process could have ended and its number been taken between the
  // two reads: it must still hold the socket.
  if (!holdsSocket(procDir, inode))
    return E_NOT_THE_TOOL;
  *credP = c;
  return E_OK;
}

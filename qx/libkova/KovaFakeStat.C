// `kova_stat` over the fake's file system (KovaFake.h), for the unit tests
// of programs that stat their root through it: a path in the described
// file system is resolved by its entries' names.  Its own object, as the
// real call lives outside the library.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "qx/cfgmgr/kovaStat.h"
#include "qx/libkova/KovaFake.h"

int kova_stat(const char *path, struct stat *stP)
{
  using kovafake::fileSystem;
  const std::string root = fileSystem().mountPath;
  if (path == nullptr || stP == nullptr || strncmp(path, root.c_str(), root.size()) != 0 ||
      (path[root.size()] != '\0' && path[root.size()] != '/'))
  {
    errno = EINVAL;
    return -1;
  }
  uint32_t ino = 3;
  std::string rest = path + root.size();
  // A snapshot's root has a number of its own; below it the snapshot
  // shows the described inodes.
  for (const auto &[name, id] : fileSystem().snapshots)
  {
    const std::string snap = "/" + fileSystem().snapDirName + "/" + name;
    if (rest.compare(0, snap.size(), snap) != 0 || (rest.size() > snap.size() && rest[snap.size()] != '/'))
      continue;
    rest = rest.substr(snap.size());
    if (rest.find_first_not_of('/') == std::string::npos)
    {
      memset(stP, 0, sizeof *stP);
      stP->st_ino = 0xFFFF0000u + (id & 0xFFFFu);
      stP->st_mode = fileSystem().inodes[3].attr.ia_mode;
      return 0;
    }
    break;
  }
  while (!rest.empty())
  {
    const size_t from = rest.find_first_not_of('/');
    if (from == std::string::npos)
      break;
    const size_t to = rest.find('/', from);
    const std::string name = rest.substr(from, to == std::string::npos ? std::string::npos : to - from);
    rest = to == std::string::npos ? std::string() : rest.substr(to);
    auto dir = fileSystem().inodes.find(ino);
    bool found = false;
    for (const kovafake::Entry &e : dir != fileSystem().inodes.end() ? dir->second.entries
                                                                     : std::vector<kovafake::Entry>())
      if (e.name == name)
      {
        ino = e.ino;
        found = true;
        break;
      }
    if (!found)
    {
      errno = ENOENT;
      return -1;
    }
  }
  auto it = fileSystem().inodes.find(ino);
  if (it == fileSystem().inodes.end() || it->second.attr.ia_mode == 0)
  {
    errno = ENOENT;
    return -1;
  }
  memset(stP, 0, sizeof *stP);
  stP->st_ino = ino;
  stP->st_mode = it->second.attr.ia_mode;
  stP->st_size = static_cast<off_t>(it->second.attr.ia_size);
  return 0;
}

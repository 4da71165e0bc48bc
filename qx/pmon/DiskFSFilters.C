#include "qx/pmon/DiskFSFilters.h"

#include <string.h>

#include <vector>

Errno Disk_FS_Filters::populate(const char *text)
{
  *this = Disk_FS_Filters();
  if (text == nullptr)
    return E_OK;
  std::vector<std::string> words;
  for (const char *p = text;;)
  {
    p += strspn(p, " \t\n");
    if (*p == '\0')
      break;
    size_t n = strcspn(p, " \t\n");
    words.emplace_back(p, n);
    p += n;
  }
  if (words.size() > 6)
    return 216;
  for (size_t i = 0; i < words.size(); i += 2)
  {
    if (i + 1 >= words.size())
      return 216;
    const std::string &key = words[i];
    const std::string &value = words[i + 1];
    if (key == "cl")
      cluster = value, hasCluster = true;
    else if (key == "fs")
      fs = value, hasFs = true;
    else if (key == "d")
      disk = value, hasDisk = true;
    else
      return 216;
  }
  return E_OK;
}

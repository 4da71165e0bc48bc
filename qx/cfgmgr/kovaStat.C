// `kova_stat` (see kovaStat.h).
#include "qx/cfgmgr/kovaStat.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysmacros.h>

namespace {

// The file system type of a Kova mount in the mount table.
const char KovaMountType[] = "fuse.brix";

// Whether the device of a file lies in a mount of that type.
bool inKovaMount(dev_t dev)
{
  FILE *f = fopen("/proc/self/mountinfo", "r");
  if (f == nullptr)
    return false;
  char line[4096];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr)
    found = kovaMountLineMatches(line, static_cast<unsigned long long>(dev));
  fclose(f);
  return found;
}

}  // namespace

bool kovaMountLineMatches(const char *line, unsigned long long dev)
{
  // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE ...
  unsigned id = 0, parent = 0, major = 0, minor = 0;
  if (sscanf(line, "%u %u %u:%u", &id, &parent, &major, &minor) != 4)
    return false;
  if (makedev(major, minor) != static_cast<dev_t>(dev))
    return false;
  const char *sep = strstr(line, " - ");
  if (sep == nullptr)
    return false;
  const char *type = sep + 3;
  const size_t n = strlen(KovaMountType);
  return strncmp(type, KovaMountType, n) == 0 && (type[n] == ' ' || type[n] == '\n' || type[n] == '\0');
}

int kova_stat(const char *path, struct stat *stP)
{
  if (path == nullptr || stP == nullptr)
  {
    errno = EINVAL;
    return -1;
  }
  if (stat(path, stP) != 0)
    return -1;
  if (!inKovaMount(stP->st_dev))
  {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

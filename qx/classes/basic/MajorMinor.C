#include "qx/classes/basic/MajorMinor.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

const char *MajorMinor::devDir = "/dev";

namespace {

[[nodiscard]] Errno copyName(char *buf, int size, const char *name)
{
  int len = static_cast<int>(strlen(name));
  if (len < size)
  {
    memcpy(buf, name, len + 1);
    return E_OK;
  }
  if (size <= 5)
    return E_NOMEM;
  int half = (size - 4) / 2;
  memcpy(buf, name, half);
  memcpy(buf + half, "...", 3);
  memcpy(buf + half + 3, name + len - half, half);
  buf[2 * half + 3] = '\0';
  return E_OK;
}

}  // namespace

Errno MajorMinor::toName(char *buf, int size, unsigned long long device)
{
  DIR *d = opendir(devDir);
  if (d == nullptr)
    return E_NOENT;
  Errno err = E_NOENT;
  bool any = false;
  while (struct dirent *e = readdir(d))
  {
    any = true;
    char path[512];
    snprintf(path, sizeof(path), "%s/%s", devDir, e->d_name);
    struct stat st;
    if (stat(path, &st) != 0)
    {
      err = E_IO;
      break;
    }
    if (S_ISBLK(st.st_mode) && static_cast<unsigned long long>(st.st_rdev) == device)
    {
      err = copyName(buf, size, e->d_name);
      break;
    }
  }
  closedir(d);
  return any ? err : E_NOENT;
}

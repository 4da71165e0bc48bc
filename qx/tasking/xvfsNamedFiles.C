// The files a namespace request names, for the run of its handler
// (xvfsNamedFiles.h).
#include "qx/tasking/xvfsNamedFiles.h"

#include "qx/tasking/xvfsFrame.h"

namespace {

struct NamedNow
{
  const void *sgP = nullptr;
  int n = 0;
  XvfsNamedFiles::Named files[XvfsNamedFiles::MaxFiles] = {};
};

thread_local NamedNow namedNow;

}  // namespace

XvfsNamedFiles::XvfsNamedFiles(const void *sgP, const Named *filesP, int nFiles)
{
  NamedNow &now = namedNow;
  now.sgP = sgP;
  now.n = 0;
  for (int i = 0; i < nFiles && now.n < MaxFiles; i++)
    if (filesP[i].inodeNum != 0)
      now.files[now.n++] = filesP[i];
}

XvfsNamedFiles::~XvfsNamedFiles()
{
  namedNow = NamedNow();
}

bool XvfsNamedFiles::names(const void *sgP, int32_t inodeNum, int32_t snapId)
{
  const NamedNow &now = namedNow;
  if (now.sgP == nullptr || now.sgP != sgP)
    return false;
  bool found = false;
  for (int i = 0; i < now.n; i++)
    if (now.files[i].inodeNum == inodeNum && now.files[i].snapId == snapId)
      found = true;
  // After an early reply the kernel has taken the answer already.
  return found && !xvfsReplySent();
}

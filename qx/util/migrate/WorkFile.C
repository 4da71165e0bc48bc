// Work files (WorkFile.h).
#include "qx/util/migrate/WorkFile.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qx/util/migrate/MigMessages.h"
#include "qx/util/migrate/MigRuntime.h"

WorkFile::WorkFile(const char *path, const char *mode, bool owned, bool fatal)
  : filePath(path != nullptr ? path : ""), ownedFlag(owned), fatalFlag(fatal)
{
  // Registered before the file exists, so that no end of the process
  // leaves an owned file behind.
  if (owned)
    Laundry::instance().add(this);
  if (mode == nullptr)
    return;
  fileP = fopen64(filePath.c_str(), mode);
  if (fileP == nullptr)
    openFailed();
}

WorkFile::WorkFile(int fd, const char *label, const char *mode, bool fatal)
  : filePath(label != nullptr ? label : ""), ownedFlag(false), fatalFlag(fatal)
{
  // The stream gets its own descriptor, so that the reading and the
  // writing stream of one socket close independently.
  const int own = dup(fd);
  fileP = own >= 0 ? fdopen(own, mode) : nullptr;
  if (fileP == nullptr)
  {
    const int err = errno;
    if (own >= 0)
      close(own);
    errno = err;
    openFailed();
  }
}

void WorkFile::openFailed()
{
  savedError = errno;
  fprintf(stderr, migMsg(181, "Error opening work file %s: %s\n"), filePath.c_str(), strerror(savedError));
  (void)handle_error(savedError);
}

WorkFile::~WorkFile()
{
  closeFile();
  removeIfOwned();
}

const char *WorkFile::errorText() const
{
  return strerror(savedError);
}

const char *WorkFile::setError(int code)
{
  savedError = code;
  return strerror(code);
}

void WorkFile::removeIfOwned()
{
  if (ownedFlag && !migOptions().keepWorkFiles)
    (void)::unlink(filePath.c_str());
  ownedFlag = false;
}

void WorkFile::closeFile()
{
  if (fileP != nullptr)
    fclose(fileP);
  fileP = nullptr;
}

int WorkFile::handle_error(int code)
{
  savedError = code;
  if (fatalFlag)
  {
    if (migOptions().trace)
      fprintf(stderr, "Exiting via WorkFile::handle_error(%d)\n", code);
    exit(code);
  }
  return code;
}

// A work file of qxmigrate: a stream on a path (or on a socket's
// descriptor), an owned flag (this object removes the file) and a fatal
// flag (an error ends the process with its code).  Owned files are removed
// when the object is destroyed or, through the clean-up list, at every
// process exit; -d 0x20 keeps them.
#ifndef QX_UTIL_MIGRATE_WORKFILE_H
#define QX_UTIL_MIGRATE_WORKFILE_H

#include <stdio.h>

#include <string>

#include "qx/util/migrate/Laundry.h"

class WorkFile : public virtual Cleanable
{
 public:
  // Opens the path with mode (null: only names it).  A failure prints
  // message 181 and, when fatal, ends the process with the errno.
  WorkFile(const char *path, const char *mode, bool owned, bool fatal);
  // A stream on an open descriptor (a socket), named by label.
  WorkFile(int fd, const char *label, const char *mode, bool fatal);
  ~WorkFile() override;
  WorkFile(const WorkFile &) = delete;
  WorkFile &operator=(const WorkFile &) = delete;

  const char *type() const override { return "WorkFile"; }
  void cleanup() override { removeIfOwned(); }

  int errorCode() const { return savedError; }
  const char *errorText() const;
  const char *setError(int code);
  void removeIfOwned();
  void closeFile();
  // Saves the code; a fatal file ends the process with it.
  int handle_error(int code);

  const char *path() const { return filePath.c_str(); }
  FILE *stream() const { return fileP; }
  bool isOpen() const { return fileP != nullptr; }
  bool owned() const { return ownedFlag; }

 protected:
  void openFailed();

  std::string filePath;
  FILE *fileP = nullptr;
  bool ownedFlag;
  bool fatalFlag;
  int savedError = 0;
};

#endif

// The error output of a child that the daemon runs for a command tool:
// collected in a temporary file while the child runs, then shown on the
// daemon's console and sent to the command tool.
#ifndef QX_TASKING_PIPEERRORFILE_H
#define QX_TASKING_PIPEERRORFILE_H

#include <limits.h>

class PipeErrorFile
{
 public:
  PipeErrorFile();
  PipeErrorFile(const PipeErrorFile &) = delete;
  PipeErrorFile &operator=(const PipeErrorFile &) = delete;

  // Creates the temporary file and keeps it open; its path, or null (with a
  // message naming commandName) when it cannot be created.
  char *createFile(char *commandName);
  // Shows what the file holds, line by line, on standard error and to the
  // command client commandContext; then closes and removes the file.
  void showErrors(int commandContext);

  // The template of the temporary files: "/var/brix/tmp/bxcommon.XXXXXX".
  // Tests point it elsewhere.
  static const char *tempTemplate;

  char fileName[PATH_MAX];
  int fd;  // -1 when no file is open
};

#endif

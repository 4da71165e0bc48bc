#include "qx/tasking/PipeErrorFile.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qx/classes/basic/Console.h"
#include "qx/tasking/TerminalPrint.h"

const char *PipeErrorFile::tempTemplate = "/var/brix/tmp/bxcommon.XXXXXX";

PipeErrorFile::PipeErrorFile() : fd(-1)
{
  fileName[0] = '\0';
}

char *PipeErrorFile::createFile(char *commandName)
{
  int err = ENAMETOOLONG;
  if (strlen(tempTemplate) < sizeof(fileName))
  {
    strcpy(fileName, tempTemplate);
    fd = mkstemp(fileName);
    if (fd >= 0)
      return fileName;
    err = errno;
  }
  fileName[0] = '\0';
  const char *text = strerror(err);
  if (text != nullptr)
    consprintf(stderr, "%s was unable to create temporary file: %s\n", commandName, text);
  else
    consprintf(stderr, "%s was unable to create temporary file: err=%d\n", commandName, err);
  return nullptr;
}

void PipeErrorFile::showErrors(int commandContext)
{
  if (fd < 0)
    return;
  // The child wrote through a descriptor of its own: this one still reads
  // from the start.
  FILE *fileP = fdopen(fd, "r");
  if (fileP != nullptr)
  {
    char line[1024];
    while (fgets(line, sizeof(line), fileP) != nullptr)
    {
      fprintf(stderr, "%s", line);
      (void)terminalPrintf(TERMINAL_STDERR, commandContext, -1, -1, "%s", line);
    }
    fclose(fileP);
  }
  else
    close(fd);
  unlink(fileName);
  fd = -1;
}

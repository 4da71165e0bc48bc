// The debug command's "fileset" word: the fileset records of a file
// system mounted here, all of them printed or one fileset found by id and
// shown (DebugTestCommand.h).
#include <stdio.h>
#include <string.h>

#include "qx/brixd/DebugCommand.h"
#include "qx/brixd/DebugTestCommand.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/FilesetLookup.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tm/Conflict.h"

namespace {

// "show [SNAP]": every record of the fileset file printed.
void showFilesets(StripeGroup *sgP, int snapId)
{
  const Errno err = filesetScan(sgP, scanPrint, snapId, 0, lm_nl, nullptr, nullptr);
  if (err != E_OK)
    dprintf("FilesetMetadata::scan err %d snapId %d\n", err, snapId);
}

// "findfileset ID [SNAP]": one fileset found, shown and given back.
void findFileset(StripeGroup *sgP, int id, int snapId)
{
  Fileset *fsP = nullptr;
  const Errno err = findFilesetById(sgP, id, snapId, lm_ro, &fsP);
  dprintf("findFilesetById: err %d filesetId %d snapId %d filesetP 0x%lX\n", err, id, snapId,
          reinterpret_cast<unsigned long>(fsP));
  if (err != E_OK || fsP == nullptr)
    return;
  fsP->displayFileset();
  // A record whose creation never ended is not kept in the cache.
  if (fsP->status == fsStatusBeingCreated)
    fsP->recycle();
  fsP->release(lm_ro);
}

void printUsage(int scanned)
{
  dprintf("missing or invalid parameters: %d parameters out of 4\n", scanned);
  dprintf("  Usage: test fileset sgName command [filesetId] [snapId]\n");
  dprintf("          ... show [snapId]\n");
  dprintf("          ... findfileset filesetId [snapId]\n");
}

}  // namespace

// "fileset FS COMMAND [ID] [SNAP]": handled once the file system is
// found; an unknown command prints only the found line.
int debugFilesetCommand(const char *, const char *after)
{
  char name[129] = "", command[129] = "";
  int id = -1, snapId = -1;
  const int scanned = sscanf(after, " %128s %128s %d %d", name, command, &id, &snapId);
  if (scanned < 2)
  {
    printUsage(scanned < 0 ? 0 : scanned);
    return debugCmdNotHandled;
  }
  StripeGroup *sgP = debugUseByName(name, 0);
  if (sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found.\n", name);
    return debugCmdNotHandled;
  }
  dprintf("sg %s found, sgP 0x%lX\n", name, reinterpret_cast<unsigned long>(sgP));
  if (FilesetMetadata::of(sgP) == nullptr)
    dprintf("Filesystem %s is not open or filesets not enabled, can't examine filesets.\n", name);
  else if (strcmp(command, "show") == 0)
    // "show" reads its snapshot id where "findfileset" reads the fileset's.
    showFilesets(sgP, scanned >= 3 ? id : 0);
  else if (strcmp(command, "findfileset") == 0)
  {
    if (scanned < 3)
      printUsage(scanned);
    else
      findFileset(sgP, id, scanned >= 4 ? snapId : 0);
  }
  sgP->EndUse();
  return 0;
}

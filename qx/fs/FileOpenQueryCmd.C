// The debug command "fopenquery FS INODE [open|mmap]": whether other nodes
// have a file open or mapped, asked as the data-management close and the
// kernel's is-file-mapped request ask it, with the file locked ro.
#include <stdio.h>
#include <string.h>

#include "qx/fs/FileMapped.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/OpenFile.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tm/Conflict.h"

namespace {

// The file's inode lock: the lookup's result, what it gave and the open
// file.  No mounted file system is 19, as the lookup of a name gives.
Errno lockForQuery(StripeGroup *sgP, int32_t ino, OpenFile **ofPP, int *gotP)
{
  if (sgP->fsP.get() == nullptr)
    return 19;
  return LockFile(ofPP, sgP, FileUID::anyGeneration(ino), 0, lm_ro, gotP, nullptr, LO_CREAT);
}

}  // namespace

int fileOpenQueryCommand(const char *rest)
{
  char name[256] = "", kind[16] = "open";
  int ino = 0;
  if (sscanf(rest, " %255s %d %15s", name, &ino, kind) < 2)
  {
    dprintf("usage: fopenquery sgName inodeNum [open|mmap]\n");
    return E_INVAL;
  }
  const bool mmap = strcmp(kind, "mmap") == 0;
  if (!mmap && strcmp(kind, "open") != 0)
  {
    dprintf("invalid query type '%s' (must be 'open' or 'mmap').\n", kind);
    return E_INVAL;
  }
  StripeGroup *sgP = nullptr;
  if (StripeGroupCfg::useStripeGroupByName(&sgP, name, 0, nullptr, -1) != E_OK || sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found.\n", name);
    return E_INVAL;
  }
  OpenFile *ofP = nullptr;
  int got = lm_nl;
  Errno err = ino > 0 ? lockForQuery(sgP, ino, &ofP, &got) : E_INVAL;
  dprintf("LockFile returned lock rc %d ofP 0x%lX lm %d\n", err, reinterpret_cast<unsigned long>(ofP), got);
  if (err == E_OK)
  {
    uint32_t answer = 1;
    const Errno qerr = mmap ? PVXIsFileMapped(ofP, &answer) : PVXdmQueryFileOpen(ofP, &answer);
    dprintf("Query '%s' for inode %d returned rc %d answer %d\n", kind, ino, qerr, static_cast<int>(answer));
  }
  if (ofP != nullptr && got != lm_nl)
  {
    dprintf("Unlocking file @0x%lX\n", reinterpret_cast<unsigned long>(ofP));
    ofP->inodeLk.unlock_pelix(ofP, got);
  }
  sgP->EndUse();
  return E_OK;
}

// The patch command's descriptor forms and the allocation map layout
// changes (DbPatchDesc.h).  Every change is made under the descriptor
// mutex ("Change SG desc"), held across the write and the broadcast to
// the mounting nodes.
#include "qx/debug/DbPatchDesc.h"

#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/debug/DbNumbers.h"
#include "qx/debug/DbImapLayout.h"
#include "qx/debug/DbPatch.h"
#include "qx/fs/FileSystem.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The first format version that knows the alternate map layouts.
const int32_t AltMapFmtVersion = 700;
const int32_t NeedsRepairState = 0x1;

// The descriptor written with the change still under its mutex.
void writeDesc(int fd, StripeGroup *sgP)
{
  Errno err = writeSGDescAndBcast(sgP, 0);
  sgP->descMutex.release();
  if (err != E_OK)
    (void)cprintf(fd, 0, 0, "Error %d writing descriptor\n", err);
}

// A whole-word decimal number, for the forms whose words are read by the
// standard decimal conversion.
bool decimalWord(const char *w, int *vP)
{
  int n = 0;
  int used = 0;
  if (w == nullptr || sscanf(w, "%d%n", &n, &used) != 1)
    return false;
  *vP = n;
  return true;
}

void patchFormatWhat(int fd, StripeGroup *sgP, const char *what, int x)
{
  StripeGroupDesc &d = sgP->sgDesc;
  int32_t *fieldP = strcmp(what, "sgmgr") == 0    ? &d.curSGMgrVersion
                    : strcmp(what, "helper") == 0 ? &d.curHelperVersion
                    : strcmp(what, "mnode") == 0  ? &d.curMNodeVersion
                                                  : nullptr;
  if (fieldP == nullptr)
  {
    (void)cprintf(fd, 0, 0, "Bad 'what' parameter for patch desc format\n");
    (void)cprintf(fd, 0, 0, "valid parameters: sgmgr, helper, or mnode\n");
    return;
  }
  sgP->descMutex.acquire();
  *fieldP = x;
  writeDesc(fd, sgP);
}

void patchLayout(int fd, StripeGroup *sgP, bool imap, const char *w2)
{
  StripeGroupDesc &d = sgP->sgDesc;
  const int type = strcmp(w2, "cluster") == 0 ? 1 : 0;
  if (type == (imap ? d.imapLayout.imType : d.blockMapType))
  {
    (void)cprintf(fd, 0, 0, imap ? "No imap format change necessary\n" : "No allocation map format change necessary\n");
    return;
  }
  if (d.curFmtVersion < AltMapFmtVersion)
  {
    (void)cprintf(fd, 0, 0,
                  imap ? "File system format version %d does not support alternate inode map format.\n"
                       : "File system format version %d does not support alternate allocation map format.\n",
                  d.curFmtVersion);
    (void)cprintf(fd, 0, 0, "Run bxchfs -V to enable new format first.\n");
    return;
  }
  sgP->openCloseLock.acquireExclusive();
  if (sgP->fsP.get() != nullptr)
  {
    sgP->openCloseLock.releaseExclusive();
    (void)cprintf(fd, 0, 0, imap ? "Can't change imap format: file system in use\n"
                                 : "Can't change allocation map format: file system in use\n");
    return;
  }
  sgP->descMutex.acquire();
  bool changed = true;
  if (imap)
    changed = newInodeMapLayout(d, type);
  else
    d.blockMapType = type;
  if (!changed)
  {
    sgP->descMutex.release();
    sgP->openCloseLock.releaseExclusive();
    (void)cprintf(fd, 0, 0, "The inode map cannot take that layout on this geometry: nothing changed.\n");
    return;
  }
  d.sgState |= NeedsRepairState;
  Errno err = writeSGDescAndBcast(sgP, 0);
  sgP->descMutex.release();
  if (err != E_OK)
    (void)printErrnoMsg(fd, err, sgP);
  sgP->openCloseLock.releaseExclusive();
  (void)cprintf(fd, 0, 0, imap ? "The inode map format was changed.\n" : "The allocation map format was changed.\n");
  (void)cprintf(fd, 0, 0,
                imap ? "You must now run bxfsck and allow it to correct the inode allocation map.\n"
                     : "You must now run bxfsck and allow it to correct the block allocation map.\n");
}

// 'patch imap inode# value': checked, never changed.
void patchImapEntry(int fd, StripeGroup *sgP, const char *w2, const char *w3)
{
  if (w3 == nullptr)
  {
    (void)cprintf(fd, 0, 0, "Missing patch imap parameter\n");
    DoPatchHelp(fd);
    return;
  }
  int ino = -1;
  int value = -1;
  if (!getInt(w2, &ino) || ino < 0 || ino >= sgP->sgDesc.nInodes)
  {
    (void)cprintf(fd, 0, 0, "Inode number %d out of range [0..%d]\n", ino, sgP->sgDesc.nInodes);
    return;
  }
  if (!getInt(w3, &value) || value < 0 || value > 3)
  {
    (void)cprintf(fd, 0, 0, "Invalid patch imap value %d\n", value);
    DoPatchHelp(fd);
    return;
  }
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr)
    (void)cprintf(fd, 0, 0, "File System Desc is not allocated\n");
  else if (fsP->inodeMapP == nullptr)
    (void)cprintf(fd, 0, 0, "Inode map is not allocated\n");
  else
    (void)cprintf(fd, 0, 0, "Changing imap not supported.\n");
}

}  // namespace

void patchDesc(int fd, StripeGroup *sgP, const char *w2, const char *w3, const char *w4)
{
  StripeGroupDesc &d = sgP->sgDesc;
  int x = 0;
  if (w2 == nullptr)
  {
    (void)cprintf(fd, 0, 0, "Missing patch desc option.n\n");
    DoPatchHelp(fd);
    return;
  }
  if (sscanf(w2, "format=%d", &x) == 1)
  {
    sgP->descMutex.acquire();
    d.curFmtVersion = x;
    writeDesc(fd, sgP);
    return;
  }
  if (strcmp(w2, "format") == 0 && w3 != nullptr && decimalWord(w4, &x))
  {
    patchFormatWhat(fd, sgP, w3, x);
    return;
  }
  if (strcmp(w2, "unbalanced") == 0 || strcmp(w2, "metaunbalanced") == 0 || strcmp(w2, "userunbalanced") == 0)
  {
    sgP->descMutex.acquire();
    if (w2[0] != 'u' || w2[1] == 'n')
      d.metaFilesUnbalanced = 2;
    if (w2[0] != 'm')
      d.userFilesUnbalanced = 2;
    d.qxchfsVersion++;
    writeDesc(fd, sgP);
    return;
  }
  if (strcmp(w2, "allocsumfile") == 0 || strcmp(w2, "policyfile") == 0)
  {
    const bool sum = w2[0] == 'a';
    if (w3 == nullptr)
    {
      (void)cprintf(fd, 0, 0, sum ? "Missing patch desc allocsumfile parameter.\n"
                                  : "Missing patch desc policyfile parameter.\n");
      DoPatchHelp(fd);
      return;
    }
    if (!getInt(w3, &x))
    {
      (void)cprintf(fd, 0, 0, "Invalid inode number \"%s\".  Nothing written.\n", w3);
      return;
    }
    sgP->descMutex.acquire();
    (sum ? d.sumFileInode : d.policyInode) = x;
    d.qxchfsVersion++;
    writeDesc(fd, sgP);
    return;
  }
  (void)cprintf(fd, 0, 0, "Invalid patch desc option \"%s\".\n\n", w2);
  DoPatchHelp(fd);
}

void patchMapLayout(int fd, StripeGroup *sgP, bool imap, const char *w2, const char *w3)
{
  if (w2 == nullptr)
  {
    if (imap)
    {
      (void)cprintf(fd, 0, 0, "Missing patch imap parameter\n");
      DoPatchHelp(fd);
    }
    return;
  }
  if (strcmp(w2, "cluster") == 0 || strcmp(w2, "scatter") == 0)
    patchLayout(fd, sgP, imap, w2);
  else if (imap)
    patchImapEntry(fd, sgP, w2, w3);
}

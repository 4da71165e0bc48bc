// The debug command's extended attribute words: "getattr" shows and
// "setattr" sets or removes up to three attributes of one file, under the
// file's own lock (DebugTestCommand.h).
#include <stdio.h>
#include <string.h>

#include "qx/brixd/DebugCommand.h"
#include "qx/brixd/DebugTestCommand.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/xattr/XAttr.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tm/Conflict.h"

namespace {

const int kNotHandled = debugCmdNotHandled;

// The attributes these words reach belong to the administration's own
// application.
const int kDebugAppId = 17;
const int kMaxAttrs = 3;
const int kValueRoom = 512;

// The words of one attribute form: file system, inode and list.  The
// list is refused rather than cut when it does not fit.
struct AttrArgs
{
  char name[129] = "";
  int inode = 0;
  char list[4096] = "";
};

bool scanAttrArgs(const char *after, AttrArgs *a)
{
  int end = 0;
  if (sscanf(after, " %128s %d %4095s%n", a->name, &a->inode, a->list, &end) != 3 || a->inode < 0)
    return false;
  const char next = after[end];
  return next == '\0' || next == ' ' || next == '\t' || next == '\n';
}

// The list split at commas into at most kMaxAttrs pieces, each at least
// one byte long; 0 with a line said when it is not such a list.
int splitList(char *list, char *(&pieces)[kMaxAttrs])
{
  int n = 0;
  for (char *p = list;; n++)
  {
    char *comma = strchr(p, ',');
    if (comma != nullptr)
      *comma = '\0';
    if (*p == '\0')
    {
      dprintf("empty key in the list.\n");
      return 0;
    }
    if (n == kMaxAttrs)
    {
      dprintf("at most %d keys.\n", kMaxAttrs);
      return 0;
    }
    pieces[n] = p;
    if (comma == nullptr)
      return n + 1;
    p = comma + 1;
  }
}

// The file locked in mode and its inode made valid here; null, said,
// when that fails (nothing is then held).  *grantedP: the mode to unlock.
OpenFile *lockedFile(StripeGroup *sgP, int inode, int mode, int *grantedP)
{
  OpenFile *ofP = nullptr;
  const FileUID id = FileUID::anyGeneration(inode);
  Errno err = sgP->fsP.get() == nullptr ? 19 : LockFile(&ofP, sgP, id, 0, mode, grantedP, nullptr, LO_CREAT);
  if (err != E_OK || ofP == nullptr)
  {
    dprintf("error %d attempting to lock inode %d\n", err != E_OK ? err : E_NOENT, inode);
    return nullptr;
  }
  if (ofP->isNotCached())
    err = ofP->InitOpenFile(id, sgP);
  // A free or deleted inode is refused: no attribute goes to a file that
  // is not there.
  if (err == E_OK)
    err = ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr);
  if (err != E_OK)
  {
    dprintf("error %d attempting to initialize inode %d\n", err, inode);
    ofP->inodeLk.unlock_pelix(ofP, *grantedP);
    return nullptr;
  }
  return ofP;
}

}  // namespace

// "getattr FS INODE KEY[,KEY...]": each key's length and value.
int debugGetattrCommand(const char *, const char *after)
{
  AttrArgs a;
  if (!scanAttrArgs(after, &a))
  {
    dprintf("missing or invalid parameters.\n");
    return kNotHandled;
  }
  char *keys[kMaxAttrs] = {};
  const int n = splitList(a.list, keys);
  if (n == 0)
    return kNotHandled;
  Errno err = E_OK;
  StripeGroup *sgP = debugUseOrSayNotFound(a.name);
  if (sgP == nullptr)
    return kNotHandled;
  int granted = lm_nl;
  OpenFile *ofP = lockedFile(sgP, a.inode, lm_ro, &granted);
  if (ofP == nullptr)
  {
    sgP->EndUse();
    return kNotHandled;
  }
  char values[kMaxAttrs][kValueRoom];
  XAttrArg args[kMaxAttrs] = {};
  for (int i = 0; i < n; i++)
    args[i] = XAttrArg{keys[i], static_cast<int>(strlen(keys[i])), values[i], kValueRoom};
  err = ofP->metadata.getAttrs(kDebugAppId, n, args);
  if (err != E_OK)
    dprintf("getAttrs fails with error %d\n", err);
  else
    for (int i = 0; i < n; i++)
    {
      if (args[i].valueLen < 0)
        dprintf("  key '%s': no such attribute set\n", keys[i]);
      else
      {
        // The length is the whole value's; the copy stops at the room.
        const int shown = args[i].valueLen < kValueRoom ? args[i].valueLen : kValueRoom;
        dprintf("  key '%s': len %d, value '%.*s'\n", keys[i], args[i].valueLen, shown, values[i]);
      }
    }
  ofP->inodeLk.unlock_pelix(ofP, granted);
  sgP->EndUse();
  return 0;
}

// "setattr FS INODE KEY=VALUE[,KEY=VALUE...]": each pair set; a value of
// "~" alone removes its key.
int debugSetattrCommand(const char *, const char *after)
{
  AttrArgs a;
  if (!scanAttrArgs(after, &a))
  {
    dprintf("missing or invalid parameters.\n");
    return kNotHandled;
  }
  char *pairs[kMaxAttrs] = {};
  const int n = splitList(a.list, pairs);
  if (n == 0)
    return kNotHandled;
  XAttrArg args[kMaxAttrs] = {};
  for (int i = 0; i < n; i++)
  {
    char *eq = strchr(pairs[i], '=');
    if (eq == nullptr || eq == pairs[i])
    {
      dprintf("no key=value in '%s'.\n", pairs[i]);
      return kNotHandled;
    }
    *eq = '\0';
    char *value = eq + 1;
    const bool remove = strcmp(value, "~") == 0;
    args[i] = XAttrArg{pairs[i], static_cast<int>(eq - pairs[i]), value, remove ? -1 : static_cast<int>(strlen(value))};
  }
  StripeGroup *sgP = debugUseOrSayNotFound(a.name);
  if (sgP == nullptr)
    return kNotHandled;
  Errno err = E_OK;
  int granted = lm_nl;
  OpenFile *ofP = lockedFile(sgP, a.inode, lm_xw, &granted);
  if (ofP == nullptr)
  {
    sgP->EndUse();
    return kNotHandled;
  }
  err = ofP->metadata.setAttrs(kDebugAppId, 0, n, args);
  dprintf("setAttrs returns error %d n %d\n", err, n);
  ofP->inodeLk.unlock_pelix(ofP, granted);
  sgP->EndUse();
  return 0;
}

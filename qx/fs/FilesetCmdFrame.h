// What the six fileset commands (create 52, delete 53, link 54, unlink 55,
// list 56, change 57) share: the entry check every handler runs first, the
// usage texts, the frame of admission, opening and recovery wait around
// their operation, the name checks and the release of a fileset object a
// lookup returned.  Messages are those of catalogue set 8.  Daemon only.
#ifndef QX_FS_FILESETCMDFRAME_H
#define QX_FS_FILESETCMDFRAME_H

#include "qx/classes/basic/Errno.h"
#include "qx/cfgmgr/OptionChecks.h"

class FilesetMDObj;
class StripeGroup;

const int FilesetMsgSet = 8;
// The last format without filesets.
const int FilesetLastFormatWithout = 901;
// From this format on, the per-fileset options (unlink -a, list -s).
const int FilesetPerFilesetFormat = 1000;
const int FilesetNameMax = 255;
const int FilesetCommentMax = 255;
const int JunctionPathMax = 1023;

void usageQXCrFileset(int fd, const char *progPath);
void usageQXDelFileset(int fd, const char *progPath);
void usageQXLinkFileset(int fd, const char *progPath);
void usageQXlsFileset(int fd, const char *progPath);
void usageQXUnlinkFileset(int fd, const char *progPath);
void usageQXChFileset(int fd, const char *progPath);

// `filesetCmdChecks`: 0 to go on, else the printed refusal the handler
// returns: 216 without a file system (message 14 when no device was
// given, and the usage), 666 when it is panicked, 236 when its format
// has no filesets, 231 on a node that is not its manager (every command
// but the list).
[[nodiscard]] Errno filesetCmdChecks(int fd, StripeGroup *sgP, int argc, const char *progPath,
                                     CmdUsageRoutine usage);

// A fileset name: 1 to 255 characters without '/'.
bool goodFilesetName(const char *name);
// "NULL" for a missing text.
inline const char *orNULL(const char *s)
{
  return s != nullptr ? s : "NULL";
}

// The frame of a fileset command's operation: permission to run as the
// fileset-command program (kind 27), the file system open for
// management, the manager's recovery through status 3.  The permission
// goes with end() or the frame.
class FilesetCmdFrame
{
 public:
  FilesetCmdFrame(int fdArg, StripeGroup *sgArg) : fd(fdArg), sgP(sgArg) {}
  ~FilesetCmdFrame() { end(); }
  FilesetCmdFrame(const FilesetCmdFrame &) = delete;
  FilesetCmdFrame &operator=(const FilesetCmdFrame &) = delete;

  // 0, or the error of a step (nothing held then).
  [[nodiscard]] Errno begin();
  void end();

 private:
  int fd;
  StripeGroup *sgP;
  bool granted = false;
};

// A fileset object a lookup returned locked in mode: recycled first when
// its data are not valid, then unlocked; null does nothing.
void releaseFilesetObj(FilesetMDObj *objP, int mode);
// Changes the lock mode held on a fileset object: 0 with *heldP the new
// mode, or the lock's error with *heldP unchanged.
[[nodiscard]] Errno relockFilesetObj(FilesetMDObj *objP, int *heldP, int want);

#endif

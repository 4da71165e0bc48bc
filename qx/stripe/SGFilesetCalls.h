// What the stripe group asks of the fileset layer above it: the active
// file system's fileset metadata file, its opening once the descriptor
// names one, and the dropping of a snapshot's cached fileset objects.  The
// fileset layer sets the calls when the file system layer starts; in a
// program without it a file system has no fileset file to open and no
// fileset objects to drop.  Tests replace them.
#ifndef QX_STRIPE_SGFILESETCALLS_H
#define QX_STRIPE_SGFILESETCALLS_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;
class LLOpenFile;

struct SGFilesetCalls
{
  // The mounted file system's fileset file (null while it is not open).
  LLOpenFile *(*activeFile)(StripeGroup *sgP);
  // `FilesetMetadata::openFilesetMetadata` with the descriptor's inode.
  Errno (*openMetadata)(StripeGroup *sgP);
  // `FilesetHashTab::cleanup` (stripe group, snapshot id, 0).
  void (*cacheCleanup)(StripeGroup *sgP, int snapId);
};

extern SGFilesetCalls sgFilesetCalls;
// The fileset file the file layer keeps open for the mounted file system,
// which the default activeFile answers: set before main by that layer,
// which makes the file system objects (qx/fs/FileSystem.C); unset, no file
// system has one.
extern LLOpenFile *(*fsFilesetFileHookP)(StripeGroup *sgP);
// Puts the defaults back (resetSGServices does too).
void resetSGFilesetCalls();

#endif

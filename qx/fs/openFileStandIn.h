// STAND-INS for what the buffer cache uses of open files and open
// instances until those exist: the operations on files that recycling and
// the steal test call.  Each answers "not supported" (the
// not-implemented error) or does nothing where nothing is the right
// answer for a file that has no metadata yet.
#ifndef QX_FS_OPENFILESTANDIN_H
#define QX_FS_OPENFILESTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileSystem.h"

class OpenFile;
class OpenInstance;
class StripeGroup;
struct FileUID;

// `OpenInstance::rescheduleM`: the instance's place on the eligibility
// lists after it lost a buffer (nothing: no instance list exists yet; the
// calls are counted for the tests).
void OpenInstance_rescheduleM(OpenInstance *oiP);
extern int rescheduleCalls;
// The file's inode lock object in ro without waiting (flags 26) and its
// release: "not supported" (open files carry no lock objects yet); the
// attempts are counted for the tests.
[[nodiscard]] Errno OpenFile_tryLockInodeRo(OpenFile *ofP);
void OpenFile_unlockInodeRo(OpenFile *ofP);
extern int inodeLockTries;
// `StealOpenFile` (option, memory charge): removes a cached file to make
// room; 692 (no file could be removed) until open instances exist.
[[nodiscard]] Errno StealOpenFile(int option, int charge);

#endif

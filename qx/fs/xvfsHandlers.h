// The daemon's handlers of the module's whole-file-system requests (mount
// 14, unmount 22, sync 23, sync one 102), of close (2) and of the stat
// refresh from the metanode (42), with the
// daemon-side close `PVXClose`.  They run on the mailbox workers once
// registerXVFSHandlers has put them behind the registrations of the
// run-time library (qx/tasking/xvfsFrame.h).
#ifndef QX_FS_XVFSHANDLERS_H
#define QX_FS_XVFSHANDLERS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/TriggerPoint.h"

class OpenInstance;

// Fails the mount request with 10 when it goes off.
extern TriggerPoint MBMountFail;

// How the mount handler sleeps between its looks for the mount helper's
// command socket; tests replace it.
extern void (*xvfsMountDelayP)(HiResTime duration, int reason, const char *text);
const int WaitMBMountMsgSock = 21101;

void HandleMBMount(MailboxHeader *mbP);
void HandleMBUnmount(MailboxHeader *mbP);
void HandleMBSync(MailboxHeader *mbP);
void HandleMBSyncOne(MailboxHeader *mbP);
void HandleMBCloseFile(MailboxHeader *mbP);
void HandleMBupdateMtime(MailboxHeader *mbP);
// The inode scan's next block (8) and the return of its buffer (9).
void HandleMBGetInodeBlock(MailboxHeader *mbP);
void HandleMBFreeInodeBlock(MailboxHeader *mbP);

// Closes the instance with the close flags (0x2: it modified the file,
// 0x400 append) and deletes it; 666 when the file system is panicked here,
// the instance then kept.
[[nodiscard]] Errno PVXClose(OpenInstance *oiP, int closeFlags);

// Puts the handlers above behind their registrations.
void registerXVFSHandlers();

#endif

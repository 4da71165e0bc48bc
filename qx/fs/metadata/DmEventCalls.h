// The data-management events the daemon's file metadata raises: ATTRIBUTE
// when it sets a file's change time, DESTROY when it frees a file's inode.
// The data-management layer sits above the metadata and sets both at its
// start (dmRegisterDaemonEvents); a program without it has no sessions to
// tell, and raises none.
#ifndef QX_FS_METADATA_DMEVENTCALLS_H
#define QX_FS_METADATA_DMEVENTCALLS_H

class FileMetadata;

struct DmEventCalls
{
  // The file's change time changed.
  void (*attributeEvent)(FileMetadata *fmP);
  // The file is being destroyed: its attributes are still there.
  void (*destroyEvent)(FileMetadata *fmP);
};
extern DmEventCalls dmEventCalls;

#endif

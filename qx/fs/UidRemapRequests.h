// The daemon's handlers of the module's user-id remapping requests (122,
// 123), set with the other file system handlers.
#ifndef QX_FS_UIDREMAPREQUESTS_H
#define QX_FS_UIDREMAPREQUESTS_H

void registerUidRemapRequests();

#endif

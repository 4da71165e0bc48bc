// The file system this node knows by a local device name: one of another
// cluster mounted here with "ldev=" answers to that name only here, so a
// command naming it must find it rather than take the name for a new file
// system of this cluster (which this node would then try to manage).
#ifndef QX_STRIPE_LOCALDEVICENAME_H
#define QX_STRIPE_LOCALDEVICENAME_H

#include "qx/classes/basic/DiskUID.h"

// Whether dev (a leading "/dev/" ignored) is the local device name of a
// file system in this node's table; its id in *uidP and whether its home
// is another cluster in *otherClusterP.  Takes the table mutex.
bool findByLocalDeviceName(const char *dev, DiskUID *uidP, bool *otherClusterP);

#endif

// Fileset names for the quota commands: the id of a name and the name of
// an id, looked up in the file system's fileset records (which the
// commands open for management first).  Filesets exist from format 902.
#ifndef QX_FS_QUOTA_QUOTAFILESETNAMES_H
#define QX_FS_QUOTA_QUOTAFILESETNAMES_H

#include <stdint.h>

#include <string>

class StripeGroup;

// The id of the named fileset; -1 when the file system has none of that
// name (or no filesets, or cannot be opened: its error printed to fd).
int64_t quotaFilesetId(StripeGroup *sgP, int fd, const char *name);
// The fileset's name; empty when there is none of that id.
std::string quotaFilesetName(StripeGroup *sgP, int fd, uint32_t id);
// A file system another cluster owns (mounted here from it): the quota
// commands ask its owner's manager and never open it as this node's own,
// which would make this node appoint itself its manager.
bool ownedByOtherCluster(const StripeGroup *sgP);
// What a listing remarks of the file system: the name of the cluster that
// owns it when that is another one (empty when it has none), else empty.
std::string owningClusterRemark(const StripeGroup *sgP);

#endif

// The fileset quiesce of the unlink command: before a fileset leaves the
// name space, every node that mounts the file system holds off its
// kernel operations, takes the files of the fileset and of every fileset
// linked below it out of its open-file cache and says whether one is
// still in use; the resume lets the nodes go on (service 2 type 32,
// FsetOpsMsg.h).  Daemon only.
#ifndef QX_FS_FILESETQUIESCE_H
#define QX_FS_FILESETQUIESCE_H

#include <stdint.h>

#include <vector>

#include "qx/cfgmgr/sgmgr/FsetOpsMsg.h"
#include "qx/classes/basic/Errno.h"

class Fileset;
class StripeGroup;

// `bldChildFsetTab` with `buildIdList`: the fileset and every fileset
// linked, directly or through others, below it, one entry each (the
// fileset first).  12 without memory, else the error of a fileset lookup.
[[nodiscard]] Errno bldChildFsetTab(StripeGroup *sgP, Fileset *fsP, std::vector<FsetMsgRpc> *listP);

// On the manager: every mounting node (this one too) quiesced and its
// open files of the listed filesets scanned, removed from its cache and,
// with force, their kernel records freed; *inUseP 1 when a node found one
// still in use.  0, 12, or 46 when a node failed (all resumed then).
[[nodiscard]] Errno quiesceFilesetEverywhere(StripeGroup *sgP, bool force, const std::vector<FsetMsgRpc> &list,
                                             int *inUseP);
// 0, 12, or 46 when nodes failed (counted on the daemon's error output).
[[nodiscard]] Errno resumeFilesetEverywhere(StripeGroup *sgP, const std::vector<FsetMsgRpc> &list);

// `handleFsetOps`: one node's part; a failed resume panics the file
// system here.
[[nodiscard]] Errno handleFsetOps(StripeGroup *sgP, uint32_t flags, uint32_t count, const FsetMsgRpc *entriesP,
                                  int *inUseP);

// Makes the message reach handleFsetOps.
void installFilesetQuiesce();

#endif

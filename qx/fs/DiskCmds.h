// The disk state commands run by the command dispatcher on the file
// system manager: change disk (code 9: suspend, resume, stop, start,
// change) and restripe (code 13), with the translation of a command's
// disk-name list into descriptor slots that they and the listing share.
// Messages go to the tool's standard error, catalogue set 1.
#ifndef QX_FS_DISKCMDS_H
#define QX_FS_DISKCMDS_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class StripeGroup;

// The slots of the disks named in `names` (separated by semicolons, at
// most 2048), in order; without names, every slot in use.  A name that
// matches no disk or repeats one prints its message; then 22 and no
// array.  *indicesPP (new[]; the caller frees it) and *countP.
[[nodiscard]] Errno ParseDiskList(int fd, StripeGroup *sgP, const char *names, int **indicesPP, int *countP);

// The node choice of "-N" for a repair, through PIT_getNodes: "all" (also
// null) the cluster's nodes, "mount" those that mount the file system,
// else a list of at most 4096 names separated by commas ("-": read from
// the tool's terminal); this node is never among them.  room is at least
// PitMaxNodes.  0 with the nodes; 22 after the message for an empty or
// too long list; the resolver's error after its message for a name that
// is no node.
[[nodiscard]] Errno chooseRepairNodes(int fd, StripeGroup *sgP, const char *choice, NodeAddr *nodes, int room,
                                      int *countP);

// The program's base name for the usage texts.
const char *diskCmdProgName(const char *path);

[[nodiscard]] Errno runQXChangeDisk(int fd, StripeGroup *sgP, int argc, char **argv);
void usageQXChangeDisk(int fd, const char *progPath);
[[nodiscard]] Errno runQXRestripeFS(int fd, StripeGroup *sgP, int argc, char **argv);
// The file-id command (code 43): "Device -F DescFile", the file's lines
// "DiskName:FirstSector-LastSector" searched by PVXCheckFS.
[[nodiscard]] Errno runQXFileIDCmd(int fd, StripeGroup *sgP, int argc, char **argv, int toolPid);

// The disk commands' messages: catalogue set 7.
const int DiskCmdMsgSet = 7;
// Without a device a disk command ends with 19; a descriptor has at most
// this many pool slots.
const int DiskCmdNoDevice = 19;
const int DiskCmdMaxPools = 8;

class ParsedDiskDescEntryList;
class SGPoolIdList;

// The add-disk command (code 6): "Device {-d DiskDescs | -F DescFile}
// [-v {yes | no}]".  The new disks end InUse; a command that fails after
// the addition began removes them again before it returns.
[[nodiscard]] Errno runQXAddDisk(int fd, StripeGroup *sgP, int argc, char **argv, int toolPid);
// The addition proper (also the replace-disk command's): the listed disks
// (pools made, holds-data and holds-metadata decided) enter the descriptor
// BeingFormatted, get their descriptors and room in the allocation maps,
// and end BeingAdded with their sections laid out; the trigger points of
// the steps end it with 4.  What it leaves is completeDeleteDisks' to
// remove.  0 or the error, printed on fd.
[[nodiscard]] Errno addDisk(int fd, StripeGroup *sgP, ParsedDiskDescEntryList *listP, int verify);
// "_event_ KIND _node_ %s _fs_ %s _disk_ %s" to the events exporter's
// clients when it has any.
void exportDiskEvent(const char *kind, StripeGroup *sgP, const char *disk);
// The block allocation maps of the listed pools read again on every
// mounting node, rewritten and written: the first error, printed on fd.
[[nodiscard]] Errno InitAllocMapsForAddedDisks(int fd, StripeGroup *sgP, const SGPoolIdList *pools);

// The delete-disk command (code 7): "Device {-d DiskNames | -F File} [-c]
// [-p] [-N Nodes]".  Every run that had a device ends with "%s completed."
[[nodiscard]] Errno runQXDelDisk(int fd, StripeGroup *sgP, int argc, char **argv, int toolPid);
// The replace-disk command (code 8): "Device -d OldDisk -n NewDiskDesc
// [-v {yes | no}] [-N Nodes]"; run again after a failed migration it
// resumes the replacement.  Not yet put into the dispatcher's table: the
// state change after the migration sometimes finds the file system's
// maps unreadable (218), which panics it here.
[[nodiscard]] Errno runQXReplaceDisk(int fd, StripeGroup *sgP, int argc, char **argv);
// 22 after a message for each of the n disks that the file system's
// stanza still names in "disks=" (a leading "/dev/" and everything from
// the first colon left out); 0 when none is; the query's error.
[[nodiscard]] Errno checkEtc(int fd, StripeGroup *sgP, int n, const int *indices);

// Registers the three commands with the dispatcher and the manager's disk
// state change with the stripe groups (daemon start).
void registerDiskCommands();

#endif

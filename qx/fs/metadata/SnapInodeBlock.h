// The inode-file blocks a snapshot's inode file receives: a block of the
// newer inode file whose inodes keep their contents and sizes, with every
// disk address ditto (the newer version holds the data), copied into the
// snapshot's inode file by the file system manager.
#ifndef QX_FS_METADATA_SNAPINODEBLOCK_H
#define QX_FS_METADATA_SNAPINODEBLOCK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class Buffer;
class LLOpenFile;
class StripeGroup;

// The snapshot form of inode inodeNum's image read from a newer version:
// its slots ditto (the newer version holds the data and indirect blocks;
// a device keeps its number, the fileset metadata file's are invalid), a
// user file without links deleted, the ill-placed flag cleared; an image
// changed is marked not to be checked.
void inodeToSnapshotForm(StripeGroup *sgP, int32_t inodeNum, char *inodeP);

// Every inode of block blockNum of inodeFileP in its snapshot form.
void makeInodesDitto(StripeGroup *sgP, const LLOpenFile *inodeFileP, int64_t blockNum, char *blockP);

// On the manager: a new block of snapshot file targetP (an inode file or
// another metadata file's copy) holding bufP, recorded as its block
// blockNum; the space comes from the active inode file's allocation map
// and every mounting node learns the address.  On failure the block is
// given back and the target keeps its hole.
[[nodiscard]] Errno writeSnapTargetBlock(StripeGroup *sgP, LLOpenFile *targetP, int64_t blockNum, Buffer *bufP);

// On the manager: block blockNum of snapshot targetId's inode file gets
// its own copy of that block of newerP (the next newer inode file), its
// addresses ditto, unless it has one already.  228 without the target's
// inode file; E_HOLE (238), nothing copied, when newerP has no block of
// its own there either.
[[nodiscard]] Errno copyInodeBlockToSnapshot(StripeGroup *sgP, LLOpenFile *newerP, int64_t blockNum,
                                             int32_t targetId);

// On the manager, before a copy of block blockNum of the active inode file
// into targetP (the snapshot before emptied, a snapshot being emptied):
// where emptied holds a block of its own there and targetP none, targetP
// takes a copy of emptied's block first, its addresses ditto, so that the
// other files of the block keep reading emptied's copies.
[[nodiscard]] Errno copyPastEmptiedSnapshot(StripeGroup *sgP, int32_t emptied, LLOpenFile *targetP,
                                            int64_t blockNum);

// On the manager: the block of the active inode file holding record
// recordNum copied into the newest snapshot's inode file (the one before
// it while the newest is being emptied, after copyPastEmptiedSnapshot),
// unless that one has its block already or ends before it; every
// mounting node is told the new address.  For snapId a snapshot being
// emptied, its block goes the same way into the
// next older snapshot (a push of one of its files).  0 also without a
// snapshot and during fsck recovery; 231 on another node; E_HOLE (238)
// when the active file has no block there; 109 for another snapshot's
// file (its blocks only move).
[[nodiscard]] Errno copyInodeBlockAtManager(StripeGroup *sgP, int32_t snapId, int64_t recordNum);

// The same from any node: on the manager directly, else asked of it (and
// asked again of a new manager after it failed or moved).  Set by the
// metadata-file message service (LLMsgServiceInit); without it, 109.
extern Errno (*copyInodeBlockThroughManagerP)(StripeGroup *sgP, int32_t snapId, int32_t recordNum);

// The manager's check of where snapshot snapId's file fileInode (the
// inode file or a metadata file snapshots keep) holds record recordNum
// (LLOpenFile::checkInodeAddrAtSGMgr), on the manager directly, else
// asked of it.  Set by the metadata-file message service; without it,
// 109.
extern Errno (*checkRecordAddrThroughManagerP)(StripeGroup *sgP, int32_t snapId, int32_t fileInode,
                                               int64_t recordNum);

#endif

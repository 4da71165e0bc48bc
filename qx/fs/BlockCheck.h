// The checks of metadata blocks, one pair per block type: the read check
// that a fill of a buffer from disk runs on the bytes just read, and the
// write check that the type's writer runs before the block goes to disk
// (it seals the block through its format's own seal, so that checksums
// are computed only there, then checks it).  A block type registers its
// pair once, when its class starts (classInit); the replicated read, the
// buffer cache and the low-level files find them here by type, and a
// refused block is reported by its type's name with its disk address and
// counted by type.  A data block has no type and no check; a block read
// with a check that no type registered counts as "other".
#ifndef QX_FS_BLOCKCHECK_H
#define QX_FS_BLOCKCHECK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class DiskAddr96;

enum BlockCheckType : int32_t
{
  bcOther = 0,  // no registered type: a block read with some other check
  bcInode = 1,
  bcInodeBlock = 2,
  bcIndirectBlock = 3,
  bcAllocSegment = 4,
  bcInodeAllocSegment = 5,
  bcDirBlock = 6,
  bcFilesetHeader = 7,
  bcFilesetRecord = 8,
  bcAllocSummary = 9,
  bcQuotaRecord = 10,
  bcAclBlock = 11,
  bcXAttrBlock = 12,
  bcSymlinkBlock = 13,
  nBlockCheckTypes = 14,
};

// Where a block sits in its file, for the types whose checks depend on it
// (the blocks of the ACL data file, of the attribute file and of a
// symbolic link): the argument their checks take.
struct BlockPlace
{
  int64_t blockNum;    // the block's number in its file
  int64_t fileSize;    // the file's size in bytes
  int32_t blockBytes;  // the file's data bytes per block
  int32_t bytes;       // the bytes read from (or to be written to) the block's start
};

// 0 accepts the bytes, E_VALIDATE refuses them; never writes them.
typedef Errno (*BlockReadCheck)(const char *dataP, void *argP);
// Seals the block in place through its format's seal, then checks it: 0,
// or E_VALIDATE for a block that must not reach the disk.
typedef Errno (*BlockWriteCheck)(char *dataP, void *argP);

struct BlockCheck
{
  const char *name;  // for the log: "directory block"
  int errKind;       // the number the structure error's sense data carries
  BlockReadCheck readCheck;
  // Null: the type has nothing to seal or check before a write.  Its
  // argument is its writer's: the directory's layout for a directory
  // block, the record's length for a low-level file's record.
  BlockWriteCheck writeCheck;
};

// Once per type; a second registration of the same type replaces the
// first (a restarted class registers the same checks again).
void registerBlockCheck(BlockCheckType type, const BlockCheck &check);
// Another check that reads blocks of a registered type (a record's check
// beside the whole block's): a refusal by it is named by the type.  Its
// refusals carry error kind 0.
void registerBlockReadAlias(BlockCheckType type, BlockReadCheck readCheck);
// The registered checks of a type; null for bcOther, a type out of range
// or one not registered.
const BlockCheck *blockCheckOf(int type);
// The type's name; "other" for bcOther and types not registered.
const char *blockCheckName(int type);
// The type whose read check (or alias) is readCheck; bcOther when none.
BlockCheckType blockCheckTypeOf(BlockReadCheck readCheck);

// A check routine as the replicated read calls it (SGCheckRoutine).
typedef Errno (*BlockCheckRoutine)(char *dataP, void *argP);

// A read check as the replicated read calls it: the check, its argument
// and the type it checks for (the reader names the type even when the
// check is a caller's own), passed as the argument of blockCheckThrough.
struct BlockCheckCall
{
  BlockReadCheck check;
  void *argP;
  BlockCheckType type;
};
Errno blockCheckThrough(char *dataP, void *callP);
// The type a replicated read's check routine and argument check for.
BlockCheckType blockCheckTypeOfCall(BlockCheckRoutine routine, const void *argP);
// The number a structure error carries for that read: the type's errKind
// when its own read check refused, else 0.
int blockCheckKindOfCall(BlockCheckRoutine routine, const void *argP);

// A block of the type refused by its check at the replica address da of
// the named file system (isWrite: before its write): counted, and one
// console line with the type's name and the address.
void blockCheckRefused(int type, const char *volume, const DiskAddr96 &da, bool isWrite);
// Blocks refused since start, by type.
uint64_t blockChecksRefused(int type);

// The write check of a type on a block about to be written: 0 when the
// type has none or the block passes; else the refusal is reported (as
// blockCheckRefused with isWrite) and E_VALIDATE returned.
[[nodiscard]] Errno runBlockWriteCheck(int type, char *dataP, void *argP, const char *volume, const DiskAddr96 &da);

#endif

// Directory blocks: a view over one block (`Direct`), the entry and free
// area records inside it, the name hashes and the block's space and hash
// chains.  Built into the daemon and the module.
//
// A block of `size` alignment units (16 or 32 bytes) holds the 32-byte
// header (DirBlockHeader.h), then entries and free areas tiling the entry
// area up to the hash table, then the hash table to the end of the block.
// Every integer is big-endian.
//
// In-use entry, 32-bit form (header 8 bytes):
//    0 u32 dinodeNum  inode in bits 0-27, junction bit 28, type code 29-30
//    4 u16 gen        low 16 bits of the file's generation
//    6 u16 levelNext  bits 11-15 hash-tree level, bits 0-10 next in chain
//    8     name, NUL-terminated, 1 to 255 bytes
// 64-bit form (header 12 bytes): 0 u32 junction and type word, 4 u32 inode
// number, 8 gen, 10 levelNext, 12 name.
// An entry's length follows from its name (entryLen); its last byte, the
// end tag, holds its length in units minus one.
//
// Free area (at least 8 bytes):
//    0 u16 0x8000     the free flag (bit 7 of byte 0)
//    2 u16 prevFree   previous area; the first area's names the tail
//    4 u16 nextFree   next area, 0 at the tail
//    6 u8  0
//    7 u8  lenUnits   length in units minus one, also in the last byte
//
// Hash table: nHashTabEntries slots of 1 byte (hashTabType 0) or a
// big-endian u16 (1), each the reference of its chain's first entry.
//
// Everything read from a block is checked against the block before it is
// followed: every walk over chains and free lists is bounded by the
// block's unit count, and a reference out of place is damage (214 or a
// check code), never an out-of-bounds read.
#ifndef QX_FS_DIRECT_H
#define QX_FS_DIRECT_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"
#include "qx/fs/DirBlockHeader.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/FileUID.h"

class BufferDesc;
class DirFiller;
class StripeGroup;
class StripeGroupDesc;

typedef uint16_t DirEntryRef;

// The head of a free area.
struct DirEntryFree
{
  Be16 flags;  // DirFreeFlag
  Be16 prevFree;
  Be16 nextFree;
  uint8_t zero;
  uint8_t lenUnits;  // length in units minus one; also the area's last byte
};
static_assert(sizeof(DirEntryFree) == 8);
const int DEFreePrevOff = offsetof(DirEntryFree, prevFree);
const int DEFreeNextOff = offsetof(DirEntryFree, nextFree);
const int DEFreeZeroOff = offsetof(DirEntryFree, zero);
const int DEFreeUnitsOff = offsetof(DirEntryFree, lenUnits);
static_assert(DEFreePrevOff == 2 && DEFreeNextOff == 4 && DEFreeZeroOff == 6 && DEFreeUnitsOff == 7);

// The fixed part of an in-use entry in its two forms; the name follows.
// gen and levelNext end both forms, so they lie 4 and 2 bytes before the
// name in either.
struct DirEntryHead32
{
  Be32 dinodeNum;
  Be16 gen;
  Be16 levelNext;
};
struct DirEntryHead64
{
  Be32 flagsWord;
  Be32 inodeNum;
  Be16 gen;
  Be16 levelNext;
};
static_assert(sizeof(DirEntryHead32) == 8 && sizeof(DirEntryHead64) == 12);
static_assert(offsetof(DirEntryHead32, gen) == sizeof(DirEntryHead32) - 4 &&
              offsetof(DirEntryHead32, levelNext) == sizeof(DirEntryHead32) - 2);
static_assert(offsetof(DirEntryHead64, inodeNum) == 4 && offsetof(DirEntryHead64, gen) == sizeof(DirEntryHead64) - 4 &&
              offsetof(DirEntryHead64, levelNext) == sizeof(DirEntryHead64) - 2);

const int MAX_DIR_NAME = 255;
const int MAX_DIRBLOCK_SIZE = 32768;
// Free-area flag in the first u16.
const uint16_t DirFreeFlag = 0x8000;
// Format versions from which entries carry type codes, and above which
// filesets exist.
const int DirFmtTypeCodes = 7;
const int DirFmtFilesets = 901;
const uint32_t DirJunctionBit = 0x10000000;
const uint32_t DirInum28Mask = 0x0FFFFFFF;
// drebuild: an area of the block is damaged.
const Errno E_DIR_DAMAGED_AREA = 46;
// The fileset of an entry that leads into another fileset (a junction, or
// ".." of a fileset's root): not the directory's, and not known from the
// block, so the file's inode tells it once the file is read (an id of -1
// is never checked against the inode's).
const int32_t DirOtherFileset = -1;

// The fileset lookups of entries that lead into another fileset (a
// junction, or ".." of a fileset's root), set by the daemon's fileset
// layer when it starts.  Where they are not set (the module, which asks
// the fileset records once its search has released the directory), such
// an entry keeps DirOtherFileset.
struct DirFilesetLookups
{
  // The fileset holding the junction of a fileset; -1 when none.
  Errno (*parentOf)(void *kopP, StripeGroup *sgP, int filesetId, int snapId, int *outP, int flags);
  // The fileset whose root directory the inode is.
  Errno (*rootedAt)(void *kopP, StripeGroup *sgP, int64_t inodeNum, int snapId, int *outP, int flags);
  bool (*offlineCheckRunning)(const StripeGroup *sgP);
  // Whether the file system's fileset metadata file is open.
  bool (*metadataOpen)(StripeGroup *sgP);
};
extern const DirFilesetLookups *dirFilesetLookupsP;

// Kinds of directory errors in the error log.
enum DirError
{
  DirErrInvalidBlock = 201,
  DirErrNoDotDot = 202,
  DirErrGenMismatch = 203,
  DirErrInodeNumMismatch = 204,
};
const char *DirErrorName(DirError e);

// The fold of a name: its first 255 bytes as big-endian words, zero
// padded, added modulo 2^32.
uint32_t foldName(const char *name);
// The same fold of any n bytes.
uint32_t foldBytes(const void *bytesP, uint32_t n);
// The hash tree's hash of a fold: its low bits pick the block.
uint32_t hashExternal(uint32_t fold);

// The inode-number word(s) of an entry.
class DirInodeNum
{
 public:
  // The type code of a file mode (0 for types without one).
  static uint32_t typeCode(uint32_t mode);
  // Writes the inode word(s) at the entry start p.  Inode numbers of the
  // 32-bit form must lie below 2^28 (callers refuse others with 22).
  static void set(char *p, uint32_t inodeNum, uint32_t mode, int deType, int junction);
  static uint32_t getInum(const char *p, int deType);
  // 0x8000 regular file, 0x4000 directory, 0xA000 symbolic link, else 0.
  static uint32_t getMode(const char *p);
  static int isJunction(const char *p) { return (LoadBe32(p) & DirJunctionBit) != 0; }
};

class Direct
{
 public:
  enum AllocHow { AllocFirstFit = 0, AllocProbe = 1, AllocAtRef = 2 };
  enum InsertWhere { InsertAtHead = 0, InsertAtTail = 1, InsertNone = 2 };
  enum DsplitOption { DsplitKeepClear = 0, DsplitKeepSet = 1 };
  enum DemptyOption { DemptyIgnoreOverflow = 0, DemptyWithOverflow = 1 };

  const DirLayout *dlP = nullptr;
  StripeGroup *sgP = nullptr;
  int32_t dirInodeNum = -1;
  int32_t snapId = 0;
  int32_t filesetId = 0;
  int32_t filesetRoot = 0;
  int64_t blockNum = -1;
  int32_t mappedLen = 0;
  char *dataP = nullptr;
  DirBlockHeader *dhP = nullptr;
  // The file system's format version: the stripe group's, or
  // DirFmtTypeCodes for a view bound without one.
  int32_t fmtVersion = DirFmtTypeCodes;

  // ---- Layout of a new file system and hash helpers
  // Chooses subblocksPerDirBlock and dirAlignmentShift.
  static void dformat(StripeGroupDesc *descP);
  // The highest hash-tree level of a new directory.
  static int calcMaxHashLevel(const StripeGroupDesc *descP, int subblocks, int64_t maxBlocks);
  // The slot of a fold in a table of n slots.
  static int hashInternal(uint32_t fold, int n);
  int hashInternal(uint32_t fold) const { return hashInternal(fold, dhP->nHashTabEntries.get()); }
  // Bytes of the fixed part of an entry (8 or 12).
  int deHdrLen() const
  {
    return dlP->deType == DirEntryInodeNum64 ? static_cast<int>(sizeof(DirEntryHead64))
                                             : static_cast<int>(sizeof(DirEntryHead32));
  }
  // The length of an entry with a name of nameLen bytes.
  int entryLen(int nameLen) const;

  // ---- Binding, formatting, space and chains
  [[nodiscard]] Errno dinitContig(const DirLayout *layoutP, StripeGroup *sgP, FileUID dirUid,
                                  int64_t blockNum, char *dataP, int len, int check, int filesetRoot);
  void init(int oldSize, int newSize);
  void dextend(int newSize);
  void rehash();
  // The offset of the entry or area found, -1 for none.
  int allocEntry(int len, int *offsetP, int *restP, AllocHow how, DirEntryRef ref);
  // 0, or E_VALIDATE when the areas around it are damaged (nothing
  // changed then).
  [[nodiscard]] Errno freeEntry(int offset, int len, InsertWhere where, DirEntryRef *startP, int *lenP);
  void freeBlock(int offset1, int offset2);
  void insert(int slot, int entryOffset);
  // The entry's offset, or -1; *stopP nonzero when the walk stopped at a
  // damaged reference (that offset, or -1 for a loop or bad slot).
  int search(const char *name, int slot, int *stopP, int *predP) const;

  // ---- Checks, rebuild (results: see DirCheck.C)
  int checkHeaderMinimal() const;
  int checkHeader() const;
  int checkMinimal() const;
  // The area of the walk from the header that holds byte offset off: its
  // offset, length and kind.  E_VALIDATE when the walk meets a damaged
  // area, or leaves the entry area, before reaching off.
  [[nodiscard]] Errno areaHolding(int off, int *areaOffP, int *lenP, bool *freeP) const;
  int check() const;
  // The first area of the walk from the header that the rebuild cannot
  // take: its result (40 outside the mapping, 20 running into the hash
  // table, else the area's own check) and *offP its offset; 0 when every
  // area is sound.  The header must pass checkHeaderMinimal.
  int rebuildDamage(int *offP) const;
  // Recreates the free list, the hash table and nEntries from the areas;
  // a block with a damaged area (46) or header (214) is left unchanged.
  [[nodiscard]] Errno drebuild();
  // A block the log replay found damaged (DirDamagedMark).
  void markDamaged() { dhP->freeListHead.set(DirDamagedMark); }
  bool isMarkedDamaged() const { return dhP->freeListHead.get() == DirDamagedMark; }
  // Text dump to a command client (daemon only).
  void dump(int client, int level) const;

  // ---- Entry operations
  // Lookup.  flags bit 0: ".." of the root of a fileset that is not
  // linked is no error (else 52); bit 1 goes on to the fileset lookups.
  [[nodiscard]] Errno dsearch(const char *name, uint32_t fold, FileUID *uidP, uint32_t *modeP,
                              int64_t *ovBlockP, void *kopP, int flags);
  // The fileset of an entry found that leads into another fileset: the
  // parent's for ".." of a fileset's root (dotdot), else the fileset
  // rooted at the entry.  flags as dsearch's.
  [[nodiscard]] Errno otherFilesetOf(bool dotdot, FileUID *uidP, void *kopP, int flags) const;
  [[nodiscard]] Errno dreserve(const char *name, uint32_t fold, DirEntryRef *refP, int *elenP,
                               int *restP, int64_t *ovBlockP);
  [[nodiscard]] Errno dinsert(const char *name, uint32_t fold, FileUID uid, uint32_t mode, int junction,
                              DirEntryRef ref, int restLen);
  [[nodiscard]] Errno dquery(const char *name, uint32_t fold, FileUID *uidP, DirEntryRef *startP,
                             int *elenP, int *mergedP, int64_t *ovBlockP);
  [[nodiscard]] Errno ddelete(const char *name, uint32_t fold, DirEntryRef start, int totalLen);
  [[nodiscard]] Errno dupdate(const char *name, uint32_t fold, FileUID uid, uint32_t mode, int junction,
                              DirEntryRef ref, int areaLen);
  // Replay forms: write at the logged place; lists and counts stay stale.
  [[nodiscard]] Errno dinsert(DirEntryRef start, int restLen, int level, const char *name, FileUID uid,
                              uint32_t mode, int junction);
  [[nodiscard]] Errno ddelete(DirEntryRef start, int len);
  // Whether a replay form's logged place and sizes fit this block: 0 or 22.
  [[nodiscard]] Errno checkReplayInsert(DirEntryRef start, int restLen, const char *name, FileUID uid,
                                        uint32_t mode) const;
  [[nodiscard]] Errno checkReplayDelete(DirEntryRef start, int len) const;
  [[nodiscard]] Errno checkDotDot(FileUID parent, DirEntryRef *refP, int *lenP);
  void dsplit(DsplitOption opt);
  void doverflow(int64_t ovBlock);
  void dmkdir(int size, FileUID parent);
  int dempty(DemptyOption opt, int32_t parentInodeNum);
  int isEmpty() const { return dhP->nEntries.get() == 0; }
  [[nodiscard]] Errno getEntry(int *cursorP, FileUID *uidP, char *nameP, int *junctionP) const;
  [[nodiscard]] Errno getAllEntries(FileUID *uidsP, int maxUids, int *countP) const;
  [[nodiscard]] Errno dbempty(void *a1, void *a2, void *a3, void *a4);
  // The file system check's removal of a name from a block held in the
  // buffer bdP: a name that is not there changes nothing.  Either way the
  // buffer is marked dirty, counted once in its file's dirty buffers; the
  // error of putting it on the dirty list, else 0.  Daemon only
  // (DirRepair.C).
  [[nodiscard]] Errno deleteDirEntry(BufferDesc *bdP, const char *name);

  // ---- Listing (DirRead.C)
  // Hands the entries of this block, read as block blockNum at `level` of
  // a directory of maximum level maxLevel, to fillP: those that end after
  // unit startSlot, all for 0, and for a negative startSlot a "." naming
  // dirId first.  Read at a level deeper than the block's own, only the
  // names that hash to blockNum at that level.  *offsetP becomes the
  // offset after each entry passed.  0, DirReadFull when the filler had no
  // room, 214 for entries that leave the block's entry area.
  [[nodiscard]] int dread(FileUID dirId, int64_t blockNum, int level, int maxLevel, int startSlot,
                          DirFiller *fillP, uint64_t *offsetP) const;
  // Copies the entries of this block whose hash-tree level is at most
  // `level` to the same places in targetP, an empty block as long as the
  // directory's blocks, and gives targetP that level.  214 when an entry
  // does not fit there (a damaged block).
  [[nodiscard]] Errno dcombine(Direct *targetP, int level) const;

  // ---- Byte access, every offset checked against the mapped length
  int hashTabOffset() const { return dlP->refToOffset(dhP->hashTabRef.get()); }
  int blockBytes() const { return dlP->refToOffset(dhP->size.get()); }
  uint8_t byteAt(int off) const;
  void setByte(int off, uint8_t v);
  uint16_t u16At(int off) const;
  void setU16(int off, uint16_t v);
  bool inMapped(int off, int len) const { return off >= 0 && len >= 0 && off <= mappedLen - len; }
  bool isFreeAt(int off) const { return (byteAt(off) & 0x80) != 0; }
  int freeLen(int off) const { return (byteAt(off + DEFreeUnitsOff) + 1) << dlP->alignShift; }
  // The end tag of the area [off, off + len).
  int getEndLen(int off, int len) const { return (byteAt(off + len - 1) + 1) << dlP->alignShift; }
  // The name at an entry offset (not checked for a NUL).
  const char *nameAt(int off) const { return dataP + off + deHdrLen(); }
  // The length of an entry's name, at most the bytes mapped or 256.
  int nameLenAt(int off) const;
  int entryLenAt(int off) const { return entryLen(nameLenAt(off)); }
  // Slot content and update.
  int slotRef(int slot) const;
  void setSlot(int slot, int ref);
  // The file id an entry names, with this view's snapshot and fileset.
  FileUID entryUid(int off, int32_t snap) const;

 private:
  // The free list is walkable: every reference in place, no loop.
  bool freeListSound() const;
  bool freeRefOk(int ref) const;
  bool entryOffOk(int off) const;
  void writeFreeHead(int off, int len, int prev, int next);
  void writeEntry(int off, const char *name, int nameLen, FileUID uid, uint32_t mode, int junction, int level);
  [[nodiscard]] Errno unlinkFree(int ref);
};

// Checks of one area at an offset; 0 or the area's check result.
struct DEGeneric
{
  static int check(const Direct *dP, int offset);
  static void dump(int client, const Direct *dP, int offset);
};
struct DEFree
{
  static int check(const Direct *dP, int offset);
  static void dump(int client, const Direct *dP, int offset);
};

// Error-log entries (code 111) for damaged directory blocks; both return
// E_VALIDATE.  invalidDirBlock logs the header's first five words as they
// lie on disk, those of its first hdrLen bytes (the rest as 0).
[[nodiscard]] Errno invalidDirBlock(const char *sgNameP, FileUID dirUid, int64_t blockNum,
                                    const DirBlockHeader *hdrP, int a, int b, int hdrLen = 20);
[[nodiscard]] Errno otherDirBlockErrors(const char *sgNameP, DirError kind, int a, int b,
                                        int32_t inodeNum, int c, int d, int e);
// The name a view's stripe group goes by in error-log entries.
const char *dirSGName(const StripeGroup *sgP);

#endif

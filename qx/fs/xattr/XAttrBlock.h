// The block of the extended-attribute file that holds one inode's
// attributes (block n for inode n), and what reads and changes it in
// memory: the scan, reading one value, working out and applying one
// change, and the replay of a logged change.  Nothing here locks or does
// I/O; the block comes from the buffer cache or from the log replay.
//
// Block, big-endian: magic, version, 8 reserved bytes, then the entries
// packed one after another up to the first entry whose name-length byte
// is 0 or the end of the used bytes (at most 16384).  Entry: name length
// (1..254; 255 marks the block bad), application id, the name padded to
// even, the value length (0..1022, 16 bits), the value padded to even.
// Free bytes after the last entry are zero.
#ifndef QX_FS_XATTR_XATTRBLOCK_H
#define QX_FS_XATTR_XATTRBLOCK_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"

struct XAttrBlockHeader
{
  Be32 magic;
  Be32 version;
  Be32 reserved[2];  // zero in new blocks
};
static_assert(sizeof(XAttrBlockHeader) == 16);
static_assert(offsetof(XAttrBlockHeader, version) == 4);
static_assert(offsetof(XAttrBlockHeader, reserved) == 8);

const uint32_t XAttrBlockMagic = 0xF3BD5631;
const uint32_t XAttrBlockVersion = 1;
const int XAttrFirstEntry = static_cast<int>(sizeof(XAttrBlockHeader));
const int XAttrMaxUsedBytes = 16384;
const int XAttrMaxNameLen = 254;
const int XAttrMaxValueLen = 1022;
const int XAttrBadNameLen = 255;

// Errors of the attribute code.
const Errno E_XATTR_NO_ROOM = 7;       // no room in the block or the class
const Errno E_XATTR_NO_FILE = 109;     // the file system has no attribute file
const Errno E_XATTR_VERSION = 236;     // a block of another version

// What an access of the attribute file is for.
enum AttrOp : int
{
  AttrGet = 0,
  AttrSet = 1,
  AttrDel = 2,
  AttrClear = 3,
};
const char *AttrOpToString(int op);

// Application ids fall into three classes, each with a bound on the bytes
// its entries may take in one block.
int XAttrAppIdToClass(int appId);
extern const int XAttrAppClassSpace[3];

inline int xattrPad(int n)
{
  return (n + 1) & ~1;
}

// An entry's fixed head.  The name follows it; after the padded name the
// value's length (Be16), then the value.  The offsets below are from the
// start of the block, given the entry's offset `at`.
struct XAttrEntryHead
{
  uint8_t nameLen;
  uint8_t appId;
};
static_assert(sizeof(XAttrEntryHead) == 2 && offsetof(XAttrEntryHead, appId) == 1);
const int XAttrValueLenSize = static_cast<int>(sizeof(Be16));
inline int xattrAppIdAt(int at)
{
  return at + static_cast<int>(offsetof(XAttrEntryHead, appId));
}
inline int xattrNameAt(int at)
{
  return at + static_cast<int>(sizeof(XAttrEntryHead));
}
inline int xattrValueLenAt(int at, int nameLen)
{
  return xattrNameAt(at) + xattrPad(nameLen);
}
inline int xattrValueAt(int valueLenAt)
{
  return valueLenAt + XAttrValueLenSize;
}
inline int xattrEntrySize(int nameLen, int valueLen)
{
  return static_cast<int>(sizeof(XAttrEntryHead)) + xattrPad(nameLen) + XAttrValueLenSize + xattrPad(valueLen);
}

// The scan of a block's entries for (appId, name): *posP the offset of
// the match (-1 when none); the optional outputs the end of the entries,
// the count of appId's entries and the bytes the entries of appId's class
// take (with an end output the scan goes through every entry).  214 for a
// name length of 255, a value length above 1022 or an entry that passes
// the used bytes.
[[nodiscard]] Errno XAttrFind(const char *blockP, int usedBytes, int appId, const char *nameP, int nameLen, int *posP,
                              int *endP, int *countP, int *classBytesP);

// One value: *lenP in, the room at valueP; out, the value's length (-1
// when the name is not there).  Copies at most the room.
[[nodiscard]] Errno xattrGetOne(const char *blockP, int usedBytes, int appId, const char *nameP, int nameLen,
                                char *valueP, int *lenP);

// One change worked out on a block: the area [offset, offset + area) whose
// first data bytes are the block's new bytes and the rest zero.
struct XAttrChange
{
  enum Kind
  {
    none = 0,       // a removal of a name that is not there
    add = 1,
    replace = 2,
    removeOne = 3,
    removeAll = 4,
  };
  Kind kind = none;
  int offset = 0, area = 0, data = 0;
  int entry = -1;     // the entry changed (add: where it goes)
  int end = 0;        // the end of the entries before the change
  int countAfter = 0; // entries of the application id after it
  bool emptied = false;
};

// The entries of appId in block order: names and values copied packed
// (no padding, no terminator) while the count stays within *countP and
// both buffers have room, their lengths stored at the index of
// *returnedP; the first that does not fit stops the copying.  Out, in
// *countP, *nameBytesP and *valueBytesP the count and byte totals of all
// of appId's entries, so that a caller can ask again with enough room.
[[nodiscard]] Errno xattrListBlock(const char *blockP, int usedBytes, int appId, int *countP, int *returnedP,
                                   char *namesP, int *nameBytesP, int *nameLensP, char *valuesP, int *valueBytesP,
                                   int *valueLensP);

// Works out setting (valueLen >= 0), removing (valueLen < 0) or removing
// all (valueLen < 0 and nameLen < 0) on the block: 22 for an application
// id outside 1..255 except for a removal of all, 7 when an entry does not
// fit the block or (added) its class, a scan's 214.
[[nodiscard]] Errno xattrPlanChange(const char *blockP, int blockBytes, int appId, const char *nameP, int nameLen,
                                    int valueLen, XAttrChange *chP);
// Makes the planned change in the block.
void xattrApplyChange(char *blockP, const XAttrChange &ch, int appId, const char *nameP, int nameLen,
                      const char *valueP, int valueLen);

// A logged change put back: the data at offset, the rest of the area
// filled; 214 for an area outside the block or data longer than it.
[[nodiscard]] Errno xattrReplayChange(char *blockP, int blockBytes, int64_t offset, int64_t area,
                                      const char *dataP, int dataLen, int fill);

// 0 when the block starts with the magic and version 1, else 214.
Errno ValidateAttrBlock(const char *dataP, void *argP);

// A new, empty block: header and zeroes.
void xattrFormatBlock(char *blockP, int blockBytes);

#endif

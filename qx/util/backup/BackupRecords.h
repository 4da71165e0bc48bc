// The records of qxbackup's work files, each written down once here.
//
// Every list is a file of fixed-length text records, so that a list's
// record count is its size divided by the record length and a record can
// be rewritten in place.  Fields are blank-filled and left-aligned.
//
//   file-size record (34):   [0,12) inode  [12,33) size  [33] '\n'
//   shadow record (1072):    [0,11) inode  [11,1037) "quoted path"
//                            [1037,1048) quoted length  [1048,1069) size
//                            [1069] ' '  [1070] 'Y' directory / 'N'  [1071] '\n'
//   transaction record (1059): [0,1026) "quoted path"  [1026,1037) length
//                            [1037,1058) size  [1058] '\n'
//
// A transaction record of a full run is bytes 11 to 1069 of a shadow
// record with its last byte a newline; deletions and changes records hold
// the quoted path alone.
#ifndef QX_UTIL_BACKUP_BACKUPRECORDS_H
#define QX_UTIL_BACKUP_BACKUPRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace backup {

const int kSizeRecLen = 34;
const int kSizeInoAt = 0;
const int kSizeSizeAt = 12;
const int kSizeSizeLen = 21;

const int kShadowRecLen = 1072;
const int kShadowInoAt = 0;
const int kShadowInoLen = 11;
const int kShadowPathAt = 11;
const int kShadowPathLen = 1026;  // the quoted path field
const int kShadowLenAt = 1037;
const int kShadowLenLen = 11;
const int kShadowSizeAt = 1048;
const int kShadowSizeLen = 21;
const int kShadowDirAt = 1070;
static_assert(kShadowPathAt + kShadowPathLen == kShadowLenAt);
static_assert(kShadowLenAt + kShadowLenLen == kShadowSizeAt);
static_assert(kShadowSizeAt + kShadowSizeLen + 1 == kShadowDirAt && kShadowDirAt + 2 == kShadowRecLen);

const int kTransRecLen = 1059;
const int kTransLenAt = 1026;
const int kTransSizeAt = 1037;
const int kTransSizeLen = 21;
static_assert(kShadowRecLen - kShadowPathAt - 2 == kTransRecLen);
static_assert(kTransSizeAt + kTransSizeLen + 1 == kTransRecLen);

// The longest quoted path a shadow record holds (the quotes counted).
const int kMaxQuotedPath = 1024;
// Inode numbers a backup can list: one bit each in the run's bit maps.
const uint32_t kMaxInodes = 256000000u;
// Records written at a time.
const int kRecordsPerWrite = 500;

// The shadow record of path (unquoted) with inode ino; dir: the directory
// itself.  False, with nothing written, when the quoted path does not fit
// or the path holds a newline (the record would split in two lines).
bool formatShadowRecord(char *recP, const std::string &path, uint32_t ino, bool dir);
// The file-size record of inode ino.
void formatSizeRecord(char *recP, uint32_t ino, uint64_t size);
// The decimal number at the start of a field of len bytes (blanks end it):
// false for a field that is blank or holds anything else.
bool fieldNumber(const char *fieldP, int len, int64_t *valueP);
// A shadow record's inode number (-1 when the field is not a number).
int64_t shadowInode(const char *recP);
// A transaction record's size (a blank field counts 0).
int64_t transSize(const char *recP);
// The transaction record of a full run, from a shadow record.
void transFromShadow(const char *shadowP, char *transP);
// The deletions record of an old shadow record: its quoted path.
void deletionFromShadow(const char *shadowP, char *transP);
// The changes record of a shadow record: the first 1024 bytes of its
// path field.
void changeFromShadow(const char *shadowP, char *transP);
// Orders two shadow records by their path fields, byte by byte over the
// whole blank-filled field: the order the sort program gives the lists
// (it runs with byte collation over the same field).
int comparePaths(const char *aP, const char *bP);
// The path (unquoted) of a transaction record; empty for a bad record.
std::string transPath(const char *recP);

}  // namespace backup

#endif

// The record formats of qxmigrate's work files: text records built for an
// outside byte-order sort, each followed by one terminator character (NUL
// by default, so names may hold newlines).  Every length is written before
// its text, so texts need no escaping.
//
// Decision record (the weighted and the chosen list, and the records a
// master sends to its helpers):
//
//   KKKKKKKKKKKKKKKK:IIIIIIII:gen:type:kb:rule(data,meta)len!pool:len!target:len!name:len!dirpath<T>
//
//   K      16 lower-case hex digits, the weight key: byte order of whole
//          records is descending weight, then ascending inode
//   I      the inode, 8 hex digits, zero-padded
//   gen    the generation, hex; type, rule, data, meta decimal; kb an
//          unsigned 64-bit decimal
//
// Inode list record (the names the directory walk collects, sorted by
// inode for the inode scan):
//
//   IIIIIIII:gen:len!name:len!dirpath<T>
//
// Names and pool names hold at most 255 bytes, directory paths 4096; a
// record that exceeds them is malformed.
#ifndef QX_UTIL_MIGRATE_WORKRECORDS_H
#define QX_UTIL_MIGRATE_WORKRECORDS_H

#include <stdint.h>
#include <stdio.h>

#include <string>

constexpr size_t kMigNameMax = 255;
constexpr size_t kMigPathMax = 4096;
constexpr int kMigKeyDigits = 16;
constexpr int kMigInodeDigits = 8;

// Rule types of a decision.
enum : int
{
  kRuleMigrate = 3,
  kRuleDelete = 4,
  kRuleExclude = 5,
};

// Status codes of the record readers.
constexpr int kMigEndOfList = 42;
constexpr int kMigBadRecord = 71;

struct PdrRecord
{
  uint32_t inode = 0;
  uint32_t generation = 0;
  uint32_t dirInode = 0;  // 0 when the path is carried instead
  uint32_t dirGeneration = 0;
  std::string dirPath;
  std::string name;
  int ruleType = 0;
  uint64_t kbAllocated = 0;
  int ruleIndex = 0;
  double weight = 0;
  std::string currentPool;
  std::string targetPool;
  int dataCode = 0;
  int metaCode = 0;
};

// The sortable key of a weight: larger weights give smaller keys.
uint64_t weightToKey(double weight);
double keyToWeight(uint64_t key);

// The record line and its terminator, as one string (written as one unit).
std::string formatPdrRecord(const PdrRecord &r, char terminator);
// Reads one record: 0; 42 at the end of the stream before any byte; else
// the failing step: 10 (the fixed fields), 20 (current pool), 30, 40
// (target pool), 50, 60 (name), 70, 80 (directory path), 90 (terminator).
int parsePdrRecord(FILE *in, char terminator, PdrRecord &r);

struct InodeListRecord
{
  uint32_t inode = 0;
  uint32_t generation = 0;
  std::string name;
  std::string dirPath;
};

std::string formatInodeListRecord(uint32_t inode, uint32_t generation, const char *name, const char *dirPath,
                                  char terminator);
// Reads one record: 0; 42 at the end; else the failing step: 1 (inode,
// generation, name length), 2 (name), 3 (path length), 4 (path), 5
// (terminator).
int parseInodeListRecord(FILE *in, char terminator, InodeListRecord &r);

#endif

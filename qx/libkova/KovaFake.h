// The in-memory fake of the user library (libkova.h) for the unit tests of
// the programs that use it: the same calls, linked in its place, on files
// the test describes.  A file is named by its path (the descriptor calls
// find the path of the descriptor through /proc/self/fd, so a test opens
// real files, or /dev/null, under the names it describes).  Every call of
// the file-control and ACL calls is recorded; nothing of them is shared
// between threads.  The walk calls (handles, inode scans, by-inode opens,
// pools) answer from one described file system and are counted.
#ifndef QX_LIBKOVA_KOVAFAKE_H
#define QX_LIBKOVA_KOVAFAKE_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "qx/kernext/records/kxFattrRecords.h"

namespace kovafake {

// A directive's refusal: the record type it is written into, the reason
// and its two values.
struct Refusal
{
  uint32_t type = 0;
  int32_t reason = 0;
  int32_t value1 = 0;
  int32_t value2 = 0;
};

struct File
{
  kova_remote_stat stat = {};
  bool directory = false;
  // The ACLs as the module answers them (the length field their length);
  // empty: none (the access ACL then answers its base form, set by the
  // test, and a default ACL 2).
  std::string accessAcl;
  std::string defaultAcl;
  // Errors the calls answer (0: none).
  int attrError = 0;
  int getError = 0;
  int putError = 0;
  int fcntlError = 0;
  int fattrError = 0;
  // The refusals kova_fcntl writes before it fails with fcntlError.
  std::vector<Refusal> refusals;
};

struct Call
{
  std::string name;     // "kova_getacl", "kova_putacl", "kova_fcntl", "qxfattr", "qxattr"
  std::string path;
  int flags = 0;        // the flags or the command
  std::string buffer;   // what the caller handed in
};

// The file system the handle, scan and by-inode calls see: inodes by
// number with their attribute records (ia_mode 0: not in use), the
// entries of each directory in listing order, the names of its pools and
// filesets, and its pool records.  The calls read it from any thread; a
// test changes it only while no call runs.
struct Entry
{
  std::string name;
  uint32_t ino = 0;
  uint32_t gen = 0;   // the entry keeps the low 16 bits
  uint16_t type = 0;  // the mode's type (mode >> 12)
};

struct Inode
{
  kova_iattr attr = {};
  std::vector<Entry> entries;
  int iopenError = 0;    // kova_iopen of it fails with this
  int readdirError = 0;  // kova_ireaddir of it fails with this
  int scanError = 0;     // kova_next_inode fails with this instead of its record
};

// The handles name the active file system (snapshot id 0) or one of its
// snapshots; every one of them sees the same inodes.  A handle's identity
// carries the device's uid below and its snapshot id; an incremental scan
// from a snapshot's identity returns the inodes whose ia_modsnapid is at
// least that snapshot's id, those not in use (ia_mode 0) too.  kova_stat
// shows a snapshot's root as inode 0xFFFF0000 + its id (modulo 65536),
// which kova_iopen takes on a handle of that snapshot for inode 3.
struct FileSystem
{
  std::string device = "fs1";
  std::string mountPath = "/brix/fs1";
  std::string snapDirName = ".snapshots";
  std::map<std::string, uint32_t> snapshots;  // name -> snapshot id (> 0)
  uint8_t uid[8] = {'f', 'a', 'k', 'e', '-', 'f', 's', '1'};
  std::map<uint32_t, Inode> inodes;
  std::map<int, std::string> pools;
  std::map<int, std::string> filesets;
  std::vector<kova_statfspool_rec> poolRecords;
  int handleError = 0;  // the handle calls fail with this
  int poolError = 0;    // kova_statfspool fails with this
};

FileSystem &fileSystem();
// A file system of the root directory (inode 3, generation 1) alone.
void resetFileSystem();
// Adds inode ino of generation gen and mode mode (size and pool given),
// with its entry `name` in directory dirIno; its times are mtime and
// atime.  The inode's record is returned for more changes.
kova_iattr &addInode(uint32_t dirIno, const std::string &name, uint32_t ino, uint32_t gen, uint32_t mode,
                     uint64_t size = 0, int32_t poolId = 0);

// The files by path, and the calls made, in order.
std::map<std::string, File> &files();
std::vector<Call> &calls();
// How often each walk call was made, by name ("kova_iopen", ...).
int walkCalls(const std::string &name);
// Forgets every file and call.
void reset();

}  // namespace kovafake

#endif

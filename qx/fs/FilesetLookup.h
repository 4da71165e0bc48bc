// Fileset lookups that read the fileset metadata file: by name, by root
// inode, the first free record, lists of all of them, of names, of those
// in a snapshot.  There is no index on disk: every such lookup reads the
// file block by block (FilesetMetadata::scan) and turns the records it
// selects into cached, locked objects.
#ifndef QX_FS_FILESETLOOKUP_H
#define QX_FS_FILESETLOOKUP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FilesetCache.h"

// Kinds of scan.
enum FilesetScanKind : int
{
  scanByName = 0,
  scanFirstFree = 1,
  scanByNameList = 2,
  scanAll = 3,
  scanPrint = 4,
  scanBySnapshot = 5,
  scanSnapItemBySnapId = 6,
  scanFilesetByRootInode = 7,
};

// Selects records for a listing of all.
class FilesetPredicate
{
 public:
  virtual ~FilesetPredicate() = default;
  // Nonzero to select the record (a validated 1 KB record).
  virtual int select(const uint8_t *rec) = 0;
};

class FilesetList
{
 public:
  class entry
  {
   public:
    entry *next = nullptr;
    int nameLen = 0;
    char *nameP = nullptr;  // owned; null when the name was too long to copy
    int id = -1;
    FilesetMDObj *fsetMDObjP = nullptr;
    int lockMode = 0;
    int number = 0;
    char *text = nullptr;  // owned

    // len 0: the whole string.  A name of 1024 characters or more is not
    // copied.
    entry(const char *name, int len);
    virtual ~entry();
    entry(const entry &) = delete;
    entry &operator=(const entry &) = delete;
    // The object's lock given back (recycled first when invalid).
    void releaseObject();
  };

  entry *head = nullptr;
  entry *tail = nullptr;
  int count = 0;
  int filesets;  // nonzero: a list of filesets, zero: of snapshot items
  void *userP = nullptr;

  explicit FilesetList(int filesetsArg = 1) : filesets(filesetsArg) {}
  virtual ~FilesetList();
  FilesetList(const FilesetList &) = delete;
  FilesetList &operator=(const FilesetList &) = delete;

  virtual entry *newEntry(const char *name, int len);
  // 17 for a name already there (len nonzero only); 12 when the entry or
  // its name could not be made.
  [[nodiscard]] Errno add(const char *name, int len);
  [[nodiscard]] Errno add(entry *e);
  entry *find(const char *name) const;
  entry *find(int id) const;
  void clear();

 private:
  // Puts a new entry at the end, without its number and text.
  void append(entry *e);
};

class SnapshotList : public FilesetList
{
 public:
  SnapshotList() : FilesetList(0) {}
};

// The lookups; flags as getFilesetMDObj's (FSMD_*).  A find's target is
// set to null first; 2 when nothing was selected.
[[nodiscard]] Errno filesetScan(StripeGroup *sgP, int what, int snapId, int flags, int mode, const void *dataP,
                                void *targetP);

[[nodiscard]] Errno findFilesetByName(StripeGroup *sgP, const char *name, int mode, Fileset **fsPP, int load);
[[nodiscard]] Errno findSnapItemByName(StripeGroup *sgP, const char *name, int mode, SnapItem **siPP);
[[nodiscard]] Errno getAllFilesets(StripeGroup *sgP, int mode, FilesetList *listP, int load,
                                   FilesetPredicate *predP);
[[nodiscard]] Errno getFilesetsByNameList(StripeGroup *sgP, int mode, FilesetList *listP, int load);
[[nodiscard]] Errno getFilesetsBySnapId(StripeGroup *sgP, int mode, int snapId, FilesetList *listP, int load);
[[nodiscard]] Errno getAllSnapshots(StripeGroup *sgP, int mode, SnapshotList *listP, FilesetPredicate *predP);
[[nodiscard]] Errno getSnapshotsByNameList(StripeGroup *sgP, int mode, SnapshotList *listP);

// Takes the first free record (growing the file when there is none) and
// starts the creation of a fileset in it; the object stays locked in xw.
[[nodiscard]] Errno createNewFileset(StripeGroup *sgP, int rootInode, const char *name, const char *comment,
                                     Fileset **fsPP);

#endif

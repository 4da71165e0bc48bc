// The fileset object cache: every fileset and snapshot-item record in use
// is cached as a lockable object of object class 8 in the shared segment,
// under the Fileset token (type 13), like inodes.  A holder of a read mode
// (ro) may use the cached copy; a changer holds xw and writes the record
// through at once.  A revoke down to nl drops the data, so the next access
// reads the record again.
//
// Key: the stripe group's two id words, the record number, the snapshot id
// (0: the active file system).
#ifndef QX_FS_FILESETCACHE_H
#define QX_FS_FILESETCACHE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/SXPtr.h"

class FilesetMetadata;

// `kova_fileset_attr_t`: a fileset's attributes as the list-fileset command
// reads them (native byte order).
struct kova_fileset_attr_t
{
  int32_t rootInodeNum;     // 0
  int32_t filesetId;        // 4
  int32_t parentFilesetId;  // 8
  int32_t status;           // 12
  int32_t ctimeSec;         // 16
  int32_t ctimeNsec;        // 20
  int32_t nSnapItems;       // 24
  char name[FILESET_NAME_SIZE];     // 28
  char comment[FILESET_NAME_SIZE];  // 284
};
static_assert(offsetof(kova_fileset_attr_t, status) == 12);
static_assert(offsetof(kova_fileset_attr_t, ctimeSec) == 16);
static_assert(offsetof(kova_fileset_attr_t, nSnapItems) == 24);
static_assert(offsetof(kova_fileset_attr_t, name) == 28);
static_assert(offsetof(kova_fileset_attr_t, comment) == 284);
static_assert(sizeof(kova_fileset_attr_t) == 540);

// Flags of getFilesetMDObj and of scans.
enum : int
{
  FSMD_FILESET = 0x1,      // a fileset record (else a snapshot item)
  FSMD_FROM_RECORD = 0x2,  // load from the given record instead of the disk
  FSMD_ACCEPT_EMPTY = 0x4, // an empty record is an answer
};

// Flags of FilesetHashTab::cleanup.
enum : int
{
  FSCLEAN_DESTROY = 0x1,
  FSCLEAN_RELEASE_TOKENS = 0x2,
  FSCLEAN_ONLY_INVALID = 0x4,
};

class FilesetMDObj : public CacheObj
{
 public:
  LkObj lk;  // type 13
  int32_t type = recTypeFileset;
  int32_t recNum = -1;
  int32_t status = fsStatusEmpty;
  int32_t lowNibble = 0;
  uint32_t generation = 0;
  FilesetTime ctime;
  // In the shared segment as a 4-byte word, so that the module reads the
  // name of a fileset it found.
  SXPtr<char> nameP{};
  int32_t dataCopiedSnapId = 0;
  int32_t snapExec = 0;
  int32_t cachedLoads = 0;  // records loaded (reads and imports): for tests and the dump
  // Fileset.
  int32_t filesetId = -1;
  int32_t rootInodeNum = -1;
  FilesetTime mtime;
  int32_t snapIds[FILESET_SNAP_SLOTS];
  int32_t snapRecNums[FILESET_SNAP_SLOTS];
  int32_t nSnapItems = 0;
  int32_t parentFilesetId = -1;
  int32_t beforeSnapId = -1;
  int32_t lastSnapId = -1;
  char *commentP = nullptr;  // the daemon's own memory
  // Snapshot item.
  int32_t snapId = -1;
  int32_t snapDirInodeNum = -1;
  uint8_t snapInodeDA[FILESET_SNAP_DA_SIZE] = {};

  FilesetMDObj();
  ~FilesetMDObj();
  FilesetMDObj(const FilesetMDObj &) = delete;
  FilesetMDObj &operator=(const FilesetMDObj &) = delete;

  bool isFileset() const { return type == recTypeFileset; }
  int32_t getSnapId() const { return static_cast<int32_t>(key.w[3]); }
  StripeGroup *stripeGroup() const { return sgP.get(); }
  bool dataValid() const { return lk.obj_status == LkObj::valid; }
  const char *name() const { return nameP.isNull() ? "" : nameP.get(); }
  const char *comment() const { return commentP != nullptr ? commentP : ""; }

  // Locks in mode (0: none) and makes the data valid; entered with the
  // object mutex held, returns with it released.
  [[nodiscard]] Errno accessData(int mode, const uint8_t *rec, int flags);
  // Loads the object from a record in memory / from disk.
  [[nodiscard]] Errno initMDObj(const uint8_t *rec);
  [[nodiscard]] Errno readData();
  // Writes the object's record (active file system only); a failure leaves
  // the data invalid, so the next access reads it again.
  [[nodiscard]] Errno writeData();
  [[nodiscard]] Errno importRecord(const uint8_t *rec);
  void exportRecord(uint8_t *rec) const;
  bool copyDataToPrevSnapshotNeeded() const;
  [[nodiscard]] Errno copyDataOnWrite();
  // Drops the data; destroy also gives up the object's own cache hold.
  void recycle();
  void destroy();
  // Releases a lock mode got from a lookup: recycled first when invalid.
  void release(int mode);
  // `releaseToken`: the object's token given back to nl under its mutex,
  // so that it holds none afterwards; the token client's answer, 666 on a
  // panicked file system (the token is forgotten with the last hold).
  [[nodiscard]] Errno releaseToken();

  void display() const;
};

// The kinds, as views of the one object.
class Fileset : public FilesetMDObj
{
 public:
  // Puts back a status after a failed change; 22 while not loaded.
  [[nodiscard]] Errno cancelUpdate(int newStatus);
  // empty -> beingCreated with the root inode, name and comment (each at
  // most 255 characters, else 86); 22 from another status.
  [[nodiscard]] Errno beginCreate(int rootInode, const char *name, const char *comment);
  // beingCreated -> unlinked, generation + 1, then the header count; 22
  // from another status.
  [[nodiscard]] Errno finishCreate();
  // unlinked -> beingLinked (parent set) -> inUse -> beingUnLinked ->
  // unlinked (parent -1).  A required status that does not hold gives 22
  // and changes nothing; *oldP, when given, gets the status before.
  [[nodiscard]] Errno beginLink(int parentId, int *oldP);
  [[nodiscard]] Errno finishLink();
  [[nodiscard]] Errno beginUnLink(int *oldP);
  [[nodiscard]] Errno finishUnLink();
  // Any status -> newStatus; nothing when it is that already or deleted.
  [[nodiscard]] Errno beginDelete(int newStatus, int *oldP);
  // beingDeleted or deleted -> empty (count lowered, object dropped) or
  // deleted (lastSnapId kept); the name, comment and root inode go.
  [[nodiscard]] Errno finishDelete(int newStatus);
  // Each given string shorter than 256 characters (else 86, nothing
  // changed); an empty or deleted fileset is left alone.
  [[nodiscard]] Errno changeName(const char *newName, const char *newComment);
  // The record as a restored snapshot has it: a status other than empty
  // or deleted with its root inode, parent (kept for inUse only), name
  // and comment (each null: unchanged); empty or deleted ends the fileset
  // as its delete does (deleted while a snapshot still shows it).  22
  // while not loaded.
  [[nodiscard]] Errno restore(int newStatus, int rootInode, int parentId, const char *newName,
                              const char *newComment);
  // deleted while a usable snapshot newer than beforeSnapId shows it, else
  // empty.
  int getDeletedFilesetStatus() const;
  static int getDeletedFilesetStatus(StripeGroup *sgP, int beforeSnapId, int lastSnapId);
  // The newest snapshot id below / the oldest above the id; -1 for none.
  static int earlierSnapId(StripeGroup *sgP, int id);
  static int laterSnapId(StripeGroup *sgP, int id);
  // The attributes; 17 while the data are not loaded, 214 when the name or
  // the comment would not end within its 256 bytes.
  [[nodiscard]] Errno getFilesetAttr(kova_fileset_attr_t *attrP) const;
  void displayFileset() const;
};

class SnapItem : public FilesetMDObj
{
 public:
  // empty -> beingCreated (snapshot id, name of at most 255 characters,
  // else 86) -> inUse (generation + 1; the directory inode and the inode
  // file's address must be set) -> beingDeletedOne -> empty.
  [[nodiscard]] Errno beginCreate(int newSnapId, const char *newName);
  [[nodiscard]] Errno finishCreate();
  [[nodiscard]] Errno beginDelete();
  [[nodiscard]] Errno finishDelete();
  [[nodiscard]] Errno cancelUpdate(int newStatus);
  void displaySnapItem() const;
};

#ifndef KOVA_KERNEL
// The daemon's side; the module finds objects through kxFileset.h.
class FilesetHashTab : public SharedHashTab
{
 public:
  // Object class 8, tokens in a cluster of more than one node, 250 buckets.
  FilesetHashTab();
  [[nodiscard]] Errno fetch(CacheObj *cP, int otype, int mode, int flags, void *argsP, int word) override;
  CacheObj *new_entry() override;
  void delete_entry(CacheObj *cP) override;

  // Drops cached objects of a stripe group (null: all) and snapshot (-1:
  // all); flags FSCLEAN_*.  16 when destroying meets an object in use.
  [[nodiscard]] Errno cleanup(StripeGroup *sgP, int snapId, int flags);
  // Every object on the first LRU list.
  void dumpFilesets();
  // `findCachedItem`: the first loaded object of the stripe group's
  // sgUid and the snapshot that matchP accepts with argP, locked in mode
  // and checked again under the lock.  No lock is waited for under the
  // table's mutex: the object is held, the table let go, then locked.  2
  // when none matches, 201 when the one found changed before it was
  // locked (a look on disk answers instead).
  [[nodiscard]] Errno findCachedItem(const DiskUID &sgUid, int snapId, int mode,
                                     bool (*matchP)(const FilesetMDObj *, int64_t), FilesetMDObj **objPP,
                                     int64_t argP);

  // The table in the shared segment (with classInit), and its end.
  static FilesetHashTab *create();
  static void destroy(FilesetHashTab *htP);
  // Registers type 13 in class 8 with the revoke callback.
  [[nodiscard]] static Errno registerObjType();
};
// The daemon's table, set when the file system layer starts.
extern FilesetHashTab *FilesetHashTabP;
// Called in place of the thread's delay when the trigger point
// "FilesetReadDelay" goes off in accessData (null: the delay runs).
extern void (*filesetReadDelayHookP)(int seconds, int reason, const char *text);

// `releaseStaleFilesetObjects`: clean-up of every stripe group and
// snapshot, flags 7.
[[nodiscard]] Errno releaseStaleFilesetObjects(FilesetHashTab *htP);

// The object of one record, locked in mode (0: not locked) and loaded.
// Record numbers of 1000 and more give 214 without a read; a snapshot that
// is not valid gives 2 and no object.
[[nodiscard]] Errno getFilesetMDObj(StripeGroup *sgP, int recNum, int snapId, int mode, FilesetMDObj **objPP,
                                    const uint8_t *rec, int flags);
// getFilesetMDObj of a fileset by id; an id outside 0-999 gives 22.
[[nodiscard]] Errno findFilesetById(StripeGroup *sgP, int id, int snapId, int mode, Fileset **fsPP);
[[nodiscard]] Errno findSnapItemByRecordNum(StripeGroup *sgP, int recNum, int mode, SnapItem **siPP);

// `FilesetLkObj::token_revoke`.
Errno filesetTokenRevoke(CacheObj *cP, LkObj *loP, RevokeParms *parmsP, int *newModeP, uint8_t *flagP);
#endif

#endif

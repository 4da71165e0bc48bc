// The lock table of a namespace operation: every file one link, symlink,
// mkdir, rmdir, remove or rename must hold (source and target directories,
// the file named, the file it replaces, the directories on the way to the
// root) is an entry; the table sorts the entries by inode number and locks
// them in ascending order, the one order in which several file locks are
// ever taken, so two operations over overlapping files cannot deadlock.
// Each entry carries its own operation context with that file's lock,
// DMAPI lock and buffers.  Calling order:
//   add the entries; lockAll; on 54 from a later non-blocking change,
//   upgradeLock and lockAll again (and redo every check made under the
//   locks); work through each entry's context; releaseAll.
// The table lives on the stack of the one thread that runs the operation.
// Misuse by the daemon's own code (a thirteenth permanent entry, an
// eleventh deferred instance, an instance entry without its out-pointer)
// stops the daemon.  Daemon only.
#ifndef QX_FS_LOCKTAB_H
#define QX_FS_LOCKTAB_H

#include <limits.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"

class FSOperation;
class OpenFile;
class OpenInstance;
class StripeGroup;

const int MAX_LOCKTAB = 12;
const int MAX_OIDEFER = 10;

// One file of a lock table.
class LockTabEntry
{
 public:
  int32_t birthday;   // INT_MAX: permanent; else the table's add count
  uint32_t pinned;    // counted in the global count of pinned open files
  uint32_t locked;
  FileUID fileId;
  int opLockMode;     // OperationLockMode
  int lmNeed;         // the file lock mode wanted
  int lockFlags;      // passed to createLockedFile
  FSOperation *opP;
  uint32_t ownOp;     // opP was allocated here and goes with the entry

  virtual ~LockTabEntry();
  LockTabEntry(const LockTabEntry &) = delete;
  LockTabEntry &operator=(const LockTabEntry &) = delete;

  [[nodiscard]] virtual Errno lock(StripeGroup *sgP) = 0;
  virtual void ldestroy() {}
  [[nodiscard]] virtual Errno oplockbreak() { return E_INVAL; }
  virtual OpenInstance *extractOI() { return nullptr; }

  // Gives the entry its own context when it has none: 12 when the
  // allocation fails.
  [[nodiscard]] Errno allocOp();
  // Every lock and buffer of a locked entry goes; the entry stays.
  void lrelease();
  // The buffers of a locked entry go, its file lock stays.
  void brelease();
  // The first lock of the entry counts its file as pinned.
  void pin();

 protected:
  LockTabEntry(const FileUID &id, int opMode, int need, FSOperation *fsOpP, int flags);
};

// A directory, its data first copied into the newest snapshot when it was
// changed before that snapshot was taken.
class DirLTE : public LockTabEntry
{
 public:
  OpenFile **ofPP;
  DirLTE(const FileUID &id, int opMode, int need, FSOperation *fsOpP, OpenFile **outPP, int flags);
  [[nodiscard]] Errno lock(StripeGroup *sgP) override;
};

// A file locked exclusively (xw).
class FileLTE : public LockTabEntry
{
 public:
  OpenFile **ofPP;
  FileLTE(const FileUID &id, FSOperation *fsOpP, OpenFile **outPP, int flags);
  [[nodiscard]] Errno lock(StripeGroup *sgP) override;
};

// A file locked for reading (ro).
class ReadLTE : public LockTabEntry
{
 public:
  OpenFile **ofPP;
  ReadLTE(const FileUID &id, FSOperation *fsOpP, OpenFile **outPP, int flags);
  [[nodiscard]] Errno lock(StripeGroup *sgP) override;
};

// A file with an open instance created for the operation (or locked again
// when it has one), checked against SMB opportunistic locks when it is
// opened to be removed or renamed.
class InstLTE : public LockTabEntry
{
 public:
  uint32_t skipOplockCheck;
  int64_t oiArg;      // allocation log sequence number of the new instance
  int32_t purpose;    // OpenInstancePurpose
  OpenInstance **oiPP;

  // *oiPP becomes 0.  Null when the allocation fails (the table's lockAll
  // then answers 12).
  static InstLTE *ILTECreate(const FileUID &id, FSOperation *fsOpP, int64_t allocLsn, int32_t purpose,
                             OpenInstance **outPP, uint32_t skipOplock, int flags);
  [[nodiscard]] Errno lock(StripeGroup *sgP) override;
  void ldestroy() override;
  [[nodiscard]] Errno oplockbreak() override;
  OpenInstance *extractOI() override;

 private:
  InstLTE(const FileUID &id, FSOperation *fsOpP, int64_t allocLsn, int32_t purpose, OpenInstance **outPP,
          uint32_t skipOplock, int flags);
};

class LockTab
{
 public:
  enum AddOption : int
  {
    addPermanent = 0,
    addTransient = 1,
  };

  int32_t nextBirthday;
  int32_t nEntries;
  LockTabEntry *entries[MAX_LOCKTAB];
  int32_t nDefer;
  uint32_t stealNeeded;
  OpenInstance *deferredOI[MAX_OIDEFER];

  LockTab();
  ~LockTab();
  LockTab(const LockTab &) = delete;
  LockTab &operator=(const LockTab &) = delete;

  // Appends the entry (a missing one too: lockAll then answers 12); a
  // full table first drops its oldest transient entry.
  void add(LockTabEntry *eP, AddOption opt);
  // Removes the first entry of that inode; its open instance is deferred.
  void del(int inodeNum);
  // Locks every entry in ascending inode order: 12 for a missing entry, 22
  // for two entries of one inode, else the first error of an entry (the
  // entries before it stay locked).
  [[nodiscard]] Errno lockAll(StripeGroup *sgP);
  // The entry of that inode is released and wants mode next time: 22 when
  // no entry has that inode.
  [[nodiscard]] Errno upgradeLock(StripeGroup *sgP, int inodeNum, int mode);
  LockTabEntry *lookup(int inodeNum) const;
  void releaseTransients();
  void releaseAll();
  // Deletes the deferred open instances.
  void destruct();
  void dump() const;
  static void classInit() {}

 private:
  void destroyEntry(LockTabEntry *eP);
  void delAt(int i);
};

// The global count of open files held by lock tables.
int32_t pinnedOpenFiles();

#endif

// The inode files a check reads: entry 0 the active file system's
// (snapshot 0), then one per snapshot the check can reach.  An entry
// owned by the table was opened for the check and is closed with it.
#ifndef QX_PFSCK_FSCKINODEFILES_H
#define QX_PFSCK_FSCKINODEFILES_H

class LLOpenFile;

class FsckInodeFiles
{
 public:
  static const int MaxFiles = 32;

  FsckInodeFiles() = default;
  ~FsckInodeFiles();
  FsckInodeFiles(const FsckInodeFiles &) = delete;
  FsckInodeFiles &operator=(const FsckInodeFiles &) = delete;

  // False when the table is full or the snapshot is already in it.
  bool add(int snapId, LLOpenFile *fileP, bool owned);
  // The inode file of the snapshot, null when it is not in the table.
  LLOpenFile *find(int snapId) const;
  // The file that holds what a ditto address of snapshot snapId's inode
  // file stands for: the next newer snapshot's (the smallest id above
  // snapId), else the active file system's; null for the active file
  // system itself or a snapshot not in the table.
  LLOpenFile *newer(int snapId) const;
  int count() const { return nFiles; }
  // The snapshot of entry i (0 the active file system); -1 past the end.
  int snapIdAt(int i) const { return i >= 0 && i < nFiles ? files[i].snapId : -1; }
  // Closes the owned files and empties the table.
  void clear();

 private:
  struct Entry
  {
    int snapId;
    LLOpenFile *fileP;
    bool owned;
  };
  Entry files[MaxFiles] = {};
  int nFiles = 0;
};

#endif

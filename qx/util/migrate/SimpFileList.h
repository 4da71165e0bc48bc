// The inode list: `SimpFileListMTDR` writes every regular file the walk
// finds as an inode list record (WorkRecords.h); `SimpFileListReader`
// reads the sorted list back for the inode scan.
#ifndef QX_UTIL_MIGRATE_SIMPFILELIST_H
#define QX_UTIL_MIGRATE_SIMPFILELIST_H

#include "qx/util/migrate/Inode2Name.h"
#include "qx/util/migrate/MTDR.h"
#include "qx/util/migrate/WorkFile.h"

class SimpFileListMTDR : public SimpleMTDR, public WorkFile
{
 public:
  // The list created for writing, owned, fatal; locking: several threads.
  SimpFileListMTDR(const char *root, const char *listPath, char terminator, bool locking);
  const char *type() const override { return "SimpFileListMTDR"; }
  void cleanup() override { removeIfOwned(); }
  void visit(uint32_t inode, uint32_t gen, uint16_t entryType, const char *name, uint32_t dirInode, uint32_t dirGen,
             const char *dirPath, ScanContext &ctx) override;
  // Closes the list; a write error of its buffered tail is the list's.
  void finish() override;

 private:
  char terminator;
  bool locking;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

class SimpFileListReader : public Inode2NameDBReader, public WorkFile
{
 public:
  // The list opened for reading, not owned, fatal.
  SimpFileListReader(const char *listPath, char terminator);
  const char *type() const override { return "SimpFileListReader"; }
  void cleanup() override { removeIfOwned(); }
  const char *errorText() override { return WorkFile::errorText(); }
  int rewind(int a, int b) override;
  int next(uint32_t &inode, uint32_t &gen, uint32_t &dirInode, uint32_t &dirGen, std::string *name,
           uint16_t *entryType) override;
  int nextWithPath(uint32_t &inode, uint32_t &gen, uint32_t &dirInode, uint32_t &dirGen, std::string *name,
                   std::string *dirPath, uint16_t *entryType) override;

 private:
  char terminator;
};

#endif

// The in-memory name database (NameStash.h).
#include "qx/util/migrate/NameStash.h"

#include <algorithm>

#include "qx/util/migrate/MigRuntime.h"
#include "qx/util/migrate/WorkRecords.h"

namespace {

// Deeper than any directory tree: a loop in the map ends there.
const int kMostDepth = 4096;

}  // namespace

pcStashWriterMap::pcStashWriterMap(bool locking) : locking(locking) {}

pcStashWriterMap::~pcStashWriterMap()
{
  files.clear();
  dirMap.clear();
}

void pcStashWriterMap::lock()
{
  if (locking)
    migLock(&mutex);
}

void pcStashWriterMap::unlock()
{
  if (locking)
    migUnlock(&mutex);
}

void pcStashWriterMap::dump(FILE *out)
{
  fprintf(out, "pcStashWriterMap: %zu directories, %d files, locking %d\n", dirMap.size(), fileCount, locking);
}

pcStashWriterMap::Result pcStashWriterMap::putDir(const uint32_t &inode, const uint32_t &, const char *name,
                                                  const uint32_t &parentInode, const uint32_t &parentGen)
{
  lock();
  DirEntry &d = dirMap[inode];
  d.parentInode = parentInode;
  d.parentGen = parentGen;
  d.name = name != nullptr ? name : "";
  unlock();
  return Result{0};
}

pcStashWriterMap::Result pcStashWriterMap::putFile(const uint32_t &inode, const uint32_t &gen, const char *name,
                                                   const uint32_t &dirInode, const uint32_t &dirGen,
                                                   uint16_t entryType)
{
  lock();
  files.push_back(FileEntry{inode, gen, dirInode, dirGen, entryType, name != nullptr ? name : ""});
  fileCount++;
  unlock();
  return Result{0};
}

pcStashWriterMap::Result pcStashWriterMap::sortEntries()
{
  lock();
  std::stable_sort(files.begin(), files.end(), [](const FileEntry &a, const FileEntry &b) {
    if (a.inode != b.inode)
      return a.inode < b.inode;
    if (a.dirInode != b.dirInode)
      return a.dirInode < b.dirInode;
    return a.name < b.name;
  });
  unlock();
  return Result{0};
}

pcStashWriterMap::Result pcStashWriterMap::releaseFiles()
{
  lock();
  files.clear();
  files.shrink_to_fit();
  unlock();
  return Result{0};
}

pcStashWriterMap::Result pcStashWriterMap::releaseAll()
{
  lock();
  files.clear();
  files.shrink_to_fit();
  dirMap.clear();
  unlock();
  return Result{0};
}

pcStashReaderMap::~pcStashReaderMap()
{
  pathCache.clear();
}

int pcStashReaderMap::parentOf(uint32_t dirInode, uint32_t, uint32_t &parentInode, uint32_t &parentGen,
                               std::string &name)
{
  auto it = writer.directories().find(dirInode);
  if (it == writer.directories().end())
  {
    parentInode = 0;
    parentGen = 0;
    name.clear();
    return kNameUnknownDirectory;
  }
  parentInode = it->second.parentInode;
  parentGen = it->second.parentGen;
  name = it->second.name;
  return 0;
}

int pcStashReaderMap::pathOf(uint32_t dirInode, uint32_t dirGen, std::string &out, int depth)
{
  migLock(&cacheLock);
  auto hit = pathCache.find(dirInode);
  const bool cached = hit != pathCache.end();
  if (cached)
    out = hit->second;
  migUnlock(&cacheLock);
  if (cached)
    return 0;
  uint32_t parent = 0;
  uint32_t parentGen = 0;
  std::string name;
  const int rc = parentOf(dirInode, dirGen, parent, parentGen, name);
  if (rc == kNameUnknownDirectory)
  {
    name = "?";
    parent = 0;
  }
  else if (rc != 0)
    return rc;
  std::string path;
  if (parent != 0 && depth < kMostDepth)
  {
    const int prc = pathOf(parent, parentGen, path, depth + 1);
    if (prc != 0)
      return prc;
    path += "/";
  }
  else if (parent != 0)
    path = "?/";
  path += name;
  migLock(&cacheLock);
  pathCache[dirInode] = path;
  migUnlock(&cacheLock);
  out = path;
  return 0;
}

int pcStashReaderMap::dirPathname(uint32_t dirInode, uint32_t dirGen, std::string &out)
{
  out.clear();
  return pathOf(dirInode, dirGen, out, 0);
}

int pcStashReaderMap::rewind(int, int)
{
  cursor = 0;
  return 0;
}

int pcStashReaderMap::next(uint32_t &inode, uint32_t &gen, uint32_t &dirInode, uint32_t &dirGen, std::string *name,
                           uint16_t *entryType)
{
  const std::vector<pcStashWriterMap::FileEntry> &list = writer.fileList();
  if (cursor >= list.size())
    return kMigEndOfList;
  const pcStashWriterMap::FileEntry &e = list[cursor++];
  inode = e.inode;
  gen = e.gen;
  dirInode = e.dirInode;
  dirGen = e.dirGen;
  if (name != nullptr)
    *name = e.name;
  if (entryType != nullptr)
    *entryType = e.entryType;
  return 0;
}

int pcStashReaderMap::nextWithPath(uint32_t &inode, uint32_t &gen, uint32_t &dirInode, uint32_t &dirGen,
                                   std::string *name, std::string *dirPath, uint16_t *entryType)
{
  const int rc = next(inode, gen, dirInode, dirGen, name, entryType);
  if (rc != 0 || dirPath == nullptr)
    return rc;
  return dirPathname(dirInode, dirGen, *dirPath);
}

void StowNamesMTDR::setRootInode(uint32_t inode, uint32_t gen)
{
  SimpleMTDR::setRootInode(inode, gen);
  if (writer == nullptr)
    return;
  const uint32_t none = 0;
  const Inode2NameDBWriter::Result r = writer->putDir(inode, gen, root.c_str(), none, none);
  if (r.code != 0)
    fprintf(stderr, "Error: %s(%d) from putDir(%x.%x,%s,%x.%x)\n", writer->errorText(), r.code, inode, gen,
            root.c_str(), 0, 0);
}

void StowNamesMTDR::visit(uint32_t inode, uint32_t gen, uint16_t entryType, const char *name, uint32_t dirInode,
                          uint32_t dirGen, const char *dirPath, ScanContext &)
{
  countEntry(entryType);
  if (writer == nullptr)
    return;
  const Inode2NameDBWriter::Result r = entryType == kEntryDirectory
                                           ? writer->putDir(inode, gen, name, dirInode, dirGen)
                                           : writer->putFile(inode, gen, name, dirInode, dirGen, entryType);
  if (r.code != 0)
    fprintf(stderr, "Error: %s(%d) from putDir/putFile(%x.%x,%s,%x.%x)[%s]\n", writer->errorText(), r.code, inode,
            gen, name, dirInode, dirGen, dirPath != nullptr ? dirPath : "");
}

// The fake's walk calls (KovaFake.h): handles, inode scans, by-inode
// opens and pools over one described file system.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>

#include "qx/libkova/KovaFake.h"
#include "qx/libkova/libkova.h"

namespace {

const uint32_t kRootIno = 3;

std::mutex &countLock()
{
  static std::mutex m;
  return m;
}

std::map<std::string, int> &counts()
{
  static std::map<std::string, int> c;
  return c;
}

void count(const char *name)
{
  std::lock_guard<std::mutex> g(countLock());
  counts()[name]++;
}

int fail(int err)
{
  errno = err;
  return -1;
}

bool within(const std::string &path, const std::string &root)
{
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

}  // namespace

struct kova_fssnap_handle_t
{
  std::string mountPath;
  uint32_t snapId = 0;
};

struct kova_iscan_t
{
  uint32_t next = 0;
  int64_t since = -1;  // an incremental scan's base snapshot id
  kova_iattr current = {};
};

struct kova_ifile_t
{
  uint32_t ino = 0;
  size_t at = 0;
  kova_idirent current = {};
};

namespace kovafake {

FileSystem &fileSystem()
{
  static FileSystem fs;
  return fs;
}

void resetFileSystem()
{
  fileSystem() = FileSystem();
  kova_iattr &root = fileSystem().inodes[kRootIno].attr;
  root.ia_version = 1;
  root.ia_reclen = sizeof root;
  root.ia_inode = kRootIno;
  root.ia_gen = 1;
  root.ia_mode = S_IFDIR | 0755;
  root.ia_nlink = 2;
  std::lock_guard<std::mutex> g(countLock());
  counts().clear();
}

kova_iattr &addInode(uint32_t dirIno, const std::string &name, uint32_t ino, uint32_t gen, uint32_t mode,
                     uint64_t size, int32_t poolId)
{
  Inode &in = fileSystem().inodes[ino];
  in.attr.ia_version = 1;
  in.attr.ia_reclen = sizeof in.attr;
  in.attr.ia_inode = ino;
  in.attr.ia_gen = gen;
  in.attr.ia_mode = mode;
  in.attr.ia_nlink = 1;
  in.attr.ia_size = size;
  in.attr.ia_blocks = (size + 511) / 512;
  in.attr.ia_datapoolid = poolId;
  fileSystem().inodes[dirIno].entries.push_back({name, ino, gen & 0xFFFFu, static_cast<uint16_t>(mode >> 12)});
  return in.attr;
}

int walkCalls(const std::string &name)
{
  std::lock_guard<std::mutex> g(countLock());
  auto it = counts().find(name);
  return it == counts().end() ? 0 : it->second;
}

}  // namespace kovafake

using kovafake::fileSystem;

namespace {

std::string snapshotPath(const std::string &name)
{
  return fileSystem().mountPath + "/" + fileSystem().snapDirName + "/" + name;
}

}  // namespace

kova_fssnap_handle_t *kova_get_fssnaphandle_by_name(const char *fsName, const char *snapName)
{
  count("kova_get_fssnaphandle_by_name");
  const std::string want = fsName != nullptr && strncmp(fsName, "/dev/", 5) == 0 ? fsName + 5 : fsName ? fsName : "";
  if (fileSystem().handleError != 0 || want != fileSystem().device)
  {
    errno = fileSystem().handleError != 0 ? fileSystem().handleError : ENOENT;
    return nullptr;
  }
  if (snapName == nullptr)
    return new kova_fssnap_handle_t{fileSystem().mountPath, 0};
  auto it = fileSystem().snapshots.find(snapName);
  if (it == fileSystem().snapshots.end())
  {
    errno = ENOENT;
    return nullptr;
  }
  return new kova_fssnap_handle_t{snapshotPath(it->first), it->second};
}

kova_fssnap_handle_t *kova_get_fssnaphandle_by_path(const char *pathP)
{
  count("kova_get_fssnaphandle_by_path");
  if (fileSystem().handleError != 0 || pathP == nullptr || !within(pathP, fileSystem().mountPath))
  {
    errno = fileSystem().handleError != 0 ? fileSystem().handleError : EINVAL;
    return nullptr;
  }
  for (const auto &[name, id] : fileSystem().snapshots)
    if (within(pathP, snapshotPath(name)))
      return new kova_fssnap_handle_t{snapshotPath(name), id};
  return new kova_fssnap_handle_t{fileSystem().mountPath, 0};
}

int kova_get_snapdirname(kova_fssnap_handle_t *fsP, char *bufP, int bufLen)
{
  count("kova_get_snapdirname");
  if (fsP == nullptr || bufP == nullptr || bufLen <= 0)
    return fail(EINVAL);
  const std::string &name = fileSystem().snapDirName;
  if (name.size() + 1 > static_cast<size_t>(bufLen))
    return fail(ENOSPC);
  memcpy(bufP, name.c_str(), name.size() + 1);
  return 0;
}

int kova_get_fssnapid_from_fssnaphandle(kova_fssnap_handle_t *fsP, kova_fssnap_id_t *idP)
{
  count("kova_get_fssnapid_from_fssnaphandle");
  if (fsP == nullptr || idP == nullptr)
    return fail(EINVAL);
  FsSnapId id = {};
  id.magic = kFsSnapIdMagic;
  id.formatVersion = 1;
  id.snapId = fsP->snapId;
  memcpy(id.sgUid, fileSystem().uid, sizeof id.sgUid);
  encodeFsSnapId(id, idP->bytes);
  return 0;
}

const char *kova_get_pathname_from_fssnaphandle(kova_fssnap_handle_t *fsP)
{
  if (fsP == nullptr)
  {
    errno = EINVAL;
    return nullptr;
  }
  return fsP->mountPath.c_str();
}

void kova_free_fssnaphandle(kova_fssnap_handle_t *fsP)
{
  count("kova_free_fssnaphandle");
  delete fsP;
}

kova_iscan_t *kova_open_inodescan(kova_fssnap_handle_t *fsP, const kova_fssnap_id_t *prevSnapIdP,
                                  kova_ino_t *maxInoP)
{
  count("kova_open_inodescan");
  FsSnapId since = {};
  if (prevSnapIdP != nullptr)
    decodeFsSnapId(prevSnapIdP->bytes, &since);
  if (fsP == nullptr || (prevSnapIdP != nullptr && (since.magic != kFsSnapIdMagic || since.snapId == 0 ||
                                                    since.snapId > 0x7FFFFFFFu ||
                                                    memcmp(since.sgUid, fileSystem().uid, sizeof since.sgUid) != 0)))
  {
    errno = EINVAL;
    return nullptr;
  }
  if (maxInoP != nullptr)
    *maxInoP = fileSystem().inodes.empty() ? 0 : fileSystem().inodes.rbegin()->first + 1;
  auto *scanP = new kova_iscan_t;
  if (prevSnapIdP != nullptr)
    scanP->since = static_cast<int64_t>(since.snapId);
  return scanP;
}

int kova_next_inode(kova_iscan_t *scanP, kova_ino_t termIno, const kova_iattr **iattrPP)
{
  count("kova_next_inode");
  if (scanP == nullptr || iattrPP == nullptr)
    return fail(EINVAL);
  *iattrPP = nullptr;
  for (auto it = fileSystem().inodes.lower_bound(scanP->next); it != fileSystem().inodes.end(); ++it)
  {
    if (termIno != 0 && it->first >= termIno)
      return 0;
    const kova_iattr &a = it->second.attr;
    if (scanP->since < 0 ? a.ia_mode == 0 : static_cast<int64_t>(static_cast<int32_t>(a.ia_modsnapid)) < scanP->since)
      continue;
    scanP->next = it->first + 1;
    if (it->second.scanError != 0)
      return fail(it->second.scanError);
    scanP->current = it->second.attr;
    *iattrPP = &scanP->current;
    return 0;
  }
  return 0;
}

int kova_seek_inode(kova_iscan_t *scanP, kova_ino_t ino)
{
  count("kova_seek_inode");
  if (scanP == nullptr)
    return fail(EINVAL);
  scanP->next = ino;
  return 0;
}

void kova_close_inodescan(kova_iscan_t *scanP)
{
  count("kova_close_inodescan");
  delete scanP;
}

namespace {

int nameOf(const std::map<int, std::string> &names, int id, char *bufP, int bufLen)
{
  auto it = names.find(id);
  if (it == names.end())
    return fail(EINVAL);
  if (bufP == nullptr || it->second.size() + 1 > static_cast<size_t>(bufLen))
    return fail(ENOSPC);
  memcpy(bufP, it->second.c_str(), it->second.size() + 1);
  return 0;
}

}  // namespace

int kova_igetstoragepool(kova_iscan_t *scanP, int poolId, char *bufP, int bufLen)
{
  count("kova_igetstoragepool");
  return scanP == nullptr ? fail(EINVAL) : nameOf(fileSystem().pools, poolId, bufP, bufLen);
}

int kova_igetfilesetname(kova_iscan_t *scanP, int filesetId, char *bufP, int bufLen)
{
  count("kova_igetfilesetname");
  return scanP == nullptr ? fail(EINVAL) : nameOf(fileSystem().filesets, filesetId, bufP, bufLen);
}

int kova_getpoolname(const char *pathP, int poolId, char *bufP, int bufLen)
{
  count("kova_getpoolname");
  if (pathP == nullptr || !within(pathP, fileSystem().mountPath))
    return fail(EINVAL);
  return nameOf(fileSystem().pools, poolId, bufP, bufLen);
}

int kova_statfspool(const char *pathP, int *poolIdP, unsigned options, int *nPoolsP, kova_statfspool_rec *bufP)
{
  count("kova_statfspool");
  if (options != 0 || nPoolsP == nullptr || pathP == nullptr || !within(pathP, fileSystem().mountPath))
    return fail(EINVAL);
  if (fileSystem().poolError != 0)
    return fail(fileSystem().poolError);
  const std::vector<kova_statfspool_rec> &recs = fileSystem().poolRecords;
  if (bufP == nullptr)
  {
    *nPoolsP = static_cast<int>(recs.size());
    return 0;
  }
  if (poolIdP == nullptr || *nPoolsP <= 0)
    return fail(EINVAL);
  int done = 0;
  size_t k = 0;
  while (k < recs.size() && recs[k].poolId < *poolIdP)
    k++;
  for (; k < recs.size() && done < *nPoolsP; k++)
    bufP[done++] = recs[k];
  *poolIdP = k < recs.size() ? recs[k].poolId : -1;
  *nPoolsP = done;
  return 0;
}

kova_ifile_t *kova_iopen(kova_fssnap_handle_t *fsP, kova_ino_t ino, int openFlags, const kova_iattr *iattrP,
                         const char *symlinkP)
{
  count("kova_iopen");
  if (fsP == nullptr || openFlags != 0 || iattrP != nullptr || symlinkP != nullptr)
  {
    errno = fsP == nullptr ? EINVAL : ENOTSUP;
    return nullptr;
  }
  // A snapshot's root by its own number, as stat shows it.
  if (ino > 0xFFFF0000u)
  {
    if (fsP->snapId == 0 || ino != 0xFFFF0000u + (fsP->snapId & 0xFFFFu))
    {
      errno = EINVAL;
      return nullptr;
    }
    ino = kRootIno;
  }
  auto it = fileSystem().inodes.find(ino);
  if (it == fileSystem().inodes.end() || it->second.attr.ia_mode == 0 || it->second.iopenError != 0)
  {
    errno = it != fileSystem().inodes.end() && it->second.iopenError != 0 ? it->second.iopenError : ENOENT;
    return nullptr;
  }
  return new kova_ifile_t{ino, 0, {}};
}

int kova_ireaddir(kova_ifile_t *fileP, const kova_idirent **entPP)
{
  count("kova_ireaddir");
  if (fileP == nullptr || entPP == nullptr)
    return fail(EINVAL);
  *entPP = nullptr;
  auto it = fileSystem().inodes.find(fileP->ino);
  if (it == fileSystem().inodes.end())
    return fail(ENOENT);
  if (!S_ISDIR(it->second.attr.ia_mode))
    return fail(ENOTDIR);
  if (it->second.readdirError != 0)
    return fail(it->second.readdirError);
  const std::vector<kovafake::Entry> &entries = it->second.entries;
  if (fileP->at >= entries.size())
    return 0;
  const kovafake::Entry &e = entries[fileP->at++];
  kova_idirent &d = fileP->current;
  memset(&d, 0, sizeof d);
  d.d_version = kIdirentVersion;
  d.d_reclen = static_cast<uint16_t>(idirentLength(static_cast<int>(e.name.size())));
  d.d_file_type = e.type;
  d.d_ino = e.ino;
  d.d_gen = e.gen;
  memcpy(d.d_name, e.name.c_str(), e.name.size() < 255 ? e.name.size() : 255);
  *entPP = &d;
  return 0;
}

int kova_iclose(kova_ifile_t *fileP)
{
  count("kova_iclose");
  if (fileP == nullptr)
    return fail(EINVAL);
  delete fileP;
  return 0;
}

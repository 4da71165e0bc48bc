// The checks of KovaCallTable.h, one group per call family.
#include "qx/libkova/tests/KovaCallTable.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "qx/cfgmgr/kovaStat.h"
#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/kernext/kxDirectiveRecords.h"
#include "qx/kernext/records/kxFattrRecords.h"
#include "qx/libkova/libkova.h"

namespace {

class Table
{
 public:
  explicit Table(const CallTableSetup &s) : s(s) {}
  void check(const std::string &name, bool ok, const std::string &detail = "")
  {
    rows.push_back({name, ok, ok ? std::string() : detail + (errno != 0 ? " (errno " + err() + ")" : "")});
  }
  static std::string err() { return std::to_string(errno) + " " + strerror(errno); }
  std::string path(const std::string &name) const { return s.root + "/" + name; }

  void handles();
  void scans();
  void incremental();
  void byInode();
  void snapshotWalk();
  void pools();
  void fileControl();
  void acls();

  const CallTableSetup &s;
  std::vector<CallCheck> rows;
  std::map<std::string, uint32_t> inodeOf;  // by name below the root
};

void Table::handles()
{
  struct stat st = {};
  errno = 0;
  const bool statOk = kova_stat(s.root.c_str(), &st) == 0;
  check("kova_stat of the root: a directory, inode 3", statOk && S_ISDIR(st.st_mode) && st.st_ino == 3,
        "mode " + std::to_string(st.st_mode) + " inode " + std::to_string(st.st_ino));
  for (const std::string *n : {&s.file, &s.dir, &s.aclFile, &s.newFile})
    if (kova_stat(path(*n).c_str(), &st) == 0)
      inodeOf[*n] = static_cast<uint32_t>(st.st_ino);
  check("kova_stat of the files", inodeOf.size() == 4, std::to_string(inodeOf.size()) + " found");

  kova_fssnap_handle_t *byName = kova_get_fssnaphandle_by_name(("/dev/" + s.device).c_str(), nullptr);
  const char *p = byName != nullptr ? kova_get_pathname_from_fssnaphandle(byName) : nullptr;
  check("kova_get_fssnaphandle_by_name, kova_get_pathname_from_fssnaphandle", p != nullptr && s.root == p,
        p != nullptr ? p : "no handle or path");
  kova_free_fssnaphandle(byName);
  kova_fssnap_handle_t *fsP = kova_get_fssnaphandle_by_path(path(s.file).c_str());
  char dirName[1024] = {};
  errno = 0;
  const int rc = fsP != nullptr ? kova_get_snapdirname(fsP, dirName, sizeof dirName) : -1;
  check("kova_get_snapdirname: .snapshots", rc == 0 && strcmp(dirName, ".snapshots") == 0, dirName);
  check("kova_get_snapdirname with too small a buffer: ENOSPC",
        fsP != nullptr && kova_get_snapdirname(fsP, dirName, 5) == -1 && errno == ENOSPC);
  kova_fssnap_id_t id = {};
  FsSnapId d = {};
  if (fsP != nullptr && kova_get_fssnapid_from_fssnaphandle(fsP, &id) == 0)
    decodeFsSnapId(id.bytes, &d);
  check("kova_get_fssnapid_from_fssnaphandle of the active file system", d.magic == kFsSnapIdMagic && d.snapId == 0,
        "magic " + std::to_string(d.magic) + " snapshot " + std::to_string(d.snapId));
  kova_free_fssnaphandle(fsP);

  const std::string snapPath = s.root + "/.snapshots/" + s.snap;
  kova_fssnap_handle_t *snapP = kova_get_fssnaphandle_by_path(snapPath.c_str());
  FsSnapId sd = {};
  if (snapP != nullptr && kova_get_fssnapid_from_fssnaphandle(snapP, &id) == 0)
    decodeFsSnapId(id.bytes, &sd);
  p = snapP != nullptr ? kova_get_pathname_from_fssnaphandle(snapP) : nullptr;
  check("kova_get_fssnaphandle_by_path in a snapshot: its id and path",
        sd.magic == kFsSnapIdMagic && sd.snapId > 0 && p != nullptr && snapPath == p,
        "snapshot " + std::to_string(sd.snapId) + " path " + (p != nullptr ? p : "none"));
  kova_free_fssnaphandle(snapP);
  kova_fssnap_handle_t *byNameSnap = kova_get_fssnaphandle_by_name(s.device.c_str(), s.snap.c_str());
  p = byNameSnap != nullptr ? kova_get_pathname_from_fssnaphandle(byNameSnap) : nullptr;
  check("kova_get_fssnaphandle_by_name of a snapshot", p != nullptr && snapPath == p, p != nullptr ? p : "none");
  kova_free_fssnaphandle(byNameSnap);
  errno = 0;
  check("kova_get_fssnaphandle_by_name of no snapshot fails",
        kova_get_fssnaphandle_by_name(s.device.c_str(), "no-such-snapshot") == nullptr && errno != 0);
}

void Table::scans()
{
  check("kova_iattr: ia_uid at 16, ia_inode at 24, ia_mode at 12",
        offsetof(kova_iattr, ia_uid) == 16 && offsetof(kova_iattr, ia_inode) == 24 &&
            offsetof(kova_iattr, ia_mode) == 12 && sizeof(kova_iattr) == 104);
  kova_fssnap_handle_t *fsP = kova_get_fssnaphandle_by_path(s.root.c_str());
  kova_ino_t maxIno = 0;
  kova_iscan_t *scanP = fsP != nullptr ? kova_open_inodescan(fsP, nullptr, &maxIno) : nullptr;
  check("kova_open_inodescan, full", scanP != nullptr && maxIno > 3, "max " + std::to_string(maxIno));
  if (scanP == nullptr)
  {
    kova_free_fssnaphandle(fsP);
    return;
  }
  std::map<uint32_t, kova_iattr> seen;
  bool ascending = true;
  uint32_t last = 0;
  const kova_iattr *a = nullptr;
  int rc;
  while ((rc = kova_next_inode(scanP, 0, &a)) == 0 && a != nullptr)
  {
    ascending = ascending && (seen.empty() || a->ia_inode > last);
    last = a->ia_inode;
    seen[a->ia_inode] = *a;
  }
  check("kova_next_inode: ascending to the end, none at the end", rc == 0 && ascending && a == nullptr);
  const kova_iattr &f = seen[inodeOf[s.file]];
  check("the file's record: inode, uid, size, a regular file",
        f.ia_inode == inodeOf[s.file] && f.ia_uid == s.fileUid && static_cast<long long>(f.ia_size) == s.fileSize &&
            S_ISREG(f.ia_mode),
        "inode " + std::to_string(f.ia_inode) + " uid " + std::to_string(f.ia_uid) + " size " +
            std::to_string(f.ia_size));
  check("the root's record", seen.count(3) == 1 && S_ISDIR(seen[3].ia_mode));
  // A seek back and an end inode.
  const kova_iattr *b = nullptr;
  check("kova_seek_inode back to the file, then termIno past it ends the scan",
        kova_seek_inode(scanP, inodeOf[s.file]) == 0 && kova_next_inode(scanP, 0, &b) == 0 && b != nullptr &&
            b->ia_inode == inodeOf[s.file] && kova_next_inode(scanP, inodeOf[s.file] + 1, &b) == 0 && b == nullptr);
  char name[256] = {};
  check("kova_igetstoragepool 0", kova_igetstoragepool(scanP, 0, name, sizeof name) == 0 && s.pool0 == name, name);
  check("kova_igetfilesetname 0", kova_igetfilesetname(scanP, 0, name, sizeof name) == 0 && s.fileset0 == name, name);
  kova_close_inodescan(scanP);
  kova_free_fssnaphandle(fsP);
}

// The active file system scanned from the snapshot: the file made after
// it, not the one that was not changed since.
void Table::incremental()
{
  kova_fssnap_handle_t *snapP = kova_get_fssnaphandle_by_path((s.root + "/.snapshots/" + s.snap).c_str());
  kova_fssnap_handle_t *fsP = kova_get_fssnaphandle_by_path(s.root.c_str());
  kova_fssnap_id_t since = {};
  kova_iscan_t *scanP = nullptr;
  if (snapP != nullptr && fsP != nullptr && kova_get_fssnapid_from_fssnaphandle(snapP, &since) == 0)
    scanP = kova_open_inodescan(fsP, &since, nullptr);
  check("kova_open_inodescan from a snapshot", scanP != nullptr);
  std::map<uint32_t, kova_iattr> seen;
  const kova_iattr *a = nullptr;
  int rc = -1;
  while (scanP != nullptr && (rc = kova_next_inode(scanP, 0, &a)) == 0 && a != nullptr)
    seen[a->ia_inode] = *a;
  check("the incremental scan: the new file, not the unchanged one",
        rc == 0 && seen.count(inodeOf[s.newFile]) == 1 && seen.count(inodeOf[s.file]) == 0,
        std::to_string(seen.size()) + " records");
  const kova_iattr &gone = seen[s.goneIno];
  check("the incremental scan: the removed file, mode 0 and no links",
        gone.ia_inode == s.goneIno && s.goneIno != 0 && gone.ia_mode == 0 && gone.ia_nlink == 0,
        "inode " + std::to_string(gone.ia_inode) + " mode " + std::to_string(gone.ia_mode) + " links " +
            std::to_string(gone.ia_nlink));
  kova_close_inodescan(scanP);
  kova_fssnap_id_t own = {};
  errno = 0;
  check("kova_open_inodescan from the active file system's own identity: EINVAL",
        fsP != nullptr && kova_get_fssnapid_from_fssnaphandle(fsP, &own) == 0 &&
            kova_open_inodescan(fsP, &own, nullptr) == nullptr && errno == EINVAL);
  kova_free_fssnaphandle(snapP);
  kova_free_fssnaphandle(fsP);
}

void Table::byInode()
{
  check("kova_idirent: type at 6, inode at 8, name at 16",
        offsetof(kova_idirent, d_file_type) == 6 && offsetof(kova_idirent, d_ino) == 8 &&
            offsetof(kova_idirent, d_name) == 16);
  kova_fssnap_handle_t *fsP = kova_get_fssnaphandle_by_path(s.root.c_str());
  kova_ifile_t *dirP = fsP != nullptr ? kova_iopen(fsP, 3, 0, nullptr, nullptr) : nullptr;
  check("kova_iopen of inode 3", dirP != nullptr);
  std::map<std::string, std::pair<uint32_t, uint16_t>> entries;
  const kova_idirent *e = nullptr;
  int rc = -1;
  while (dirP != nullptr && (rc = kova_ireaddir(dirP, &e)) == 0 && e != nullptr)
    entries[e->d_name] = {e->d_ino, e->d_file_type};
  check("kova_ireaddir: . and .. as directories, to the end",
        rc == 0 && entries.count(".") == 1 && entries["."].second == 4 && entries.count("..") == 1);
  check("kova_ireaddir: the file (type 8) and the directory (type 4)",
        entries[s.file] == std::make_pair(inodeOf[s.file], uint16_t(8)) &&
            entries[s.dir] == std::make_pair(inodeOf[s.dir], uint16_t(4)));
  check("kova_iclose", dirP != nullptr && kova_iclose(dirP) == 0);
  kova_ifile_t *fileP = fsP != nullptr ? kova_iopen(fsP, inodeOf[s.file], 0, nullptr, nullptr) : nullptr;
  errno = 0;
  check("kova_ireaddir of a regular file: ENOTDIR",
        fileP != nullptr && kova_ireaddir(fileP, &e) == -1 && errno == ENOTDIR);
  if (fileP != nullptr)
    (void)kova_iclose(fileP);
  errno = 0;
  check("kova_iopen of inode 2 fails", fsP != nullptr && kova_iopen(fsP, 2, 0, nullptr, nullptr) == nullptr);
  kova_free_fssnaphandle(fsP);
}

// The snapshot walked by inode as a backup walks it: its root by the
// inode its path has, through a handle of that path, then a directory by
// the inode of its entry.
void Table::snapshotWalk()
{
  const std::string snapPath = s.root + "/.snapshots/" + s.snap;
  struct stat st = {};
  kova_fssnap_handle_t *snapP = kova_get_fssnaphandle_by_path(snapPath.c_str());
  kova_ifile_t *dirP = nullptr;
  if (snapP != nullptr && kova_stat(snapPath.c_str(), &st) == 0)
    dirP = kova_iopen(snapP, static_cast<kova_ino_t>(st.st_ino), 0, nullptr, nullptr);
  check("kova_iopen of the snapshot's root by its path's inode", dirP != nullptr,
        "inode " + std::to_string(st.st_ino));
  std::map<std::string, uint32_t> names;
  const kova_idirent *e = nullptr;
  int rc = -1;
  while (dirP != nullptr && (rc = kova_ireaddir(dirP, &e)) == 0 && e != nullptr)
    names[e->d_name] = e->d_ino;
  check("kova_ireaddir of the snapshot's root: the file and the directory",
        rc == 0 && names.count(s.file) == 1 && names.count(s.dir) == 1,
        std::to_string(names.size()) + " names in inode " + std::to_string(st.st_ino) + ", rc " + std::to_string(rc));
  if (s.snapshotContents)
    check("the snapshot's root as it was: the removed file, not the new one",
          names.count(s.goneFile) == 1 && names.count(s.newFile) == 0);
  if (dirP != nullptr)
    (void)kova_iclose(dirP);
  kova_ifile_t *subP = names.count(s.dir) == 1 && snapP != nullptr
                           ? kova_iopen(snapP, names[s.dir], 0, nullptr, nullptr)
                           : nullptr;
  names.clear();
  rc = -1;
  while (subP != nullptr && (rc = kova_ireaddir(subP, &e)) == 0 && e != nullptr)
    names[e->d_name] = e->d_ino;
  check("kova_iopen of a directory of the snapshot by its entry's inode", rc == 0 && names.count(".") == 1);
  if (subP != nullptr)
    (void)kova_iclose(subP);
  kova_free_fssnaphandle(snapP);
}

void Table::pools()
{
  int n = -1;
  int next = 0;
  check("kova_statfspool without a buffer: the pool count",
        kova_statfspool(s.root.c_str(), &next, 0, &n, nullptr) == 0 && n == s.pools, std::to_string(n));
  kova_statfspool_rec recs[8] = {};
  int want = 8;
  next = 0;
  check("kova_statfspool: pool 0's record, then no next pool",
        kova_statfspool(s.root.c_str(), &next, 0, &want, recs) == 0 && want == s.pools && recs[0].poolId == 0 &&
            next == -1,
        std::to_string(want) + " records, next " + std::to_string(next));
  char name[256] = {};
  check("kova_getpoolname 0", kova_getpoolname(s.root.c_str(), 0, name, sizeof name) == 0 && s.pool0 == name, name);
}

void Table::fileControl()
{
  const int fd = open(path(s.file).c_str(), O_RDWR);
  // A storage-pool directive naming no pool: refused, the reason in it.
  alignas(8) char buf[64] = {};
  auto *h = reinterpret_cast<kovaFcntlHeader_t *>(buf);
  auto *r = reinterpret_cast<kovaSetStoragePool_t *>(buf + sizeof *h);
  h->totalLength = sizeof *h + 32;
  h->version = kFcntlVersion;
  r->head.length = 32;
  r->head.type = FCNTL_SET_STORAGE_POOL;
  strcpy(buf + sizeof *h + sizeof *r, "nosuch");
  errno = 0;
  check("kova_fcntl 2006 to pool \"nosuch\": refused with reason 7",
        fd >= 0 && kova_fcntl(fd, buf) != 0 && r->reason[0] == 7, "reason " + std::to_string(r->reason[0]));
  kova_remote_stat rs = {};
  check("qxattr 22: the file's inode and mode",
        qxattr(path(s.file).c_str(), REMOTE_STAT, &rs, nullptr) >= 0 && rs.inodeNum == inodeOf[s.file] &&
            S_ISREG(rs.mode),
        "inode " + std::to_string(rs.inodeNum));
  // Direct I/O on and off: the attribute block's pointers are 32-bit
  // addresses, so it lies in static data.
  static char attrName[] = "DIRECTIO";
  static char value;
  static qxxattr entry;
  static qxxattrs block;
  bool fattrOk = fd >= 0;
  for (char v : {1, 0})
  {
    value = v;
    entry = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(attrName)), 8,
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&value)), 1};
    block = {3, 1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&entry))};  // kind 3: direct I/O
    fattrOk = fattrOk && qxfattr(fd, XATTR_SET, &block, nullptr) == 0;
  }
  check("qxfattr: direct I/O set and cleared", fattrOk);
  if (fd >= 0)
    close(fd);
}

void Table::acls()
{
  alignas(8) char small[24] = {};
  const uint32_t cap = sizeof small;
  memcpy(small + aclOffLength, &cap, sizeof cap);
  memcpy(small + aclOffVersion, &aclVersionPosix, sizeof aclVersionPosix);
  small[aclOffKind] = 1;
  errno = 0;
  const int rc = kova_getacl(path(s.aclFile).c_str(), 2, small);
  uint32_t need = 0;
  memcpy(&need, small, sizeof need);
  check("kova_getacl with a 24-byte buffer: 28 and the length needed", rc == -1 && errno == 28 && need > 24,
        "need " + std::to_string(need));
  if (need <= 24 || need > 65536)
    return;
  std::string acl(need, '\0');
  memcpy(acl.data(), &need, sizeof need);
  memcpy(acl.data() + aclOffVersion, &aclVersionPosix, sizeof aclVersionPosix);
  acl[aclOffKind] = 1;
  check("kova_getacl with the length needed", kova_getacl(path(s.aclFile).c_str(), 2, acl.data()) == 0);
  check("kova_putacl of what was read", kova_putacl(path(s.aclFile).c_str(), 0, acl.data()) == 0);
}

}  // namespace

std::vector<CallCheck> runCallTable(const CallTableSetup &s)
{
  Table t(s);
  t.handles();
  t.scans();
  t.incremental();
  t.byInode();
  t.snapshotWalk();
  t.pools();
  t.fileControl();
  t.acls();
  return t.rows;
}

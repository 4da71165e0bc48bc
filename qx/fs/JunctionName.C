// Junction forms, junction paths and fileset name lists (see
// JunctionName.h).
#include "qx/fs/JunctionName.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qx/cfgmgr/StringList.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/RepositoryQueries.h"
#include "qx/fs/DirFileCached.h"
#include "qx/fs/DirRead.h"
#include "qx/fs/DirUpdate.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetLookup.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/Conflict.h"

namespace {

const Errno E_TOO_LONG = 7;
const Errno E_GO_ON = 11;  // one component found, the walk goes on at the parent
const int PathBufSize = 1025;

// Collects the name of the first entry that names the child.
class ChildFinder : public DirFiller
{
 public:
  ChildFinder(int32_t ino, uint32_t gen) : childIno(ino), childGen(gen) {}
  ~ChildFinder() override { delete[] scratchP; }
  ChildFinder(const ChildFinder &) = delete;
  ChildFinder &operator=(const ChildFinder &) = delete;

  int fill(const char *nameP, int nameLen, uint64_t, uint32_t inodeNum, uint32_t, uint32_t gen) override
  {
    if (found || static_cast<int32_t>(inodeNum) != childIno)
      return 0;
    if (childGen != 0xFFFFFFFFu && (gen & 0xFFFFu) != (childGen & 0xFFFFu))
      return 0;
    // "." and ".." never name a child from its parent.
    if ((nameLen == 1 && nameP[0] == '.') || (nameLen == 2 && nameP[0] == '.' && nameP[1] == '.'))
      return 0;
    name.assign(nameP, static_cast<size_t>(nameLen));
    found = true;
    return -1;
  }
  char *scratch(int bytes) override
  {
    delete[] scratchP;
    scratchP = new (std::nothrow) char[static_cast<size_t>(bytes)];
    return scratchP;
  }

  bool found = false;
  std::string name;

 private:
  int32_t childIno;
  uint32_t childGen;
  char *scratchP = nullptr;
};

// The directory locked xw with its inode read in its own operation.
Errno lockDir(StripeGroup *sgP, const FileUID &dir, FSOperation &op, OpenFile **ofPP)
{
  Errno err = op.createLockedFile(sgP, dir, 0, lm_xw, ofPP, nullptr, 0);
  if (err == E_OK)
    err = (*ofPP)->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr);
  return err;
}

// Puts text in front of path.
void prepend(std::string &path, const std::string &text)
{
  path.insert(0, text);
}

// The mount point, with the snapshot's directory and name for a snapshot.
Errno rootText(StripeGroup *sgP, int32_t snapId, std::string *textP)
{
  // The repository names the mount point of a file system this node has
  // not mounted through its helper yet.
  if (sgP->mountPointP.get() == nullptr || sgP->mountPointP.get()[0] == '\0')
  {
    char options[REPO_LINE_LEN] = {};
    char mp[REPO_PATH_LEN] = {};
    Errno err = getEFOptions(sgP->getName(), sizeof options - 1, options, -1, 1, mp);
    if (err == E_OK && mp[0] != '\0')
      err = sgP->setMountPoint(mp);
    if (err != E_OK)
      return err;
  }
  const char *mp = sgP->mountPointP.get();
  std::string t = mp != nullptr ? mp : "";
  if (snapId != 0)
  {
    SGSnapInfo info;
    Errno err = sgP->getSnapItemViaId(snapId, &info);
    if (err != E_OK)
      return err;
    const char *link = sgP->sgDesc.snaplinkNameP;
    t += "/";
    t += link != nullptr && link[0] != '\0' ? link : ".snapshots";
    t += "/";
    t += info.snapDirNameP != nullptr && info.snapDirNameP[0] != '\0' ? info.snapDirNameP : "<none>";
  }
  if (t.size() >= PathBufSize)
    return E_TOO_LONG;
  *textP = t;
  return E_OK;
}

// `FindEntryName`: the component of dir (of the fileset fsP) in *textP:
// 0 when it is the top of the path, 11 with the parent's id and fileset
// when the walk goes on there, or an error.
Errno FindEntryName(StripeGroup *sgP, const FileUID &dir, Fileset *fsP, std::string *textP, FileUID *parentP,
                    int32_t *parentFsetP)
{
  if (dir.inodeNum == -1)
    return E_NOENT;
  if (dir.inodeNum == FsRootDirInode)
    return rootText(sgP, dir.snapId, textP);
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = lockDir(sgP, dir, op, &ofP);
  const bool isRoot = err == E_OK && ofP->metadata.isFilesetRoot();
  const uint32_t gen = err == E_OK ? ofP->metadata.getGeneration().get() : 0;
  op.relAllLocks();
  FileUID dotdot;
  if (err == E_OK)
    err = lookupFile(dir, "..", sgP, &dotdot);
  if (err != E_OK)
    return err;
  if (dotdot.inodeNum == dir.inodeNum)
  {
    // A fileset's root seen from outside: it is linked nowhere here.
    *textP = std::string("<") + fsP->name() + ">";
    if (textP->size() >= PathBufSize)
      return E_TOO_LONG;
    if (dir.snapId == 0)
      return E_OK;
    *parentP = FileUID::anyGeneration(FsRootDirInode, dir.snapId, 0);
    parentP->gen = Be32(FsRootDirGeneration);
    *parentFsetP = 0;
    return E_GO_ON;
  }
  // The parent lies in this fileset, or for a fileset's root in the one
  // that holds its junction.
  const int32_t parentFset = isRoot ? fsP->parentFilesetId : fsP->filesetId;
  if (parentFset < 0)
    return E_NOENT;
  FileUID parent = FileUID::anyGeneration(dotdot.inodeNum, dir.snapId, parentFset);
  char name[MAX_DIR_NAME + 1];
  err = searchDirByInode(sgP, parent, dir.inodeNum, gen, name, sizeof name);
  if (err != E_OK)
    return err;
  *textP = name;
  *parentP = parent;
  *parentFsetP = parentFset;
  return E_GO_ON;
}

// `FindFilesetsBestSnapshot`: the snapshot version of a deleted fileset to
// show; *fsPP the record to walk from (the given one, or one held ro that
// *heldP names for release), *snapP its snapshot (0: none chosen).
Errno bestSnapshot(StripeGroup *sgP, Fileset *fsP, Fileset **fsPP, int32_t *snapP, bool *inUseP, Fileset **heldP)
{
  *fsPP = fsP;
  *snapP = 0;
  *inUseP = false;
  int32_t c = fsP->lastSnapId == -1 ? sgP->getMaxSnapId() : Fileset::earlierSnapId(sgP, fsP->lastSnapId + 1);
  int32_t first = -1;
  while (c != -1 && c > 0 && c > fsP->beforeSnapId)
  {
    Fileset *sP = nullptr;
    if (sgP->isSnapshotValid(c))
    {
      Errno err = findFilesetById(sgP, fsP->filesetId, c, lm_ro, &sP);
      if (err == E_OK && sP->status == fsStatusInUse)
      {
        *fsPP = *heldP = sP;
        *snapP = c;
        *inUseP = true;
        return E_OK;
      }
      if (sP != nullptr)
        sP->release(lm_ro);
      if (err != E_OK && err != E_NOENT)
        return err;
      if (first == -1)
        first = c;
    }
    c = Fileset::earlierSnapId(sgP, c);
  }
  if (first == -1)
    return E_OK;
  Fileset *rootP = nullptr;
  Errno err = findFilesetById(sgP, 0, first, lm_ro, &rootP);
  if (err != E_OK)
    return err;
  *fsPP = *heldP = rootP;
  *snapP = first;
  return E_OK;
}

// The walk from the fileset's root up to the top.
Errno walkUp(StripeGroup *sgP, Fileset *fsP, int32_t snapId, std::string *pathP)
{
  Fileset *curP = fsP;
  Fileset *heldP = nullptr;
  FileUID at = FileUID::anyGeneration(curP->rootInodeNum, snapId, curP->filesetId);
  Errno err = E_OK;
  for (int steps = 0; err == E_OK; steps++)
  {
    std::string text;
    FileUID parent;
    int32_t parentFset = -1;
    err = FindEntryName(sgP, at, curP, &text, &parent, &parentFset);
    if (err != E_OK && err != E_GO_ON)
      break;
    prepend(*pathP, text);
    if (pathP->size() >= PathBufSize || steps > PathBufSize)
    {
      err = E_TOO_LONG;
      break;
    }
    if (err == E_OK)
      break;
    prepend(*pathP, "/");
    err = E_OK;
    if (parentFset != curP->filesetId)
    {
      Fileset *nextP = nullptr;
      err = findFilesetById(sgP, parentFset, snapId, lm_ro, &nextP);
      if (err != E_OK)
        break;
      if (heldP != nullptr)
        heldP->release(lm_ro);
      curP = heldP = nextP;
    }
    at = parent;
  }
  if (heldP != nullptr)
    heldP->release(lm_ro);
  return err;
}

}  // namespace

Errno parseJuncName(const char *text, int32_t *inodeP, const char **restP)
{
  if (text == nullptr || strncmp(text, "/KOVA:", JunctionPrefixLen) != 0)
    return E_INVAL;
  const char *p = text + JunctionPrefixLen;
  if (*p < '0' || *p > '9')
    return E_INVAL;
  errno = 0;
  char *end = nullptr;
  unsigned long long n = strtoull(p, &end, 10);
  if (errno != 0 || n == 0 || n == ~0ULL || end == nullptr || *end != '/')
    return E_INVAL;
  *inodeP = static_cast<int32_t>(static_cast<uint32_t>(n));
  *restP = end;
  return E_OK;
}

Errno findIdFromJuncName(StripeGroup *sgP, const char *text, int32_t *idP)
{
  *idP = -1;
  int32_t ino = -1;
  const char *rest = nullptr;
  Errno err = parseJuncName(text, &ino, &rest);
  if (err != E_OK)
    return err;
  if (static_cast<uint32_t>(ino) == 0xFFFFFFFFu || static_cast<uint32_t>(ino) == 0xFFFF0000u)
    return E_INVAL;
  FSOperation op;
  OpenFile *ofP = nullptr;
  err = lockDir(sgP, FileUID::anyGeneration(ino, 0, -1), op, &ofP);
  if (err == E_OK)
    *idP = ofP->metadata.getFilesetId();
  op.relAllLocks();
  return err;
}

Errno searchDirByInode(StripeGroup *sgP, const FileUID &dir, int32_t childInode, uint32_t childGen, char *name,
                       int nameSize)
{
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = lockDir(sgP, dir, op, &ofP);
  ChildFinder finder(childInode, childGen);
  if (err == E_OK)
  {
    CachedDirFile df(&op);
    DirOp dop(&df);
    uint64_t offset = 0;
    int needed = op.lockmode;
    while (err == E_OK && !finder.found && offset != DirReadEnd)
    {
      const uint64_t before = offset;
      err = dop.readDir(&finder, &offset, &needed);
      if (err == E_OK && offset == before && !finder.found)
        break;
    }
    dop.releaseAll();
  }
  op.relAllLocks();
  if (err != E_OK)
    return err;
  if (!finder.found)
    return E_NOENT;
  if (finder.name.size() + 1 > static_cast<size_t>(nameSize))
    return E_TOO_LONG;
  memcpy(name, finder.name.c_str(), finder.name.size() + 1);
  return E_OK;
}

bool junctionInSnapshot(StripeGroup *sgP, const char *path)
{
  std::string mp;
  if (path == nullptr || rootText(sgP, 0, &mp) != E_OK)
    return false;
  if (mp == "/")
    mp.clear();
  const std::string p = path;
  if (p.compare(0, mp.size(), mp) != 0 || p.size() <= mp.size() || p[mp.size()] != '/')
    return false;
  std::vector<std::string> parts;
  for (size_t at = mp.size(); at < p.size();)
  {
    const size_t next = std::min(p.find('/', at + 1), p.size());
    if (next > at + 1)
      parts.push_back(p.substr(at + 1, next - at - 1));
    at = next;
  }
  if (!parts.empty())
    parts.pop_back();  // the entry the command makes or names
  const char *linkP = sgP->sgDesc.snaplinkNameP;
  const std::string link = linkP != nullptr && linkP[0] != '\0' ? linkP : ".snapshots";
  if (std::find(parts.begin(), parts.end(), link) == parts.end())
    return false;
  FileUID at = FileUID::anyGeneration(FsRootDirInode, 0, -1);
  for (const std::string &c : parts)
  {
    FileUID found;
    Errno err = lookupFile(at, c.c_str(), sgP, &found);
    if (err == E_NOENT && c == link)
      return true;
    if (err != E_OK)
      return false;
    at = FileUID::anyGeneration(found.inodeNum, 0, -1);
  }
  return false;
}

Errno FindJunctionName(StripeGroup *sgP, Fileset *fsP, char **pathP)
{
  *pathP = nullptr;
  Fileset *walkP = fsP;
  Fileset *heldP = nullptr;
  int32_t snapId = 0;
  bool inUse = fsP->status == fsStatusInUse;
  Errno err = E_OK;
  if (fsP->status == fsStatusDeleted || fsP->status == fsStatusBeingDeleted)
    err = bestSnapshot(sgP, fsP, &walkP, &snapId, &inUse, &heldP);
  std::string path;
  if (err == E_OK && !inUse)
  {
    path = "--";
    if (snapId != 0)
    {
      path.insert(0, "/");
      std::string top;
      err = rootText(sgP, snapId, &top);
      path.insert(0, top);
    }
  }
  else if (err == E_OK && walkP->rootInodeNum == FsRootDirInode)
    err = rootText(sgP, snapId, &path);
  else if (err == E_OK)
    err = walkUp(sgP, walkP, snapId, &path);
  if (heldP != nullptr)
    heldP->release(lm_ro);
  if (err != E_OK)
    return err;
  *pathP = strdup(path.c_str());
  return *pathP != nullptr ? E_OK : E_NOMEM;
}

Errno ParseFilesetList(const char *text, FilesetList *listP)
{
  StringList *names = nullptr;
  Errno err = ParseStringToList(text, ',', &names);
  if (err != E_OK)
    return err;
  for (StringList *e = names; e != nullptr && err == E_OK; e = e->next)
  {
    err = listP->add(e->text, static_cast<int>(strlen(e->text)));
    if (err == E_EXIST)
      err = E_INVAL;
  }
  StringList::freeList(names);
  if (err == E_OK && listP->count == 0)
    err = E_INVAL;
  return err;
}

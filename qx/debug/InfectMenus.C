// The fault injector's metadata and inode map menus (Infect.h).  Changes
// of the metadata menu stay in the image until "commit"; the inode map
// menu changes the in-memory map of a file system open on this node only.
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/debug/DbFormat.h"
#include "qx/debug/DbSector.h"
#include "qx/debug/Infect.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/LLCachedRecAddr.h"
#include "qx/fs/alloci/InodeAllocSegment.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int LineLen = 1024;

// One menu value: "+n" adds, "-n" subtracts, anything else replaces, in
// decimal; no word repeats the last value as a replacement.
struct MenuValue
{
  int64_t last = 0;
  bool haveLast = false;

  // False (with the reason printed) when there is no value to use.
  bool take(int fd, const char *w, int64_t old, int64_t *newP)
  {
    if (w == nullptr || *w == '\0')
    {
      if (!haveLast)
      {
        (void)cprintf(fd, 0, 0, "No value given yet in this menu: nothing changed.\n");
        return false;
      }
      *newP = last;
      return true;
    }
    const bool rel = w[0] == '+' || w[0] == '-';
    const char *p = rel ? w + 1 : w;
    char *end = nullptr;
    const long long v = strtoll(p, &end, 10);
    if (end == p || !(*end == '\0'))
    {
      (void)cprintf(fd, 0, 0, "Value \"%s\" is not a decimal number: nothing changed.\n", w);
      return false;
    }
    const int64_t n = w[0] == '-' ? -v : v;
    last = n;
    haveLast = true;
    *newP = rel ? static_cast<int64_t>(static_cast<uint64_t>(old) + static_cast<uint64_t>(n)) : n;
    return true;
  }
};

const char *levelName(int level)
{
  return level == 0 ? "Inode" : level == 1 ? "Direct" : level == 2 ? "Indirect" : "other";
}

// "commit": the image written to every replica of its record.
void commit(int fd, int inodeNum, StripeGroup *sgP, Buffer *bufP, const LLCachedRecAddr &recda, bool cksmChanged)
{
  Inode *ip = reinterpret_cast<Inode *>(dataOf(bufP));
  if (!cksmChanged)
    ip->checksum.set(0x42);
  infect::prtInode(fd, dataOf(bufP), sgP);
  const int sectors = sgP->sgDesc.inodeSize / dbSectorSize(sgP) > 0 ? sgP->sgDesc.inodeSize / dbSectorSize(sgP) : 1;
  for (int r = 0; r < recda.recDA.nValidDiskAddrs && r < RepDiskAddr::MAX_REPLICAS; r++)
  {
    const DiskAddr96 &da = recda.recDA.da[r];
    Errno err = dbWritable(fd, sgP, da, sectors) ? sgP->writeDA(da, sectors, bufP, 0) : 19;
    if (err != E_OK)
      (void)cprintf(fd, 0, 0, "RC=%d writing inode %d at sector %d:%lld\n", err, inodeNum, shownDiskNum(da),
                    static_cast<long long>(da.getSector()));
  }
}

// One line of the metadata menu; false leaves it.
bool metadataLine(int fd, int inodeNum, StripeGroup *sgP, Buffer *bufP, const LLCachedRecAddr &recda,
                  const char *field, const char *valueWord, MenuValue *vP, bool *cksmP)
{
  Inode *ip = reinterpret_cast<Inode *>(dataOf(bufP));
  int64_t v = 0;
  if (field == nullptr)
    infect::metaUsage(fd);
  else if (strcmp(field, "q") == 0 || strcmp(field, "quit") == 0)
    return false;
  else if (strcmp(field, "fb") == 0 || strcmp(field, "fs") == 0)
  {
    Be64 &f = field[1] == 'b' ? ip->nFullBlocks : ip->fileSize;
    const int64_t old = static_cast<int64_t>(f.get());
    if (vP->take(fd, valueWord, old, &v))
    {
      f.set(static_cast<uint64_t>(v));
      (void)cprintf(fd, 0, 0, field[1] == 'b' ? "Changing number of full blocks from %lld to %lld\n"
                                              : "Changing number of file side from %lld to %lld\n",
                    static_cast<long long>(old), static_cast<long long>(v));
    }
  }
  else if (strcmp(field, "sb") == 0)
  {
    const int old = ip->lastBlockSubblocks;
    if (vP->take(fd, valueWord, old, &v))
    {
      const int32_t now = static_cast<int32_t>(v);
      ip->lastBlockSubblocks = static_cast<uint8_t>(now);
      (void)cprintf(fd, 0, 0, "Changing number of last block subblocks from %d to %d\n", old, now);
    }
  }
  else if (strcmp(field, "cksm") == 0)
  {
    const uint32_t old = ip->checksum.get();
    ip->checksum.set(old * 2);
    *cksmP = true;
    (void)cprintf(fd, 0, 0, "Changing checksum from 0x%X to 0x%X\n", old, ip->checksum.get());
  }
  else if (strcmp(field, "indlvl") == 0)
  {
    const int old = IB_indirectionLevel.get(ip->statusLevel);
    const int now = valueWord == nullptr ? -1
                    : strcmp(valueWord, "Direct") == 0   ? 1
                    : strcmp(valueWord, "Indirect") == 0 ? 2
                    : strcmp(valueWord, "Inode") == 0    ? 0
                                                         : -1;
    if (now < 0)
      infect::metaUsage(fd);
    else
    {
      IB_indirectionLevel.set(ip->statusLevel, static_cast<unsigned>(now));
      (void)cprintf(fd, 0, 0, "Changing indirection level from %s to %s\n", levelName(old), levelName(now));
    }
  }
  else if (strcmp(field, "gen") == 0)
  {
    const int32_t old = static_cast<int32_t>(ip->generation.get());
    if (vP->take(fd, valueWord, old, &v))
    {
      ip->generation.set(static_cast<uint32_t>(v));
      (void)cprintf(fd, 0, 0, "Changing generation from %d to %d\n", old, static_cast<int32_t>(v));
    }
  }
  else if (strcmp(field, "link") == 0)
  {
    const int old = ip->nlink.get();
    if (vP->take(fd, valueWord, old, &v))
    {
      const int32_t now = static_cast<int32_t>(v);
      ip->nlink.set(static_cast<uint16_t>(now));
      (void)cprintf(fd, 0, 0, "Changing nlink from %d to %d\n", old, now);
    }
  }
  else if (strcmp(field, "commit") == 0)
    commit(fd, inodeNum, sgP, bufP, recda, *cksmP);
  else if (strcmp(field, "show") == 0)
    infect::prtInode(fd, dataOf(bufP), sgP);
  else
    infect::metaUsage(fd);
  return true;
}

}  // namespace

namespace infect
{

void DoMetadata(int fd, int inodeNum, StripeGroup *sgP, const char *field, const char *rest)
{
  char first[LineLen];
  strncpy(first, rest != nullptr ? rest : "", sizeof first - 1);
  first[sizeof first - 1] = '\0';
  char *save = nullptr;
  const char *value = strtok_r(first, " \t", &save);
  Buffer *bufP = newDbBuffer(sgP->sgDesc.inodeSize, DbBufInode);
  if (bufP == nullptr)
    return;
  LLCachedRecAddr recda;
  // What was not read is never written: the menu ends without its image.
  if (readInode(fd, inodeNum, bufP, sgP, &recda) != E_OK)
  {
    delete bufP;
    return;
  }
  MenuValue v;
  bool cksmChanged = false;
  bool go = metadataLine(fd, inodeNum, sgP, bufP, recda, field, value, &v, &cksmChanged);
  while (go)
  {
    char line[LineLen];
    if (cgets(line, sizeof line, fd, 0, 0, "Metadata> ") != E_OK)
      break;
    line[strcspn(line, "\n")] = '\0';
    save = nullptr;
    const char *f = strtok_r(line, " \t", &save);
    const char *w = f != nullptr ? strtok_r(nullptr, " \t", &save) : nullptr;
    go = metadataLine(fd, inodeNum, sgP, bufP, recda, f, w, &v, &cksmChanged);
  }
  delete bufP;
}

void DoIMap(int fd, StripeGroup *sgP)
{
  int inodeNum = 0;
  char line[LineLen] = "";
  const char *cmd = nullptr;
  const char *valueWord = nullptr;
  for (;;)
  {
    if (cmd != nullptr && strcmp(cmd, "show") == 0)
      DoInode(fd, inodeNum, sgP, 1);
    else if (cmd != nullptr && strcmp(cmd, "set") == 0 && valueWord != nullptr)
    {
      FileSystem *fsP = sgP->fsP.get();
      SGInodeMap *mapP = fsP != nullptr ? fsP->inodeMapP : nullptr;
      char *end = nullptr;
      const long value = strtol(valueWord, &end, 10);
      InodeAllocSegment *segP = nullptr;
      int32_t bit = 0;
      if (mapP == nullptr)
        (void)cprintf(fd, 0, 0, "The file system is not open on this node: it has no inode map here.\n");
      else if (end == valueWord || *end != '\0' || value < 0 || value > 3)
        (void)cprintf(fd, 0, 0, "Invalid inode map state %s: it must be 0 to 3.\n", valueWord);
      else
      {
        mapP->mutex.acquire();
        Errno err = mapP->locate(inodeNum, &segP, &bit);
        FatBit old = 0;
        if (err == E_OK && (segP == nullptr || segP->mapP == nullptr))
          err = E_NOENT;
        if (err == E_OK)
          err = segP->mapP->setToValue(bit, static_cast<FatBit>(value), &old);
        mapP->mutex.release();
        if (err != E_OK)
          (void)cprintf(fd, 0, 0, "Inode %d lies outside the inode map: nothing changed.\n", inodeNum);
        else
          DoInode(fd, inodeNum, sgP, 1);
      }
    }
    else if (cmd != nullptr && (strcmp(cmd, "quit") == 0 || strcmp(cmd, "q") == 0))
      return;
    ImapUsage(fd);
    if (cgets(line, sizeof line, fd, 0, 0, "Inode Map> ") != E_OK)
      return;
    line[strcspn(line, "\n")] = '\0';
    char *save = nullptr;
    cmd = strtok_r(line, " \t", &save);
    const char *ino = cmd != nullptr ? strtok_r(nullptr, " \t", &save) : nullptr;
    valueWord = ino != nullptr ? strtok_r(nullptr, " \t", &save) : nullptr;
    if (ino != nullptr)
    {
      const bool hex = ino[0] == '0' && ino[1] == 'x';
      char *end = nullptr;
      const long long n = strtoll(hex ? ino + 2 : ino, &end, hex ? 16 : 10);
      if (end != (hex ? ino + 2 : ino) && n >= 0 && n <= INT32_MAX)
        inodeNum = static_cast<int>(n);
    }
  }
}

}  // namespace infect

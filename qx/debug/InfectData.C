// The fault injector's data menu and its byte dump (Infect.h): bytes of
// one data block changed to a pattern or zeros in memory, and written to
// the block's first replica on "commit".
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/debug/DbFormat.h"
#include "qx/debug/DbSector.h"
#include "qx/debug/Infect.h"
#include "qx/debug/InfectTree.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/LLCachedRecAddr.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int DataLineLen = 1024;

const char DataUsageText[] =
    "Data Commands:\n"
    "  offset length [pattern]           - change data to pattern or 0's\n"
    "  block#:subblock# length [pattern] - change data to pattern or 0's\n"
    "  show                              - display block contents\n"
    "  commit                            - write changed data\n"
    "  quit or q                         - done changing data\n";

// The change waiting for "commit".
struct Pending
{
  Buffer *blockP = nullptr;
  DiskAddr96 da;
  int inBlock = 0;
  int64_t length = 0;
  ~Pending() { delete blockP; }
};

bool decimal64(const char *w, int64_t *vP)
{
  if (w == nullptr || *w == '\0')
    return false;
  char *end = nullptr;
  const long long v = strtoll(w, &end, 10);
  if (end == w || *end != '\0')
    return false;
  *vP = v;
  return true;
}

// One change line: the block read afresh and changed into pP.
void changeLine(int fd, StripeGroup *sgP, Buffer *inoBufP, const char *pos, const char *lenWord, const char *pattern,
                Pending *pP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const Inode *ip = reinterpret_cast<const Inode *>(dataOf(inoBufP));
  const int64_t blockBytes = d.dataBytesPerFullBlock > 0 ? d.dataBytesPerFullBlock : 1;
  int64_t length = 0;
  int64_t block = 0;
  int64_t sub = 0;
  int64_t offset = 0;
  int64_t inBlock = 0;
  const char *colon = strchr(pos, ':');
  bool ok = decimal64(lenWord, &length) && length > 0;
  if (ok && colon != nullptr)
  {
    char first[64];
    const size_t n = static_cast<size_t>(colon - pos);
    ok = n > 0 && n < sizeof first;
    if (ok)
    {
      memcpy(first, pos, n);
      first[n] = '\0';
      ok = decimal64(first, &block) && decimal64(colon + 1, &sub) && block >= 0 && sub >= 0 &&
           sub < d.subblocksPerFullBlock;
    }
    inBlock = sub * d.subblockSize;
    offset = block * blockBytes + inBlock;
  }
  else if (ok)
  {
    ok = decimal64(pos, &offset) && offset >= 0;
    block = offset / blockBytes;
    inBlock = offset % blockBytes;
    sub = d.subblockSize > 0 ? inBlock / d.subblockSize : 0;
  }
  if (!ok)
  {
    (void)cprintf(fd, 0, 0, "The position and the length must be positive decimal numbers: nothing changed.\n");
    infect::dataUsage(fd);
    return;
  }
  if (offset > static_cast<int64_t>(ip->fileSize.get()))
  {
    (void)cprintf(fd, 0, 0, "Trying to modify beyond eof\n");
    infect::prtInode(fd, dataOf(inoBufP), sgP);
    return;
  }
  const char *what = pattern != nullptr ? pattern : "0's";
  if (colon != nullptr)
    (void)cprintf(fd, 0, 0, "Changing data in block %d at offset %d to %s for %d bytes\n", static_cast<int>(block),
                  static_cast<int>(inBlock), what, static_cast<int>(length));
  else
    (void)cprintf(fd, 0, 0, "Changing data at %d to %s for %d bytes\n", static_cast<int>(offset), what,
                  static_cast<int>(length));
  (void)cprintf(fd, 0, 0, "block %d:%d, len %d\n", static_cast<int>(block), static_cast<int>(sub),
                static_cast<int>(length));
  DiskAddr96 da;
  if (!infect::dataBlockAddr(fd, sgP, inoBufP, block, &da))
    return;
  if (inBlock + length > blockBytes)
  {
    (void)cprintf(fd, 0, 0, "Spanning blocks not implemented yet.\n");
    infect::dataUsage(fd);
    return;
  }
  if (da == *DiskAddr96::invalidDiskAddrP || da.isMarker())
  {
    (void)cprintf(fd, 0, 0, "Unable to write to a hole in the file\n");
    infect::prtInode(fd, dataOf(inoBufP), sgP);
    return;
  }
  delete pP->blockP;
  pP->blockP = newDbBuffer(d.fullBlockSize, DbBufData);
  if (pP->blockP == nullptr)
    return;
  Errno err = sgP->readDA(da, d.sectorsPerFullBlock, pP->blockP, 0);
  if (err != E_OK)
  {
    // What was not read is never written.
    (void)cprintf(fd, 0, 0, "RC=%d reading sector %d:%lld\n", err, shownDiskNum(da),
                  static_cast<long long>(da.getSector()));
    delete pP->blockP;
    pP->blockP = nullptr;
    return;
  }
  char *p = dataOf(pP->blockP) + inBlock;
  const size_t plen = pattern != nullptr ? strlen(pattern) : 0;
  for (int64_t i = 0; i < length; i++)
    p[i] = plen > 0 ? pattern[i % static_cast<int64_t>(plen)] : 0;
  pP->da = da;
  pP->inBlock = static_cast<int>(inBlock);
  pP->length = length;
}

}  // namespace

namespace infect
{

void dataUsage(int fd)
{
  (void)cprintf(fd, 0, 0, "%s", DataUsageText);
}

void prtBlock(int fd, const char *startP, int len, int)
{
  const uintptr_t start = reinterpret_cast<uintptr_t>(startP);
  const char *p = reinterpret_cast<const char *>(start & ~uintptr_t{3});
  const int total = ((len + static_cast<int>(startP - p)) + 15) / 16 * 16;
  uint32_t last[4] = {};
  bool haveLast = false;
  bool skipping = false;
  for (int off = 0; off < total; off += 16)
  {
    uint32_t w[4];
    memcpy(w, p + off, sizeof w);
    if (haveLast && memcmp(w, last, sizeof w) == 0)
    {
      if (!skipping)
        (void)cprintf(fd, 0, 0, " ...\n");
      skipping = true;
      continue;
    }
    skipping = false;
    memcpy(last, w, sizeof w);
    haveLast = true;
    char text[17];
    for (int i = 0; i < 16; i++)
    {
      const unsigned char c = static_cast<unsigned char>(p[off + i]);
      text[i] = isalnum(c) || ispunct(c) ? static_cast<char>(c) : '.';
    }
    text[16] = '\0';
    (void)cprintf(fd, 0, 0, "%08X %08X %08X %08X  *%s*\n", w[0], w[1], w[2], w[3], text);
  }
}

void DoData(int fd, StripeGroup *sgP, int inodeNum, const char *position, const char *rest)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  Buffer *inoBufP = newDbBuffer(d.inodeSize, DbBufInode);
  if (inoBufP == nullptr)
    return;
  LLCachedRecAddr recda;
  if (readInode(fd, inodeNum, inoBufP, sgP, &recda) != E_OK)
  {
    delete inoBufP;
    return;
  }
  Pending pending;
  char line[DataLineLen];
  snprintf(line, sizeof line, "%s %s", position != nullptr ? position : "", rest != nullptr ? rest : "");
  for (;;)
  {
    line[strcspn(line, "\n")] = '\0';
    char *save = nullptr;
    const char *w1 = strtok_r(line, " \t", &save);
    const char *w2 = w1 != nullptr ? strtok_r(nullptr, " \t", &save) : nullptr;
    const char *w3 = w2 != nullptr ? strtok_r(nullptr, " \t", &save) : nullptr;
    if (w1 != nullptr && (strcmp(w1, "quit") == 0 || strcmp(w1, "q") == 0))
      break;
    if (w1 != nullptr && strcmp(w1, "show") == 0)
    {
      if (pending.blockP == nullptr)
      {
        (void)cprintf(fd, 0, 0, "No offset specified yet.\n");
        dataUsage(fd);
      }
      else
        prtBlock(fd, dataOf(pending.blockP) + pending.inBlock, static_cast<int>(pending.length), 0);
    }
    else if (w1 != nullptr && strcmp(w1, "commit") == 0)
    {
      if (pending.blockP == nullptr)
      {
        (void)cprintf(fd, 0, 0, "No offset specified yet.\n");
        dataUsage(fd);
      }
      else if (pending.length >= d.dataBytesPerFullBlock)
      {
        (void)cprintf(fd, 0, 0, "Spanning blocks not implemented yet.\n");
        dataUsage(fd);
      }
      else if (dbWritable(fd, sgP, pending.da, d.sectorsPerFullBlock))
      {
        Errno err = sgP->writeDA(pending.da, d.sectorsPerFullBlock, pending.blockP, 0);
        if (err != E_OK)
          (void)cprintf(fd, 0, 0, "RC=%d writing sector %d:%lld\n", err, shownDiskNum(pending.da),
                        static_cast<long long>(pending.da.getSector()));
      }
    }
    else if (w1 == nullptr || w2 == nullptr)
      dataUsage(fd);
    else
      changeLine(fd, sgP, inoBufP, w1, w2, w3, &pending);
    if (cgets(line, sizeof line, fd, 0, 0, "Data> ") != E_OK)
      break;
  }
  delete inoBufP;
}

}  // namespace infect

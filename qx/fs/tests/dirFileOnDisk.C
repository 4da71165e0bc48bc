// A directory file on a file disk for the update protocol's tests
// (dirFileOnDisk.h).
#include "qx/fs/tests/dirFileOnDisk.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

DirFileOnDisk::DirFileOnDisk(const std::string &p, bool wide, int maxHashLevel, int64_t firstSector)
    : path(p), maxLevel(maxHashLevel), nextSector(firstSector)
{
  fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  EXPECT_GE(fd, 0) << path;
  desc.metadataAtomicSectorSize = 512;
  desc.subblockSize = SubblockSize;
  desc.dirAlignmentShift = 4;
  desc.diskAddrSize = wide ? 12 : 6;
  dl.init(&desc, SubblocksPerBlock);
  dirUid.inodeNum = 77;
  dirUid.gen = Be32(0x00010007);
}

DirFileOnDisk::~DirFileOnDisk()
{
  if (fd >= 0)
    ::close(fd);
}

RepDiskAddr DirFileOnDisk::allocate(int subblocks)
{
  RepDiskAddr a;
  a.append(DiskAddr96(1, static_cast<uint64_t>(nextSector)));
  nextSector += subblocks;
  return a;
}

std::string DirFileOnDisk::readAt(const RepDiskAddr &a, int bytes) const
{
  std::string s(static_cast<size_t>(bytes), '\0');
  off_t off = static_cast<off_t>(a.extract(0).getSector()) * 512;
  ssize_t n = ::pread(fd, &s[0], s.size(), off);
  EXPECT_GE(n, 0);
  return s;
}

void DirFileOnDisk::writeAt(const RepDiskAddr &a, const std::string &bytes) const
{
  off_t off = static_cast<off_t>(a.extract(0).getSector()) * 512;
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off), static_cast<ssize_t>(bytes.size()));
}

void DirFileOnDisk::setBuf(Cached *cP, int bytes)
{
  if (static_cast<int>(cP->buf.size()) < bytes)
    cP->buf.resize(static_cast<size_t>(bytes), '\0');
  cP->dataP = cP->buf.data();
  cP->dataLen = static_cast<int>(cP->buf.size());
}

void DirFileOnDisk::mkdir(int subblocks, FileUID parent)
{
  std::string blk(static_cast<size_t>(subblocks * SubblockSize), '\0');
  Direct d;
  EXPECT_EQ(d.dinitContig(&dl, nullptr, dirUid, 0, &blk[0], static_cast<int>(blk.size()), 0, 0), E_OK);
  d.dmkdir(static_cast<int>(blk.size()), parent);
  Mapped m;
  m.addr = allocate(subblocks);
  m.subblocks = subblocks;
  writeAt(m.addr, blk);
  map[0] = m;
  size = subblocks * SubblockSize;
  last = 0;
}

void DirFileOnDisk::putBlock(int64_t b, int level, int64_t overflow)
{
  std::string blk(BlockBytes, '\0');
  Direct d;
  EXPECT_EQ(d.dinitContig(&dl, nullptr, dirUid, b, &blk[0], BlockBytes, 0, 0), E_OK);
  FileUID parent;
  if (b == 0)
    parent.inodeNum = 3;
  d.dmkdir(BlockBytes, parent);
  d.dhP->hashTreeLevel = static_cast<uint8_t>(level);
  d.doverflow(overflow);
  Mapped m;
  m.addr = allocate(SubblocksPerBlock);
  m.subblocks = SubblocksPerBlock;
  writeAt(m.addr, blk);
  map[b] = m;
  cache.erase(b);
  if (b >= last || size == 0)
  {
    last = b > last ? b : last;
    size = (last + 1) * BlockBytes;
  }
}

void DirFileOnDisk::putName(int64_t b, const std::string &name, uint32_t inodeNum)
{
  Mapped &m = map.at(b);
  std::string blk = readAt(m.addr, m.subblocks * SubblockSize);
  Direct d;
  ASSERT_EQ(d.dinitContig(&dl, nullptr, dirUid, b, &blk[0], static_cast<int>(blk.size()), 1, 0), E_OK);
  uint32_t fold = foldName(name.c_str());
  DirEntryRef ref;
  int elen, rest;
  int64_t ov;
  ASSERT_EQ(d.dreserve(name.c_str(), fold, &ref, &elen, &rest, &ov), E_OK) << name;
  FileUID u;
  u.inodeNum = static_cast<int32_t>(inodeNum);
  u.gen = Be32(0x00020000 + inodeNum);
  ASSERT_EQ(d.dinsert(name.c_str(), fold, u, 0x8000, 0, ref, rest), E_OK);
  writeAt(m.addr, blk);
  cache.erase(b);
}

void DirFileOnDisk::makeHole(int64_t b)
{
  map.erase(b);
  cache.erase(b);
}

void DirFileOnDisk::setLast(int64_t L)
{
  last = L;
  size = (L + 1) * BlockBytes;
}

int DirFileOnDisk::heldBlocks() const
{
  int n = 0;
  for (const auto &c : cache)
    n += c.second->held ? 1 : 0;
  return n;
}

RepDiskAddr DirFileOnDisk::addrOf(int64_t b) const
{
  auto it = map.find(b);
  return it == map.end() ? RepDiskAddr() : it->second.addr;
}

std::string DirFileOnDisk::onDisk(int64_t b) const
{
  const Mapped &m = map.at(b);
  return readAt(m.addr, m.subblocks * SubblockSize);
}

std::string DirFileOnDisk::live(int64_t b) const
{
  auto it = cache.find(b);
  if (it == cache.end())
    return onDisk(b);
  return std::string(it->second->dataP, static_cast<size_t>(it->second->subblocks * SubblockSize));
}

void DirFileOnDisk::dropCache()
{
  cache.clear();
}

int DirFileOnDisk::lastBlockSubblocks() const
{
  int64_t rem = size - last * BlockBytes;
  return static_cast<int>((rem + SubblockSize - 1) / SubblockSize);
}

RepDiskAddr DirFileOnDisk::inodeAddr() const
{
  RepDiskAddr a;
  a.append(DiskAddr96(1, 4));
  return a;
}

void DirFileOnDisk::setSize(int64_t newSize, int64_t lastBlock)
{
  if (newSize < size && flushFlagHeld == 0)
    shrinksWithoutFlushFlag++;
  size = newSize;
  last = lastBlock;
}

Errno DirFileOnDisk::changeLockNoWait(int mode)
{
  raisedTo.push_back(mode);
  if (raiseWaits)
    return E_WOULDBLOCK;
  lock = mode;
  return E_OK;
}

Errno DirFileOnDisk::acquireFlushFlag()
{
  EXPECT_EQ(flushFlagHeld, 0);
  flushFlagHeld++;
  return E_OK;
}

void DirFileOnDisk::releaseFlushFlag()
{
  EXPECT_EQ(flushFlagHeld, 1);
  flushFlagHeld--;
}

Errno DirFileOnDisk::acquire(int64_t b, bool, DirBlock **bPP)
{
  acquires++;
  auto it = cache.find(b);
  if (it != cache.end())
  {
    it->second->held = true;
    *bPP = it->second.get();
    return E_OK;
  }
  auto m = map.find(b);
  if (m == map.end() || !m->second.addr.isOK())
    return E_HOLE;
  auto c = std::make_unique<Cached>();
  c->blockNum = b;
  c->subblocks = m->second.subblocks;
  c->assigned = m->second.addr;
  std::string bytes = readAt(m->second.addr, m->second.subblocks * SubblockSize);
  c->buf.assign(bytes.begin(), bytes.end());
  setBuf(c.get(), 0);
  c->held = true;
  *bPP = c.get();
  cache[b] = std::move(c);
  return E_OK;
}

Errno DirFileOnDisk::acquireNew(int64_t b, int bytes, DirBlock **bPP)
{
  auto c = std::make_unique<Cached>();
  c->blockNum = b;
  setBuf(c.get(), bytes);
  c->held = true;
  *bPP = c.get();
  cache[b] = std::move(c);
  return E_OK;
}

void DirFileOnDisk::release(DirBlock *bP)
{
  static_cast<Cached *>(bP)->held = false;
}

Errno DirFileOnDisk::newDiskBlock(DirBlock *bP, int subblocks)
{
  auto *cP = static_cast<Cached *>(bP);
  if (subblocks == 0)
    subblocks = cP->subblocks;
  cP->assigned = allocate(subblocks);
  cP->subblocks = subblocks;
  setBuf(cP, subblocks * SubblockSize);
  cP->addrDirty = true;
  return E_OK;
}

void DirFileOnDisk::deallocSurplus(DirBlock *bP)
{
  if (!bP->addrDirty)
    return;
  auto m = map.find(bP->blockNum);
  if (m != map.end())
  {
    bP->assigned = m->second.addr;
    bP->subblocks = m->second.subblocks;
  }
  bP->addrDirty = false;
}

Errno DirFileOnDisk::writeBlock(DirBlock *bP)
{
  writeAt(bP->assigned, std::string(bP->dataP, static_cast<size_t>(bP->subblocks * SubblockSize)));
  bP->dataDirty = false;
  return E_OK;
}

Errno DirFileOnDisk::commitAddrs(DirBlock *newP, DirBlock *curP)
{
  commitCalls++;
  if (commitAnswer != E_OK)
    return commitAnswer;
  for (DirBlock *bP : {newP, curP})
  {
    Mapped m;
    m.addr = bP->assigned;
    m.subblocks = bP->subblocks;
    map[bP->blockNum] = m;
  }
  if (newP->blockNum > last)
  {
    last = newP->blockNum;
    size = (last + 1) * BlockBytes;
  }
  return E_OK;
}

Errno DirFileOnDisk::flushDir()
{
  for (auto &c : cache)
  {
    Cached *cP = c.second.get();
    if (!cP->dataDirty && !cP->addrDirty)
      continue;
    Errno err = writeBlock(cP);
    if (err != E_OK)
      return err;
    Mapped m;
    m.addr = cP->assigned;
    m.subblocks = cP->subblocks;
    map[cP->blockNum] = m;
    cP->addrDirty = false;
  }
  return E_OK;
}

Errno DirFileOnDisk::blockMapAddr(int64_t b, RepDiskAddr *daP)
{
  *daP = addrOf(b);
  return E_OK;
}

Errno DirFileOnDisk::deallocBlock(DirBlock *bP)
{
  int64_t b = bP->blockNum;
  map.erase(b);
  cache.erase(b);
  return E_OK;
}

Errno DirFileOnDisk::logRecord(const DirLogRecord &rec, int kind, int64_t *lsnP)
{
  if (lfP != nullptr)
  {
    int vlen = rec.type == DirEntryDeleteLogRec ? 0 : (rec.nameLen + 1) & ~1;
    Errno err = lfP->reserve(rec.type, vlen, 1);
    if (err == E_OK)
      err = appendDirEntryRecord(lfP, rec, kind, lsnP);
    if (err != E_OK)
      return err;
  }
  else
    *lsnP = ++lsnNow;
  logged.push_back({rec, kind, *lsnP});
  return E_OK;
}

void DirFileOnDisk::panic(int, Errno err)
{
  panicked = true;
  panicErr = err;
}

std::string rebuiltDirBlock(const DirLayout *dlP, const std::string &bytes)
{
  std::string copy = bytes;
  Direct d;
  EXPECT_EQ(d.dinitContig(dlP, nullptr, FileUID(), 0, &copy[0], static_cast<int>(copy.size()), 1, 0), E_OK);
  EXPECT_EQ(d.drebuild(), E_OK);
  return copy;
}

bool sameDirBlock(const DirLayout *dlP, std::string a, const std::string &b)
{
  if (a.size() != b.size())
    return false;
  Direct d;
  EXPECT_EQ(d.dinitContig(dlP, nullptr, FileUID(), 0, &a[0], static_cast<int>(a.size()), 1, 0), E_OK);
  size_t tab = static_cast<size_t>(d.hashTabOffset());
  int off = dlP->hdrSize();
  if (a.compare(0, static_cast<size_t>(off), b, 0, static_cast<size_t>(off)) != 0 ||
      a.compare(tab, std::string::npos, b, tab, std::string::npos) != 0)
    return false;
  while (off < static_cast<int>(tab))
  {
    bool isFree = d.isFreeAt(off);
    int len = isFree ? d.freeLen(off) : d.entryLenAt(off);
    if (len <= 0 || off + len > static_cast<int>(tab))
      return false;
    size_t o = static_cast<size_t>(off);
    bool same = isFree ? a.compare(o, 8, b, o, 8) == 0 && a[o + static_cast<size_t>(len) - 1] ==
                                                             b[o + static_cast<size_t>(len) - 1]
                       : a.compare(o, static_cast<size_t>(len), b, o, static_cast<size_t>(len)) == 0;
    if (!same)
      return false;
    off += len;
  }
  return true;
}

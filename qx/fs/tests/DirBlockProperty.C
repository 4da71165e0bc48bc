// The property run of DirBlockProperty.h.  Failure codes:
//   1 Direct::check nonzero after a step      2 the block's entry count
//   differs from the model                     3 a name of the model is
//   not found, or a removed one still is       4 a prepare and its apply
//   disagree (result codes)                    5 after a split a name is
//   in both blocks or in neither, or ".." left the first block
#include "qx/fs/tests/DirBlockProperty.h"

#include "qx/fs/Direct.h"
#include "qx/stripe/StripeGroupDesc.h"

namespace {

const int MaxNames = 1200;
const int MaxBlock = 32768;

struct Model
{
  char names[MaxNames][MAX_DIR_NAME + 1];
  int n;
};

// One run at a time (the module's hook and the unit tests run it on one
// thread): the model and the blocks are too big for a kernel stack.
Model model, keepSet;
char blockA[MaxBlock], blockB[MaxBlock];

uint64_t next(uint64_t *s)
{
  // xorshift64*
  uint64_t x = *s;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *s = x;
  return x * 0x2545F4914F6CDD1DULL;
}

int pick(uint64_t *s, int n)
{
  return static_cast<int>(next(s) % static_cast<uint64_t>(n));
}

void randomName(uint64_t *s, char *out)
{
  static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
  int r = pick(s, 100);
  int len = r < 2 ? MAX_DIR_NAME : r < 10 ? 1 + pick(s, 3) : r < 80 ? 1 + pick(s, 24) : 1 + pick(s, 120);
  for (int i = 0; i < len; i++)
    out[i] = chars[pick(s, sizeof(chars) - 1)];
  out[len] = 0;
  if (len == 2 && out[0] == '.' && out[1] == '.')
    out[1] = 'x';
}

bool same(const char *a, const char *b)
{
  return __builtin_strcmp(a, b) == 0;
}

int find(const Model &m, const char *name)
{
  for (int i = 0; i < m.n; i++)
    if (same(m.names[i], name))
      return i;
  return -1;
}

void removeAt(Model &m, int i)
{
  m.n--;
  if (i != m.n)
    __builtin_memcpy(m.names[i], m.names[m.n], sizeof(m.names[i]));
}

bool present(Direct &d, const char *name)
{
  FileUID u;
  uint32_t mode;
  int64_t ov;
  return d.dsearch(name, foldName(name), &u, &mode, &ov, nullptr, 0) == E_OK;
}

FileUID uidFor(uint64_t *s)
{
  FileUID u;
  u.inodeNum = static_cast<int32_t>(next(s) & DirInum28Mask);
  u.gen = Be32(static_cast<uint32_t>(next(s)));
  return u;
}

uint32_t modeFor(uint64_t *s)
{
  static const uint32_t modes[] = {0x8000, 0x4000, 0xA000, 0x1000};
  return modes[pick(s, 4)];
}

}  // namespace

void dirPropertyRun(uint64_t seed, int64_t steps, int blockSize, int alignShift, int sectorSize, int wide,
                    DirPropertyResult *resP)
{
  __builtin_memset(resP, 0, sizeof(*resP));
  resP->failStep = -1;
  StripeGroupDesc desc;
  desc.metadataAtomicSectorSize = sectorSize;
  desc.subblockSize = blockSize;
  desc.dirAlignmentShift = alignShift;
  desc.diskAddrSize = wide ? 12 : 6;
  DirLayout dl;
  dl.init(&desc, 1);
  uint64_t s = seed | 1;
  FileUID dirUid;
  dirUid.inodeNum = 77;
  FileUID parent;
  parent.inodeNum = 3;
  parent.gen = Be32(0x1234);

  Direct a;
  if (a.dinitContig(&dl, nullptr, dirUid, 0, blockA, blockSize, 0, 0) != E_OK)
  {
    resP->failCode = 4;
    return;
  }
  a.dmkdir(blockSize, parent);
  model.n = 0;

  auto fail = [&](int64_t step, int code) {
    resP->failStep = step;
    resP->failCode = code;
    resP->checkRc = a.check();
  };

  for (int64_t step = 0; step < steps; step++)
  {
    resP->steps = step + 1;
    int op = pick(&s, 100);
    char name[MAX_DIR_NAME + 1];
    if (op < 50 || model.n == 0)
    {
      randomName(&s, name);
      uint32_t fold = foldName(name);
      DirEntryRef ref;
      int elen, rest;
      int64_t ov;
      Errno err = a.dreserve(name, fold, &ref, &elen, &rest, &ov);
      bool known = find(model, name) >= 0;
      if (err == E_EXIST)
      {
        if (!known)
          return fail(step, 3);
      }
      else if (err == E_OK)
      {
        if (known)
          return fail(step, 3);
        if (a.dinsert(name, fold, uidFor(&s), modeFor(&s), pick(&s, 8) == 0, ref, rest) != E_OK)
          return fail(step, 4);
        if (model.n >= MaxNames)
          return fail(step, 2);
        __builtin_memcpy(model.names[model.n++], name, sizeof(name));
        resP->inserts++;
      }
      else if (err == E_FBIG)
      {
        if ((a.dhP->hashTreeLevel & 0x1F) >= 24)
        {
          // Deep enough: start over with a fresh block.
          a.dmkdir(blockSize, parent);
          model.n = 0;
          resP->reformats++;
        }
        else
        {
          // Split: this block keeps the names whose next hash bit is
          // clear, the copy those whose bit is set.
          int bit = a.dhP->hashTreeLevel & 0x1F;
          __builtin_memcpy(blockB, blockA, static_cast<size_t>(blockSize));
          Direct b;
          if (b.dinitContig(&dl, nullptr, dirUid, 1, blockB, blockSize, 1, 0) != E_OK)
            return fail(step, 4);
          a.dsplit(Direct::DsplitKeepClear);
          b.dsplit(Direct::DsplitKeepSet);
          if (b.check() != 0)
            return fail(step, 1);
          if (!present(a, "..") || present(b, ".."))
            return fail(step, 5);
          keepSet.n = 0;
          for (int i = 0; i < model.n;)
          {
            bool inA = present(a, model.names[i]), inB = present(b, model.names[i]);
            int wantB = (hashExternal(foldName(model.names[i])) >> bit) & 1;
            if (inA == inB || inB != (wantB != 0))
              return fail(step, 5);
            if (inB)
              removeAt(model, i);
            else
              i++;
          }
          resP->splits++;
        }
      }
      else
        return fail(step, 4);
    }
    else if (op < 85)
    {
      int i = pick(&s, model.n);
      const char *nm = model.names[i];
      uint32_t fold = foldName(nm);
      DirEntryRef start;
      int elen, merged;
      FileUID u;
      if (a.dquery(nm, fold, &u, &start, &elen, &merged, nullptr) != E_OK)
        return fail(step, 3);
      if (a.ddelete(nm, fold, start, merged) != E_OK)
        return fail(step, 4);
      __builtin_memcpy(name, nm, sizeof(name));
      removeAt(model, i);
      if (present(a, name))
        return fail(step, 3);
      resP->deletes++;
    }
    else
    {
      int i = pick(&s, model.n);
      const char *nm = model.names[i];
      uint32_t fold = foldName(nm);
      DirEntryRef start = 0;
      int elen, merged = 0;
      FileUID u;
      if (pick(&s, 2) == 0 && a.dquery(nm, fold, &u, &start, &elen, &merged, nullptr) != E_OK)
        return fail(step, 3);
      if (a.dupdate(nm, fold, uidFor(&s), pick(&s, 3) == 0 ? 0 : modeFor(&s), 0, start, merged) != E_OK)
        return fail(step, 4);
      if (!present(a, nm))
        return fail(step, 3);
      resP->updates++;
    }
    int rc = a.check();
    if (rc != 0)
      return fail(step, 1);
    if (a.dhP->nEntries.get() != model.n + 1)
      return fail(step, 2);
  }
}

// The work file records (WorkRecords.h).
#include "qx/util/migrate/WorkRecords.h"

#include <inttypes.h>
#include <string.h>

namespace {

constexpr uint64_t kSignBit = 0x8000000000000000ULL;

// A reader of the record grammar on a stream, one character at a time.
class Scanner
{
 public:
  explicit Scanner(FILE *f) : f(f) {}

  bool atEnd()
  {
    const int c = getc(f);
    if (c == EOF)
      return true;
    ungetc(c, f);
    return false;
  }
  bool literal(char want)
  {
    const int c = getc(f);
    if (c == static_cast<unsigned char>(want))
      return true;
    if (c != EOF)
      ungetc(c, f);
    return false;
  }
  // At least one and at most maxDigits hex digits.
  bool hex(uint64_t &v, int maxDigits)
  {
    v = 0;
    int n = 0;
    for (int c; n < maxDigits && (c = getc(f)) != EOF; n++)
    {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0)
      {
        ungetc(c, f);
        break;
      }
      v = v << 4 | static_cast<uint64_t>(d);
    }
    return n > 0;
  }
  // An optional '-' and decimal digits, within [lo, hi].
  bool dec(int64_t &v, int64_t lo, int64_t hi)
  {
    bool negative = literal('-');
    uint64_t u = 0;
    int n = 0;
    for (int c; (c = getc(f)) != EOF; n++)
    {
      if (c < '0' || c > '9')
      {
        ungetc(c, f);
        break;
      }
      if (u > (UINT64_MAX - 9) / 10)
        return false;
      u = u * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n == 0 || (negative && u > static_cast<uint64_t>(INT64_MAX)) || (!negative && u > static_cast<uint64_t>(hi)))
      return false;
    v = negative ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
    return v >= lo && v <= hi;
  }
  bool u64(uint64_t &v)
  {
    v = 0;
    int n = 0;
    for (int c; (c = getc(f)) != EOF; n++)
    {
      if (c < '0' || c > '9')
      {
        ungetc(c, f);
        break;
      }
      const uint64_t d = static_cast<uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10)
        return false;
      v = v * 10 + d;
    }
    return n > 0;
  }
  bool i32(int &v)
  {
    int64_t w;
    if (!dec(w, INT32_MIN, INT32_MAX))
      return false;
    v = static_cast<int>(w);
    return true;
  }
  // "len!" with len not negative.
  bool length(size_t &len)
  {
    int64_t v;
    if (!dec(v, 0, INT32_MAX) || !literal('!'))
      return false;
    len = static_cast<size_t>(v);
    return true;
  }
  // Exactly len bytes; a length beyond max is malformed.
  bool bytes(std::string &out, size_t len, size_t max)
  {
    if (len > max)
      return false;
    out.resize(len);
    return len == 0 || fread(out.data(), 1, len, f) == len;
  }

 private:
  FILE *f;
};

void appendCounted(std::string &out, const std::string &text)
{
  out += std::to_string(text.size());
  out += '!';
  out += text;
}

}  // namespace

uint64_t weightToKey(double weight)
{
  const double negated = -weight;
  uint64_t bits;
  memcpy(&bits, &negated, sizeof bits);
  return negated < 0 ? ~bits : bits | kSignBit;
}

double keyToWeight(uint64_t key)
{
  const uint64_t bits = (key & kSignBit) != 0 ? key & ~kSignBit : ~key;
  double d;
  memcpy(&d, &bits, sizeof d);
  return 0.0 - d;
}

std::string formatPdrRecord(const PdrRecord &r, char terminator)
{
  char head[128];
  snprintf(head, sizeof head, "%016" PRIx64 ":%08x:%x:%d:%" PRIu64 ":%d(%d,%d)", weightToKey(r.weight), r.inode,
           r.generation, r.ruleType, r.kbAllocated, r.ruleIndex, r.dataCode, r.metaCode);
  std::string out(head);
  appendCounted(out, r.currentPool);
  out += ':';
  appendCounted(out, r.targetPool);
  out += ':';
  appendCounted(out, r.name);
  out += ':';
  appendCounted(out, r.dirPath);
  out += terminator;
  return out;
}

int parsePdrRecord(FILE *in, char terminator, PdrRecord &r)
{
  Scanner s(in);
  if (s.atEnd())
    return kMigEndOfList;
  uint64_t key;
  uint64_t inode;
  uint64_t gen;
  size_t len;
  if (!s.hex(key, kMigKeyDigits) || !s.literal(':') || !s.hex(inode, kMigInodeDigits) || !s.literal(':') ||
      !s.hex(gen, 8) || !s.literal(':') || !s.i32(r.ruleType) || !s.literal(':') || !s.u64(r.kbAllocated) ||
      !s.literal(':') || !s.i32(r.ruleIndex) || !s.literal('(') || !s.i32(r.dataCode) || !s.literal(',') ||
      !s.i32(r.metaCode) || !s.literal(')') || !s.length(len))
    return 10;
  r.weight = keyToWeight(key);
  r.inode = static_cast<uint32_t>(inode);
  r.generation = static_cast<uint32_t>(gen);
  r.dirInode = 0;
  r.dirGeneration = 0;
  if (!s.bytes(r.currentPool, len, kMigNameMax))
    return 20;
  if (!s.literal(':') || !s.length(len))
    return 30;
  if (!s.bytes(r.targetPool, len, kMigNameMax))
    return 40;
  if (!s.literal(':') || !s.length(len))
    return 50;
  if (!s.bytes(r.name, len, kMigNameMax))
    return 60;
  if (!s.literal(':') || !s.length(len))
    return 70;
  if (!s.bytes(r.dirPath, len, kMigPathMax))
    return 80;
  if (!s.literal(terminator))
    return 90;
  return 0;
}

std::string formatInodeListRecord(uint32_t inode, uint32_t generation, const char *name, const char *dirPath,
                                  char terminator)
{
  char head[32];
  snprintf(head, sizeof head, "%08x:%x:", inode, generation);
  std::string out(head);
  appendCounted(out, name != nullptr ? name : "");
  out += ':';
  appendCounted(out, dirPath != nullptr ? dirPath : "");
  out += terminator;
  return out;
}

int parseInodeListRecord(FILE *in, char terminator, InodeListRecord &r)
{
  Scanner s(in);
  if (s.atEnd())
    return kMigEndOfList;
  uint64_t inode;
  uint64_t gen;
  size_t len;
  if (!s.hex(inode, kMigInodeDigits) || !s.literal(':') || !s.hex(gen, 8) || !s.literal(':') ||
      !s.length(len))
    return 1;
  r.inode = static_cast<uint32_t>(inode);
  r.generation = static_cast<uint32_t>(gen);
  if (!s.bytes(r.name, len, kMigNameMax))
    return 2;
  if (!s.literal(':') || !s.length(len))
    return 3;
  if (!s.bytes(r.dirPath, len, kMigPathMax))
    return 4;
  if (!s.literal(terminator))
    return 5;
  return 0;
}

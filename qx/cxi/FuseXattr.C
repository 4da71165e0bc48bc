// The mount's extended attributes (see FuseXattr.h).
#include "qx/cxi/FuseXattr.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/xattr.h>

#include <vector>

#include "qx/kernext/records/kxFattrRecords.h"

namespace fusexattr {

namespace {

const size_t kMaxStoredName = 254;
const size_t kMaxValue = 1022;
// The most name bytes one file's attribute block holds.
const size_t kMaxList = 16384;

// The records the module reads hold 32-bit addresses: what it is handed
// lives in memory below 4 GiB, one area per worker thread.
struct LowArea
{
  qxxattrs hdr;
  qxxattr rec;
  char name[kMaxStoredName + 2];
  char value[kMaxList];
};

void *mapLow(size_t bytes)
{
#ifdef MAP_32BIT
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
#else
  void *p = mmap(reinterpret_cast<void *>(uintptr_t{1} << 30), bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#endif
  if (p == MAP_FAILED)
    return nullptr;
  if (reinterpret_cast<uintptr_t>(p) + bytes > 0xFFFFFFFFu)
  {
    munmap(p, bytes);
    return nullptr;
  }
  return p;
}

LowArea *lowArea()
{
  thread_local LowArea *areaP = static_cast<LowArea *>(mapLow(sizeof(LowArea)));
  return areaP;
}

uint32_t addr32(const void *p)
{
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

bool startsWith(const char *s, const char *prefix)
{
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// One record of the area for the stored name, the header pointing at it.
void fillRecord(LowArea *a, int kind, const std::string &stored, int32_t valueLen)
{
  memcpy(a->name, stored.data(), stored.size());
  a->rec = qxxattr{addr32(a->name), static_cast<int32_t>(stored.size()), addr32(a->value), valueLen};
  a->hdr = qxxattrs{static_cast<uint32_t>(kind), 1, addr32(&a->rec)};
}

// The value's length (-1 when absent) through a get of room bytes.
int getStored(const FattrRunner &run, LowArea *a, int kind, const std::string &stored, int32_t room, int32_t *lenP)
{
  fillRecord(a, kind, stored, room);
  int rc = run(XATTR_GET, &a->hdr);
  *lenP = a->rec.valueLen;
  return rc;
}

// The stored names of one kind, in order.
int listStored(const FattrRunner &run, LowArea *a, int kind, std::vector<std::string> *namesP)
{
  namesP->clear();
  a->rec = qxxattr{0, 0, addr32(a->value), static_cast<int32_t>(kMaxList)};
  a->hdr = qxxattrs{static_cast<uint32_t>(kind), 1, addr32(&a->rec)};
  int rc = run(XATTR_LIST, &a->hdr);
  if (rc != 0)
    return rc;
  const int32_t len = a->rec.valueLen;
  if (len < 0 || static_cast<size_t>(len) > kMaxList)
    return EIO;
  // The mount stores every name with its NUL.
  for (size_t at = 0; at < static_cast<size_t>(len);)
  {
    const void *nulP = memchr(a->value + at, '\0', static_cast<size_t>(len) - at);
    if (nulP == nullptr)
      return EIO;
    const size_t n = static_cast<const char *>(nulP) - (a->value + at);
    namesP->emplace_back(a->value + at, n);
    at += n + 1;
  }
  return 0;
}

}  // namespace

int mapName(const char *name, bool superUser, int *kindP, std::string *storedP)
{
  std::string stored;
  if (startsWith(name, "user."))
  {
    *kindP = kXAttrUserKind;
    stored = name + strlen("user.");
  }
  else if (startsWith(name, "trusted.") || startsWith(name, "security."))
  {
    if (!superUser)
      return EPERM;
    *kindP = kXAttrSystemKind;
    stored = name;
  }
  else
    return EOPNOTSUPP;
  if (stored.empty())
    return EINVAL;
  if (stored.size() + 1 > kMaxStoredName)
    return ERANGE;
  *storedP = stored + '\0';
  return 0;
}

namespace {

// A call on one name: its kind and stored form, and the area.
struct Named
{
  int kind = -1;
  std::string stored;
  LowArea *a = nullptr;
};

int startNamed(const char *name, bool superUser, Named *nP)
{
  int rc = mapName(name, superUser, &nP->kind, &nP->stored);
  if (rc != 0)
    return rc;
  nP->a = lowArea();
  return nP->a == nullptr ? ENOMEM : 0;
}

}  // namespace

int get(const FattrRunner &run, const char *name, bool superUser, size_t size, std::string *valueP, size_t *lenP)
{
  Named n;
  int rc = startNamed(name, superUser, &n);
  if (rc != 0)
    return rc;
  int32_t len = -1;
  rc = getStored(run, n.a, n.kind, n.stored, static_cast<int32_t>(size < kMaxValue ? size : kMaxValue), &len);
  if (rc != 0)
    return rc;
  if (len < 0)
    return ENODATA;
  if (static_cast<size_t>(len) > kMaxValue)
    return EIO;
  *lenP = static_cast<size_t>(len);
  if (size != 0)
    valueP->assign(n.a->value, static_cast<size_t>(len));
  return 0;
}

int set(const FattrRunner &run, const char *name, bool superUser, const char *value, size_t size, int flags)
{
  if (size > kMaxValue)
    return E2BIG;
  if ((flags & ~(XATTR_CREATE | XATTR_REPLACE)) != 0 || flags == (XATTR_CREATE | XATTR_REPLACE))
    return EINVAL;
  Named n;
  int rc = startNamed(name, superUser, &n);
  if (rc != 0)
    return rc;
  if (flags != 0)
  {
    int32_t len = -1;
    rc = getStored(run, n.a, n.kind, n.stored, 0, &len);
    if (rc != 0)
      return rc;
    if ((flags & XATTR_CREATE) != 0 && len >= 0)
      return EEXIST;
    if ((flags & XATTR_REPLACE) != 0 && len < 0)
      return ENODATA;
  }
  fillRecord(n.a, n.kind, n.stored, static_cast<int32_t>(size));
  if (size > 0)
    memcpy(n.a->value, value, size);
  return run(XATTR_SET, &n.a->hdr);
}

int remove(const FattrRunner &run, const char *name, bool superUser)
{
  Named n;
  int rc = startNamed(name, superUser, &n);
  if (rc != 0)
    return rc;
  int32_t len = -1;
  rc = getStored(run, n.a, n.kind, n.stored, 0, &len);
  if (rc != 0)
    return rc;
  if (len < 0)
    return ENODATA;
  fillRecord(n.a, n.kind, n.stored, -1);
  return run(XATTR_SET, &n.a->hdr);
}

int list(const FattrRunner &run, bool superUser, size_t size, std::string *outP, size_t *lenP)
{
  LowArea *a = lowArea();
  if (a == nullptr)
    return ENOMEM;
  std::vector<std::string> user, system;
  int rc = listStored(run, a, kXAttrUserKind, &user);
  if (rc == 0 && superUser)
    rc = listStored(run, a, kXAttrSystemKind, &system);
  if (rc != 0)
    return rc;
  std::string out;
  for (const std::string &n : user)
    out += "user." + n + '\0';
  // The system kind also holds the data-management attributes: only the
  // namespaces the mount stores are shown.
  for (const std::string &n : system)
    if (startsWith(n.c_str(), "trusted.") || startsWith(n.c_str(), "security."))
      out += n + '\0';
  *lenP = out.size();
  if (size != 0 && out.size() > size)
    return ERANGE;
  if (size != 0)
    *outP = std::move(out);
  return 0;
}

}  // namespace fusexattr

// The fake user library (KovaFake.h).
#include "qx/libkova/KovaFake.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "qx/kernext/kxDirectiveRecords.h"
#include "qx/kernext/records/kxFattrRecords.h"
#include "qx/libkova/libkova.h"

namespace kovafake {

std::map<std::string, File> &files()
{
  static std::map<std::string, File> f;
  return f;
}

std::vector<Call> &calls()
{
  static std::vector<Call> c;
  return c;
}

void reset()
{
  files().clear();
  calls().clear();
}

}  // namespace kovafake

using kovafake::File;

namespace {

uint32_t word(const void *p, size_t off)
{
  uint32_t v;
  memcpy(&v, static_cast<const char *>(p) + off, sizeof v);
  return v;
}

File *fileAt(const char *pathP)
{
  auto it = kovafake::files().find(pathP != nullptr ? pathP : "");
  return it == kovafake::files().end() ? nullptr : &it->second;
}

std::string pathOf(int fd)
{
  char link[PATH_MAX] = {};
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, size_t(n)) : std::string();
}

int fail(int err)
{
  errno = err;
  return -1;
}

void record(const char *name, const std::string &path, int flags, const void *bufP, size_t len)
{
  kovafake::calls().push_back(
      {name, path, flags, bufP != nullptr ? std::string(static_cast<const char *>(bufP), len) : std::string()});
}

// The record of type `type` in a directive buffer, or null.
char *recordOf(char *bufP, uint32_t type)
{
  const uint32_t total = word(bufP, 0);
  for (uint32_t at = sizeof(kovaFcntlHeader_t); at + 8 <= total;)
  {
    const uint32_t len = word(bufP, at);
    if (len < 8 || at + len > total)
      return nullptr;
    if (word(bufP, at + 4) == type)
      return bufP + at;
    at += len;
  }
  return nullptr;
}

// Where each directive keeps its reason.
size_t reasonOffset(uint32_t type)
{
  switch (type)
  {
    case FCNTL_SET_REPLICATION: return offsetof(kovaSetReplication_t, reason);
    case FCNTL_SET_STORAGE_POOL: return offsetof(kovaSetStoragePool_t, reason);
    case FCNTL_RESTRIPE: return offsetof(kovaRestripeData_t, reason);
    default: return 0;
  }
}

}  // namespace

int kova_getacl(const char *pathP, int flags, void *aclP)
{
  const uint32_t cap = aclP != nullptr ? word(aclP, 0) : 0;
  record("kova_getacl", pathP != nullptr ? pathP : "", flags, aclP, aclP != nullptr ? 8 : 0);
  File *f = fileAt(pathP);
  if (f == nullptr)
    return fail(ENOENT);
  if (f->getError != 0)
    return fail(f->getError);
  if (aclP == nullptr || cap < 8)
    return fail(EINVAL);
  const bool wantDefault = static_cast<const char *>(aclP)[6] == 2;
  if (wantDefault && !f->directory)
    return fail(ENOTDIR);
  const std::string &acl = wantDefault ? f->defaultAcl : f->accessAcl;
  if (acl.empty())
    return fail(wantDefault ? ENOENT : ENODATA);
  if (acl.size() > cap)
  {
    const uint32_t need = static_cast<uint32_t>(acl.size());
    memcpy(aclP, &need, sizeof need);
    return fail(ENOSPC);
  }
  memcpy(aclP, acl.data(), acl.size());
  return 0;
}

int kova_putacl(const char *pathP, int flags, void *aclP)
{
  const uint32_t len = aclP != nullptr ? word(aclP, 0) : 0;
  record("kova_putacl", pathP != nullptr ? pathP : "", flags, aclP, len);
  File *f = fileAt(pathP);
  if (f == nullptr)
    return fail(ENOENT);
  if (f->putError != 0)
    return fail(f->putError);
  if (aclP == nullptr || len < 7)
    return fail(EINVAL);
  std::string acl(static_cast<const char *>(aclP), len);
  (static_cast<const char *>(aclP)[6] == 2 ? f->defaultAcl : f->accessAcl) = acl;
  return 0;
}

int qxattr(const char *pathP, int cmd, void *resultP, void *)
{
  record("qxattr", pathP != nullptr ? pathP : "", cmd, nullptr, 0);
  File *f = fileAt(pathP);
  if (f == nullptr)
    return fail(ENOENT);
  if (f->attrError != 0)
    return fail(f->attrError);
  if (cmd != REMOTE_STAT || resultP == nullptr)
    return fail(EINVAL);
  memcpy(resultP, &f->stat, sizeof f->stat);
  return 0;
}

int qxfattr(int fd, int cmd, void *dataP, int *)
{
  const std::string path = pathOf(fd);
  std::string value;
  if (cmd == XATTR_SET && dataP != nullptr)
  {
    // The block's first attribute: name and value, through their 32-bit
    // addresses.
    qxxattrs h;
    memcpy(&h, dataP, sizeof h);
    if (h.count >= 1 && h.recsP != 0)
    {
      qxxattr a;
      memcpy(&a, reinterpret_cast<const void *>(static_cast<uintptr_t>(h.recsP)), sizeof a);
      const char *nameP = reinterpret_cast<const char *>(static_cast<uintptr_t>(a.nameP));
      const char *valueP = reinterpret_cast<const char *>(static_cast<uintptr_t>(a.valueP));
      value = std::to_string(h.kind) + ":" + std::string(nameP, size_t(a.nameLen)) + "=" +
              std::string(valueP, a.valueLen > 0 ? size_t(a.valueLen) : 0);
    }
  }
  kovafake::calls().push_back({"qxfattr", path, cmd, value});
  File *f = fileAt(path.c_str());
  const int err = f == nullptr ? EINVAL : f->fattrError;
  errno = err;
  return err;
}

int kova_fcntl(int fd, void *directivesP)
{
  const std::string path = pathOf(fd);
  const uint32_t total = directivesP != nullptr ? word(directivesP, 0) : 0;
  record("kova_fcntl", path, 0, directivesP, total);
  File *f = fileAt(path.c_str());
  if (f == nullptr)
    return fail(EINVAL);
  if (f->fcntlError == 0)
    return 0;
  for (const kovafake::Refusal &r : f->refusals)
    if (char *recP = recordOf(static_cast<char *>(directivesP), r.type); recP != nullptr)
    {
      const int32_t v[3] = {r.reason, r.value1, r.value2};
      memcpy(recP + reasonOffset(r.type), v, sizeof v);
    }
  return fail(f->fcntlError);
}

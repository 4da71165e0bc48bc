// The host's POSIX ACL values and the module's user structure
// (FusePosixAcl.h).
#include "qx/cxi/FusePosixAcl.h"

#include <endian.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "qx/kernext/kxAclFormats.h"

namespace fuseacl {

namespace {

constexpr uint32_t hostVersion = 2;
constexpr size_t hostHeader = 4;
constexpr size_t hostEntry = 8;
constexpr uint32_t hostNoId = 0xFFFFFFFF;

struct TagPair
{
  uint16_t host;
  uint32_t kova;
  bool named;
};
constexpr TagPair tags[] = {
  {0x01, 1, false},  // owner
  {0x02, 5, true},   // named user
  {0x04, 2, false},  // owning group
  {0x08, 6, true},   // named group
  {0x10, 4, false},  // mask
  {0x20, 3, false},  // other
};

const TagPair *byHost(uint16_t t)
{
  for (const TagPair &p : tags)
    if (p.host == t)
      return &p;
  return nullptr;
}

const TagPair *byKova(uint32_t t)
{
  for (const TagPair &p : tags)
    if (p.kova == t)
      return &p;
  return nullptr;
}

struct HostEntry
{
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

}  // namespace

int aclTypeOfName(const char *name)
{
  return strcmp(name, accessName) == 0 ? kovaAclTypeAccess : strcmp(name, defaultName) == 0 ? kovaAclTypeDefault : 0;
}

int hostToKova(const char *value, size_t size, int aclType, std::string *kovaP)
{
  if (value == nullptr || size < hostHeader || (size - hostHeader) % hostEntry != 0)
    return EINVAL;
  uint32_t version;
  memcpy(&version, value, sizeof version);
  if (le32toh(version) != hostVersion)
    return EINVAL;
  const size_t n = (size - hostHeader) / hostEntry;
  if (sizeof(kova_acl) + n * sizeof(kova_ace_v1) > UINT32_MAX)
    return EINVAL;
  std::string out(sizeof(kova_acl) + n * sizeof(kova_ace_v1), '\0');
  const kova_acl h = {static_cast<uint32_t>(out.size()), 0, 1, static_cast<uint32_t>(aclType),
                      static_cast<uint32_t>(n)};
  memcpy(&out[0], &h, sizeof h);
  for (size_t i = 0; i < n; i++)
  {
    HostEntry e;
    memcpy(&e, value + hostHeader + i * hostEntry, sizeof e);
    const TagPair *t = byHost(le16toh(e.tag));
    const uint16_t perm = le16toh(e.perm);
    if (t == nullptr || (perm & ~7u) != 0)
      return EINVAL;
    const kova_ace_v1 a = {t->kova, t->named ? le32toh(e.id) : 0, perm};
    memcpy(&out[sizeof h + i * sizeof a], &a, sizeof a);
  }
  *kovaP = std::move(out);
  return 0;
}

int kovaToHost(const char *kova, size_t size, std::string *valueP)
{
  kova_acl h;
  if (kova == nullptr || size < sizeof h)
    return EIO;
  memcpy(&h, kova, sizeof h);
  if (h.acl_version != 1 || h.acl_length > size || h.acl_length != sizeof h + uint64_t(h.acl_nace) * sizeof(kova_ace_v1))
    return EIO;
  std::vector<HostEntry> entries;
  for (uint32_t i = 0; i < h.acl_nace; i++)
  {
    kova_ace_v1 a;
    memcpy(&a, kova + sizeof h + i * sizeof a, sizeof a);
    const TagPair *t = byKova(a.ace_tag_type);
    if (t == nullptr)
      return EIO;
    entries.push_back({t->host, static_cast<uint16_t>(a.ace_permissions & 7), t->named ? a.ace_qualifier : hostNoId});
  }
  // The host reads the entries in tag order, named ones by id.
  std::sort(entries.begin(), entries.end(), [](const HostEntry &x, const HostEntry &y) {
    return x.tag != y.tag ? x.tag < y.tag : x.id < y.id;
  });
  std::string out(hostHeader + entries.size() * hostEntry, '\0');
  const uint32_t version = htole32(hostVersion);
  memcpy(&out[0], &version, sizeof version);
  for (size_t i = 0; i < entries.size(); i++)
  {
    const HostEntry e = {htole16(entries[i].tag), htole16(entries[i].perm), htole32(entries[i].id)};
    memcpy(&out[hostHeader + i * hostEntry], &e, sizeof e);
  }
  *valueP = std::move(out);
  return 0;
}

}  // namespace fuseacl

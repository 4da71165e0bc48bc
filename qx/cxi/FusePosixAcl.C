// The host's POSIX ACL values and the module's user structure
// (FusePosixAcl.h).
#include "qx/cxi/FusePosixAcl.h"

#include <endian.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "qx/kernext/records/kovaAcl.h"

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

namespace {

// NFSv4 entries as the module answers them in its user structure.
constexpr uint32_t v4Allow = 0;
constexpr uint32_t v4Deny = 1;
constexpr uint32_t v4InheritOnly = 0x8;
constexpr uint32_t v4GroupFlag = 0x40;
constexpr uint32_t v4Special = 0x80000000;
constexpr uint32_t v4Owner = 1;
constexpr uint32_t v4OwningGroup = 2;
constexpr uint32_t v4Everyone = 3;

// Whether an entry applies to the callers a POSIX entry stands for: to
// all of them, perhaps (it depends on their groups, which the kernel's
// check of that entry does not look at), or to none.
enum class Applies
{
  no,
  maybe,
  sure
};

bool special(const kova_ace_v4 &a, uint32_t who)
{
  return (a.aceIFlags & v4Special) != 0 && a.aceWho == who;
}
bool namedGroup(const kova_ace_v4 &a)
{
  return (a.aceIFlags & v4Special) == 0 && (a.aceFlags & v4GroupFlag) != 0;
}
bool namedUser(const kova_ace_v4 &a)
{
  return (a.aceIFlags & v4Special) == 0 && (a.aceFlags & v4GroupFlag) == 0;
}

// Whether the ACL grants this one right to every caller of the class: the
// first entry that applies and names the right decides, an allow only if
// it surely applies, a deny even if it perhaps does.
template <class Fn>
bool grantsAll(const std::vector<kova_ace_v4> &aces, uint32_t right, Fn applies)
{
  for (const kova_ace_v4 &a : aces)
  {
    if ((a.aceFlags & v4InheritOnly) != 0 || (a.aceMask & right) == 0 ||
        (a.aceType != v4Allow && a.aceType != v4Deny))
      continue;
    const Applies how = applies(a);
    if (how == Applies::no || (how == Applies::maybe && a.aceType == v4Allow))
      continue;
    return a.aceType == v4Allow;
  }
  return false;
}

// The rwx the ACL grants every caller of a class: read data; write and
// append data (what the module asks of a write); execute or search.
template <class Fn>
uint32_t rwxOf(const std::vector<kova_ace_v4> &aces, Fn applies)
{
  uint32_t rwx = 0;
  if (grantsAll(aces, 0x1, applies))
    rwx |= 4;
  if (grantsAll(aces, 0x2, applies) && grantsAll(aces, 0x4, applies))
    rwx |= 2;
  if (grantsAll(aces, 0x20, applies))
    rwx |= 1;
  return rwx;
}

}  // namespace

int nfs4ToKova(const char *kova, size_t size, std::string *kovaP)
{
  kova_acl h;
  if (kova == nullptr || size < sizeof h)
    return EIO;
  memcpy(&h, kova, sizeof h);
  if (h.acl_version != 4 || h.acl_length > size ||
      h.acl_length != sizeof h + uint64_t(h.acl_nace) * sizeof(kova_ace_v4))
    return EIO;
  std::vector<kova_ace_v4> aces(h.acl_nace);
  if (h.acl_nace > 0)
    memcpy(aces.data(), kova + sizeof h, aces.size() * sizeof(kova_ace_v4));
  std::vector<uint32_t> uids, gids;
  for (const kova_ace_v4 &a : aces)
    if ((a.aceFlags & v4InheritOnly) == 0 && (namedUser(a) || namedGroup(a)))
      (namedUser(a) ? uids : gids).push_back(a.aceWho);
  for (std::vector<uint32_t> *v : {&uids, &gids})
  {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  const auto everyone = [](const kova_ace_v4 &a) { return special(a, v4Everyone); };
  std::vector<kova_ace_v1> out;
  // The owner's entry is only shown: the kernel checks the owner by the
  // mode bits.  It shows what the owner and everyone are granted.
  out.push_back({1, 0, rwxOf(aces, [&](const kova_ace_v4 &a) {
                   return special(a, v4Owner) || everyone(a) ? Applies::sure : Applies::no;
                 })});
  // A named user is not the owner (the kernel checks the owner first).
  uint32_t mask = 0;
  for (uint32_t uid : uids)
  {
    out.push_back({5, uid, rwxOf(aces, [&](const kova_ace_v4 &a) {
                     return (namedUser(a) && a.aceWho == uid) || everyone(a) ? Applies::sure
                            : special(a, v4OwningGroup) || namedGroup(a)     ? Applies::maybe
                                                                             : Applies::no;
                   })});
    mask |= out.back().ace_permissions;
  }
  // The group entries stand for callers named in no user entry.
  out.push_back({2, 0, rwxOf(aces, [&](const kova_ace_v4 &a) {
                   return special(a, v4OwningGroup) || everyone(a) ? Applies::sure
                          : namedGroup(a)                          ? Applies::maybe
                                                                   : Applies::no;
                 })});
  mask |= out.back().ace_permissions;
  for (uint32_t gid : gids)
  {
    out.push_back({6, gid, rwxOf(aces, [&](const kova_ace_v4 &a) {
                     return (namedGroup(a) && a.aceWho == gid) || everyone(a) ? Applies::sure
                            : special(a, v4OwningGroup) || namedGroup(a)      ? Applies::maybe
                                                                              : Applies::no;
                   })});
    mask |= out.back().ace_permissions;
  }
  // Named entries need a mask; this one limits none of them.
  if (!uids.empty() || !gids.empty())
    out.push_back({4, 0, mask});
  out.push_back({3, 0, rwxOf(aces, [&](const kova_ace_v4 &a) { return everyone(a) ? Applies::sure : Applies::no; })});
  const kova_acl oh = {static_cast<uint32_t>(sizeof oh + out.size() * sizeof(kova_ace_v1)), 0, 1, kovaAclTypeAccess,
                       static_cast<uint32_t>(out.size())};
  kovaP->assign(reinterpret_cast<const char *>(&oh), sizeof oh);
  kovaP->append(reinterpret_cast<const char *>(out.data()), out.size() * sizeof(kova_ace_v1));
  return 0;
}

namespace {

// The module's request types beyond the classic two, and its flags: the
// form the ACL is stored in, no base ACL made from the mode, the user
// structure.
constexpr uint8_t kRemoveAccess = 252;
constexpr uint8_t kRemoveDefault = 253;
constexpr int kGetFlags = 0x04 | 0x10 | 0x20;
constexpr int kUserStruct = 0x20;
// The request header the module reads first, and the largest answer (the
// largest stored image as a user structure).
constexpr size_t kRequestHead = 24;
constexpr size_t kMaxAnswer = 2 * 15360 + kRequestHead;

// The user structure of the file's ACL of this type; ENODATA without one.
int getKova(const AclRunner &run, int aclType, std::string *kovaP)
{
  std::vector<char> buf(kMaxAnswer, '\0');
  const uint32_t len = static_cast<uint32_t>(buf.size());
  memcpy(buf.data(), &len, sizeof len);
  buf[6] = static_cast<char>(aclType);
  int rc = run(false, kGetFlags, buf.data());
  // A default ACL the directory lacks is ENOENT (a file that is not a
  // directory has none: ENOTDIR), a missing access ACL ENODATA: all are
  // the host's ENODATA.
  if (rc == ENOENT || rc == ENOTDIR)
    return ENODATA;
  // The mount reads ACLs as the superuser (the kernel keeps what one
  // caller's read got for all); a refusal is still no ACL to show.
  if (rc == EACCES)
    return ENODATA;
  if (rc == ENOSPC)
    return EIO;
  if (rc != 0)
    return rc;
  uint32_t answer;
  memcpy(&answer, buf.data(), sizeof answer);
  if (answer < sizeof(kova_acl) || answer > buf.size())
    return EIO;
  kova_acl h;
  memcpy(&h, buf.data(), sizeof h);
  // An NFSv4 ACL is shown as the POSIX ACL the kernel checks with: it
  // has no default ACL of its own (its inherited entries are in it).
  if (h.acl_version == 4)
    return aclType == kovaAclTypeAccess ? nfs4ToKova(buf.data(), answer, kovaP) : ENODATA;
  kovaP->assign(buf.data(), answer);
  return 0;
}

}  // namespace

int get(const AclRunner &run, int aclType, size_t size, std::string *valueP, size_t *lenP)
{
  std::string kova;
  int rc = getKova(run, aclType, &kova);
  if (rc != 0)
    return rc;
  std::string value;
  if ((rc = kovaToHost(kova.data(), kova.size(), &value)) != 0)
    return rc;
  *lenP = value.size();
  if (size != 0 && value.size() > size)
    return ERANGE;
  if (size != 0)
    *valueP = std::move(value);
  return 0;
}

int set(const AclRunner &run, int aclType, const char *value, size_t size)
{
  std::string kova;
  int rc = hostToKova(value, size, aclType, &kova);
  if (rc != 0)
    return rc;
  // The module's request is the user structure itself: its first word is
  // its whole length.
  return run(true, kUserStruct, kova.data());
}

int remove(const AclRunner &run, int aclType)
{
  // Removing what is not there is the host's ENODATA.
  std::string kova;
  int rc = getKova(run, aclType, &kova);
  if (rc != 0)
    return rc;
  char buf[kRequestHead] = {};
  const uint32_t len = sizeof buf;
  memcpy(buf, &len, sizeof len);
  buf[6] = static_cast<char>(aclType == kovaAclTypeDefault ? kRemoveDefault : kRemoveAccess);
  return run(true, 0, buf);
}

int names(const AclRunner &run, std::string *namesP)
{
  namesP->clear();
  for (int type : {static_cast<int>(kovaAclTypeAccess), static_cast<int>(kovaAclTypeDefault)})
  {
    std::string kova;
    const int rc = getKova(run, type, &kova);
    if (rc == ENODATA)
      continue;
    if (rc != 0)
      return rc;
    *namesP += std::string(type == kovaAclTypeAccess ? accessName : defaultName) + '\0';
  }
  return 0;
}

int groupBitsShown(const AclRunner &run, uint32_t *bitsP)
{
  *bitsP = 0;
  std::string kova;
  const int rc = getKova(run, kovaAclTypeAccess, &kova);
  if (rc == ENODATA)
    return 0;
  if (rc != 0)
    return rc;
  kova_acl h;
  if (kova.size() < sizeof h)
    return EIO;
  memcpy(&h, kova.data(), sizeof h);
  if (h.acl_version != 1 || h.acl_length != sizeof h + uint64_t(h.acl_nace) * sizeof(kova_ace_v1) ||
      h.acl_length > kova.size())
    return EIO;
  bool masked = false;
  for (uint32_t i = 0; i < h.acl_nace; i++)
  {
    kova_ace_v1 a;
    memcpy(&a, kova.data() + sizeof h + i * sizeof a, sizeof a);
    if (a.ace_tag_type == 4)
    {
      *bitsP = a.ace_permissions & 7;
      masked = true;
    }
    else if (a.ace_tag_type == 2 && !masked)
      *bitsP = a.ace_permissions & 7;
  }
  return 0;
}

}  // namespace fuseacl

// The printing of ACL buffers (AclText.h).
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>
#include <netdb.h>

#include <string>

#include "qx/classes/basic/Catalog.h"
#include "qx/util/AclText.h"

namespace aclprint {

const int kSet = 27;
const uint32_t kSpecialMarker = 0x80000000u;
const uint32_t kGroupFlag = 0x40;
// The realm form's cell identity, and its entries' identities.
const uint32_t kCellOffset = 32;
const uint32_t kRealmIdOffset = 8;
const uint32_t kUuidBytes = 16;
const uint8_t kV2Insert = 0x10;
const uint8_t kV2Delete = 0x20;

const char *const kTemplate =
    " (%c)READ/LIST (%c)WRITE/CREATE (%c)MKDIR (%c)SYNCHRONIZE (%c)READ_ACL  (%c)READ_ATTR  (%c)READ_NAMED\n"
    " (%c)DELETE    (%c)DELETE_CHILD (%c)CHOWN (%c)EXEC/SEARCH (%c)WRITE_ACL (%c)WRITE_ATTR (%c)WRITE_NAMED\n";

uint16_t load16(const char *p, uint32_t off)
{
  uint16_t v;
  memcpy(&v, p + off, sizeof v);
  return v;
}

std::string userName(uint32_t uid, bool lookUp)
{
  const struct passwd *pw = lookUp ? getpwuid(uid) : nullptr;
  return pw != nullptr ? std::string(pw->pw_name) : std::to_string(uid);
}

std::string groupName(uint32_t gid, bool lookUp)
{
  const struct group *gr = lookUp ? getgrgid(gid) : nullptr;
  return gr != nullptr ? std::string(gr->gr_name) : std::to_string(gid);
}

std::string uuidText(const char *p)
{
  uint32_t a;
  uint16_t b, c;
  memcpy(&a, p, 4);
  memcpy(&b, p + 4, 2);
  memcpy(&c, p + 6, 2);
  const unsigned char *d = reinterpret_cast<const unsigned char *>(p + 8);
  char text[40];
  snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", a, b, c, d[0], d[1], d[2], d[3],
           d[4], d[5], d[6], d[7]);
  return text;
}

void ownerLines(const AclListing &l, bool names)
{
  fprintf(l.out, "#owner:%s\n", userName(l.uid, names).c_str());
  fprintf(l.out, "#group:%s\n", groupName(l.gid, names).c_str());
}

std::string classicPerms(uint8_t p, bool realm)
{
  std::string s;
  s += (p & kAclRead) != 0 ? 'r' : '-';
  s += (p & kAclWrite) != 0 ? 'w' : '-';
  s += (p & kAclExecute) != 0 ? 'x' : '-';
  s += (p & kAclControl) != 0 ? 'c' : '-';
  if (realm)
  {
    s += (p & kV2Insert) != 0 ? 'i' : '-';
    s += (p & kV2Delete) != 0 ? 'd' : '-';
  }
  return s;
}

// The mask the effective rights are taken with.
uint8_t maskOf(const char *bufP, uint32_t bufLen, bool realm)
{
  const uint8_t info = static_cast<uint8_t>(bufP[aclOffFlags]);
  if ((info & aclFlagsHasMask) == 0)
    return info & 0x3F;
  uint8_t m = static_cast<uint8_t>((aclLoad32(bufP, aclOffMode) >> 3) & 7);
  if ((static_cast<uint8_t>(bufP[aclOffFlagsWord]) & 0x08) != 0)
    m |= kAclControl;
  if (realm && bufLen > 26)
    m |= static_cast<uint8_t>(static_cast<uint8_t>(bufP[26]) & 0x38);
  return m;
}

const char *tagName(uint8_t tag)
{
  static const char *const names[] = {"",         "user",     "group",        "other",        "mask",        "user",
                                      "group",    "foreign_other", "any_other", "foreign_user", "foreign_group"};
  return tag <= 10 ? names[tag] : "";
}

// One classic or realm entry at off (at least 8 bytes there).
void classicEntry(const AclListing &l, const char *p, uint32_t len, bool realm, uint8_t mask)
{
  const uint8_t perms = static_cast<uint8_t>(p[aceOffPerm]);
  const uint8_t tag = static_cast<uint8_t>(p[aceOffTag]);
  const uint32_t id = aclLoad32(p, aceOffId);
  const bool hasRealm = len >= kRealmIdOffset + kUuidBytes;
  std::string who;
  switch (tag)
  {
    case 1: case 2: case 3: case 4: case 8: who = ":"; break;
    case 5: who = userName(id, !realm) + ":"; break;
    case 6: who = groupName(id, !realm) + ":"; break;
    case 7: who = (hasRealm ? uuidText(p + kRealmIdOffset) : std::string()) + ":"; break;
    case 9: case 10:
      who = (hasRealm ? uuidText(p + kRealmIdOffset) : std::string()) + "/" + std::to_string(id) + ":";
      break;
    default: break;
  }
  fprintf(l.out, "%s:%s%s", tagName(tag), who.c_str(), classicPerms(perms, realm).c_str());
  const uint8_t full = realm ? 0x3F : 0x0F;
  const bool limited = tag == 2 || (tag >= 5 && tag <= 10);
  if (mask != full && limited && (perms & ~mask & full) != 0)
    fprintf(l.out, "  #effective: %s", classicPerms(perms & mask, realm).c_str());
  fputc('\n', l.out);
}

void remoteNote(const AclListing &l)
{
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    host[0] = '\0';
  std::string name = host;
  struct addrinfo hints = {}, *res = nullptr;
  hints.ai_flags = AI_CANONNAME;
  if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res != nullptr && res->ai_canonname != nullptr)
    name = res->ai_canonname;
  if (res != nullptr)
    freeaddrinfo(res);
  fprintf(l.out, "# NOTE: this command is running on a remote node, %s\n", name.c_str());
}

int printClassic(const char *bufP, uint32_t len, const AclListing &l, uint16_t version)
{
  const bool realm = version == aclVersionRealm;
  if (realm)
  {
    fprintf(l.out, "#%s", CatGets(kSet, 139, "This is a DFS ACL and can only be put via DFS ACL commands.\n"));
    fprintf(l.out, "#cell:%s\n", len >= kCellOffset + kUuidBytes ? uuidText(bufP + kCellOffset).c_str() : "");
    fprintf(l.out, "#owner:%u\n#group:%u\n", l.uid, l.gid);
  }
  else
    ownerLines(l, true);
  if (l.noDefault)
    return 0;
  if (l.remote)
    remoteNote(l);
  const uint8_t mask = maskOf(bufP, len, realm);
  // Entries follow the header; one whose length runs past the buffer ends
  // the walk.
  for (uint32_t off = version == aclVersionPosix ? aclHeaderV1 : aclHeaderV2; off + aceShortLen <= len;)
  {
    const uint16_t entryLen = load16(bufP, off + aceOffLength);
    // The buffer may come from another node: a length that would not move
    // the walk on is refused, not asserted.
    if (entryLen == 0)
    {
      fprintf(l.err, "%s: ACL entry of length 0 at offset %u\n", l.progName, off);
      return 22;
    }
    if (entryLen < aceShortLen || entryLen > len - off)
      break;
    classicEntry(l, bufP + off, entryLen, realm, mask);
    off += entryLen;
  }
  return 0;
}

const char *nfs4TypeName(uint32_t t)
{
  return t == 0 ? "allow" : t == 1 ? "deny" : t == 2 ? "audit" : t == 3 ? "alarm" : "???";
}

std::string specialName(uint32_t who)
{
  static const char *const names[] = {"",          "owner@",    "group@",     "everyone@", "interact@", "network@",
                                      "dialup@",   "batch@",    "anonymous@", "authentic@", "service@"};
  return who >= 1 && who <= 10 ? std::string(names[who]) : std::to_string(who);
}

int printNFSv4(const char *bufP, uint32_t len, const AclListing &l)
{
  if (l.defaultAcl)
  {
    fprintf(l.err, CatGets(kSet, 138, "%s: -d is not appropriate for an NFSv4 ACL\n"), l.progName);
    return 2;
  }
  const bool dir = (l.mode & kModeTypeMask) == kModeTypeDirectory;
  fputs("#NFSv4 ACL\n", l.out);
  ownerLines(l, true);
  for (uint32_t off = aclXferHeader; off + aclXferEntry <= len; off += aclXferEntry)
  {
    kova_ace_v4 e;
    memcpy(&e, bufP + off, sizeof e);
    std::string who;
    if ((e.aceIFlags & kSpecialMarker) != 0)
      who = "special:" + specialName(e.aceWho);
    else if ((e.aceFlags & kGroupFlag) != 0)
      who = "group:" + groupName(e.aceWho, true);
    else
      who = "user:" + userName(e.aceWho, true);
    const uint32_t m = e.aceMask;
    fprintf(l.out, "%s:%c%c%c%c:%s%s%s%s%s%s\n", who.c_str(), (m & kNFSv4Read) != 0 ? 'r' : '-',
            (m & (kNFSv4Write | kNFSv4Mkdir)) != 0 ? 'w' : '-', (m & kNFSv4Exec) != 0 ? 'x' : '-',
            (m & kNFSv4WriteAcl) != 0 ? 'c' : '-', nfs4TypeName(e.aceType),
            dir && (e.aceFlags & 1) != 0 ? ":FileInherit" : "", dir && (e.aceFlags & 2) != 0 ? ":DirInherit" : "",
            dir && (e.aceFlags & 8) != 0 ? ":InheritOnly" : "", (e.aceFlags & kNFSv4FlagSuccess) != 0 ? ":Success" : "",
            (e.aceFlags & kNFSv4FlagFailure) != 0 ? ":Failure" : "");
    fputs(nfs4PermissionBlock(m, dir).c_str(), l.out);
    fputc('\n', l.out);
  }
  return 0;
}

}  // namespace aclprint

std::string nfs4BlockOfMarks(const char *m)
{
  char text[512];
  snprintf(text, sizeof text, CatGets(aclprint::kSet, 127, aclprint::kTemplate), m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8],
           m[9], m[10], m[11], m[12], m[13]);
  return text;
}

std::string nfs4PermissionBlock(uint32_t mask, bool directory)
{
  char marks[kNFSv4Marks];
  for (int i = 0; i < kNFSv4Marks; i++)
    marks[i] = (mask & kNFSv4MarkBits[i]) != 0 ? 'X' : '-';
  // A file has nothing to make directories in.
  if (!directory)
    marks[2] = '-';
  return nfs4BlockOfMarks(marks);
}

int printAcl(const char *bufP, uint32_t bufLen, const AclListing &l)
{
  if (bufLen < aclXferHeader)
    return 22;
  const uint32_t field = aclLoad32(bufP, aclOffLength);
  const uint32_t len = field < bufLen ? field : bufLen;
  const uint16_t version = aclprint::load16(bufP, aclOffVersion);
  if (version == aclVersionNFSv4)
    return aclprint::printNFSv4(bufP, len, l);
  return aclprint::printClassic(bufP, len, l, version == aclVersionPosix || version == aclVersionRealm ? version : 0);
}

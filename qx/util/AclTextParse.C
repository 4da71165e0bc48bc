// The ACL text grammars (AclText.h).
#include <grp.h>
#include <pwd.h>
#include <string.h>

#include <vector>

#include "qx/classes/basic/Catalog.h"
#include "qx/util/AclText.h"

namespace {

const int kSet = 27;
const size_t kLineMax = 4096;
// At most nine fields: type, name, summary, entry type and five flags.
const size_t kNFSv4MaxFields = 9;
const uint32_t kSpecialMarker = 0x80000000u;
const uint32_t kGroupFlag = 0x40;
const uint32_t kFileInherit = 1;
const uint32_t kDirInherit = 2;
const uint32_t kInheritOnly = 8;
const uint32_t kOwnerAttrMask = kNFSv4ReadAcl | kNFSv4WriteAcl | kNFSv4ReadAttr | kNFSv4WriteAttr;

// A name of at most nine decimal digits as an id.
bool numericId(const std::string &name, uint32_t *idP)
{
  if (name.empty() || name.size() > 9)
    return false;
  uint32_t v = 0;
  for (char c : name)
  {
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  *idP = v;
  return true;
}

bool userId(const std::string &name, uint32_t *idP)
{
  if (const struct passwd *pw = getpwnam(name.c_str()); pw != nullptr)
  {
    *idP = pw->pw_uid;
    return true;
  }
  return numericId(name, idP);
}

bool groupId(const std::string &name, uint32_t *idP)
{
  if (const struct group *gr = getgrnam(name.c_str()); gr != nullptr)
  {
    *idP = gr->gr_gid;
    return true;
  }
  return numericId(name, idP);
}

std::vector<std::string> splitColons(const std::string &s)
{
  std::vector<std::string> f;
  size_t from = 0;
  for (size_t at; (at = s.find(':', from)) != std::string::npos; from = at + 1)
    f.push_back(s.substr(from, at - from));
  f.push_back(s.substr(from));
  return f;
}

}  // namespace

std::string withoutBlanks(const std::string &s)
{
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n')
      out += c;
  return out;
}

AclTextParser::AclTextParser(AclBuffer &bufArg, bool dir, bool dflt, const char *progName, FILE *errOut)
    : buf(bufArg), directory(dir), defaultAcl(dflt), prog(progName), err(errOut)
{
}

int AclTextParser::incorrect(const std::string &raw)
{
  std::string line = raw;
  if (line.empty() || line.back() != '\n')
    line += '\n';
  fprintf(err, CatGets(kSet, 224, "%s: Incorrect ACL entry:\n%s"), prog, line.c_str());
  return 22;
}

bool AclTextParser::nextLine(FILE *in, std::string *lineP)
{
  char line[kLineMax];
  if (fgets(line, sizeof line, in) == nullptr)
    return false;
  *lineP = line;
  return true;
}

int AclTextParser::classicLine(const std::string &raw)
{
  std::string s = withoutBlanks(raw);
  // A comment runs to the end of the line (the lister's effective rights
  // among them).
  if (size_t hash = s.find('#'); hash != std::string::npos)
    s.erase(hash);
  if (s.empty())
    return 0;
  const std::vector<std::string> f = splitColons(s);
  if (f.size() != 3)
    return incorrect(raw);
  const std::string &type = f[0], &name = f[1], &perms = f[2];
  uint8_t tag = 0;
  if (type == "userobj")
    tag = aceTagUserObj;
  else if (type == "groupobj")
    tag = aceTagGroupObj;
  else if (type == "other")
    tag = aceTagOther;
  else if (type == "mask")
    tag = aceTagMask;
  else if (type == "user")
    tag = name.empty() ? aceTagUserObj : aceTagUser;
  else if (type == "group")
    tag = name.empty() ? aceTagGroupObj : aceTagGroup;
  else
  {
    fprintf(err, CatGets(kSet, 227, "%s: \"%s\" is not a valid ACL entry type.\n"), prog, type.c_str());
    return incorrect(raw);
  }
  uint32_t id = 0;
  if (tag == aceTagUser && !userId(name, &id))
  {
    fprintf(err, CatGets(kSet, 225, "%s: \"%s\" is not a valid user name.\n"), prog, name.c_str());
    return incorrect(raw);
  }
  if (tag == aceTagGroup && !groupId(name, &id))
  {
    fprintf(err, CatGets(kSet, 226, "%s: \"%s\" is not a valid group name.\n"), prog, name.c_str());
    return incorrect(raw);
  }
  // The owner must keep control.
  const bool valid = perms.size() == 4 && (perms[0] == 'r' || perms[0] == '-') &&
                     (perms[1] == 'w' || perms[1] == '-') && (perms[2] == 'x' || perms[2] == '-') &&
                     (perms[3] == 'c' || (perms[3] == '-' && tag != aceTagUserObj));
  if (!valid)
  {
    fprintf(err, CatGets(kSet, 228, "%s: \"%s\" is not a valid permission set.\n"), prog, perms.c_str());
    return incorrect(raw);
  }
  const uint8_t bits = static_cast<uint8_t>((perms[0] == 'r' ? kAclRead : 0) | (perms[1] == 'w' ? kAclWrite : 0) |
                                            (perms[2] == 'x' ? kAclExecute : 0) | (perms[3] == 'c' ? kAclControl : 0));
  return buf.addClassic(tag, bits, id) ? 0 : 12;
}

int AclTextParser::nfs4EntryLine(const std::string &raw, kova_ace_v4 *eP)
{
  *eP = {};
  const std::vector<std::string> f = splitColons(withoutBlanks(raw));
  if (f.size() < 4 || f.size() > kNFSv4MaxFields)
    return incorrect(raw);
  const std::string &type = f[0], &name = f[1];
  if (type == "user")
  {
    if (!userId(name, &eP->aceWho))
    {
      fprintf(err, CatGets(kSet, 225, "%s: \"%s\" is not a valid user name.\n"), prog, name.c_str());
      return incorrect(raw);
    }
  }
  else if (type == "group")
  {
    eP->aceFlags = kGroupFlag;
    if (!groupId(name, &eP->aceWho))
    {
      fprintf(err, CatGets(kSet, 226, "%s: \"%s\" is not a valid group name.\n"), prog, name.c_str());
      return incorrect(raw);
    }
  }
  else if (type == "special")
  {
    eP->aceIFlags = kSpecialMarker;
    eP->aceWho = name == "owner@" ? ace4WhoOwner : name == "group@" ? ace4WhoGroup : name == "everyone@" ? ace4WhoEveryone : 0;
    if (eP->aceWho == 0)
    {
      fprintf(err, CatGets(kSet, 231, "%s: \"%s\" is not a valid special name.\n"), prog, name.c_str());
      return incorrect(raw);
    }
  }
  else
  {
    fprintf(err, CatGets(kSet, 227, "%s: \"%s\" is not a valid ACL entry type.\n"), prog, type.c_str());
    return incorrect(raw);
  }
  if (f[2].find_first_not_of("rwxc-") != std::string::npos)
  {
    fprintf(err, CatGets(kSet, 228, "%s: \"%s\" is not a valid permission set.\n"), prog, f[2].c_str());
    return incorrect(raw);
  }
  if (f[3] != "allow" && f[3] != "deny")
  {
    fprintf(err, CatGets(kSet, 232, "%s: \"%s\" is not a valid NFSv4 type.\n"), prog, f[3].c_str());
    return incorrect(raw);
  }
  eP->aceType = f[3] == "allow" ? ace4Allow : ace4Deny;
  for (size_t i = 4; i < f.size(); i++)
  {
    const uint32_t flag = f[i] == "FileInherit" ? kFileInherit : f[i] == "DirInherit" ? kDirInherit
                          : f[i] == "InheritOnly" ? kInheritOnly : 0;
    if (flag == 0 || !directory)
    {
      fprintf(err, CatGets(kSet, 233, "%s: \"%s\" is not a valid NFSv4 flag.\n"), prog, f[i].c_str());
      return incorrect(raw);
    }
    eP->aceFlags |= flag;
  }
  return 0;
}

int AclTextParser::nfs4Block(const std::string &raw, const std::string &joined, kova_ace_v4 *eP)
{
  char marks[kNFSv4Marks];
  int found = 0;
  for (size_t i = 0; i + 2 < joined.size(); i++)
    if (joined[i] == '(' && joined[i + 2] == ')')
    {
      if (found < kNFSv4Marks)
        marks[found] = joined[i + 1];
      found++;
    }
  if (found < kNFSv4Marks)
  {
    fprintf(err, CatGets(kSet, 234, "%s: Missing permissions (%d found, %d are required).\n"), prog, found,
            kNFSv4Marks);
    return incorrect(raw);
  }
  uint32_t mask = 0;
  for (int i = 0; i < kNFSv4Marks; i++)
  {
    if (marks[i] != 'X' && marks[i] != 'x' && marks[i] != '-')
      return incorrect(raw);
    if (marks[i] != '-')
      mask |= kNFSv4MarkBits[i];
  }
  // The block printed again from its marks must be the one read.
  if (withoutBlanks(nfs4BlockOfMarks(marks)) != joined)
    return incorrect(raw);
  const bool special = (eP->aceIFlags & kSpecialMarker) != 0;
  if (eP->aceType == ace4Deny && special && eP->aceWho == ace4WhoOwner && (mask & kOwnerAttrMask) != 0)
  {
    fprintf(err, CatGets(kSet, 238, "%s: ACL permissions cannot be denied to the file owner.\n"), prog);
    return incorrect(raw);
  }
  const bool write = (mask & kNFSv4Write) != 0, mkdir = (mask & kNFSv4Mkdir) != 0;
  const bool fileInherit = (eP->aceFlags & kFileInherit) != 0, dirInherit = (eP->aceFlags & kDirInherit) != 0;
  if (write != mkdir)
  {
    if (directory && fileInherit && dirInherit)
    {
      fprintf(err, CatGets(kSet, 235, "%s: Combining FileInherit and DirInherit makes the mask ambiguous.\n"), prog);
      return incorrect(raw);
    }
    // What applies to files takes MKDIR from WRITE/CREATE.
    if (!directory || fileInherit)
      mask = write ? (mask | kNFSv4Mkdir) : (mask & ~kNFSv4Mkdir);
  }
  eP->aceMask = mask;
  return 0;
}

int AclTextParser::nfs4Lines(FILE *in)
{
  buf.startNFSv4();
  std::string raw;
  while (nextLine(in, &raw))
  {
    const std::string s = withoutBlanks(raw);
    if (s.empty() || s[0] == '#')
      continue;
    kova_ace_v4 e;
    if (int rc = nfs4EntryLine(raw, &e); rc != 0)
      return rc;
    std::string first, second;
    // An entry line at the end without its permission block is dropped.
    if (!nextLine(in, &first))
      break;
    if (!nextLine(in, &second))
      second.clear();
    if (int rc = nfs4Block(first + second, withoutBlanks(first + second), &e); rc != 0)
      return rc;
    if (!buf.addNFSv4(e))
      return 12;
  }
  return 0;
}

int AclTextParser::parse(FILE *in)
{
  std::string raw;
  while (nextLine(in, &raw))
  {
    if (raw.compare(0, 10, "#NFSv4 ACL") != 0)
    {
      if (int rc = classicLine(raw); rc != 0)
        return rc;
      continue;
    }
    if (defaultAcl)
    {
      fprintf(err, CatGets(kSet, 138, "%s: -d is not appropriate for an NFSv4 ACL\n"), prog);
      return 22;
    }
    // Classic entries before it would be lost with the classic header.
    if (buf.entries() > 0)
      return incorrect(raw);
    nfs4 = true;
    return nfs4Lines(in);
  }
  return 0;
}

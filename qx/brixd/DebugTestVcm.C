// The debug command's "vcm" test words: a SAN client cache manager's
// requests parsed and answered with what such a request would report,
// always with return code 0; nothing is changed (DebugTestCommand.h).
#include <stdio.h>
#include <string.h>

#include "qx/brixd/DebugCommand.h"
#include "qx/brixd/DebugTestCommand.h"
#include "qx/tasking/DebugOutput.h"

namespace {

const int kNotHandled = debugCmdNotHandled;
const int kNameLen = 256;

const char *skipBlanks(const char *p)
{
  while (*p == ' ' || *p == '\t')
    p++;
  return p;
}

// Whether `p` begins with the word `w` and then a blank or the end; the
// text after them in *restP.
bool word(const char *p, const char *w, const char **restP)
{
  const size_t n = strlen(w);
  if (strncmp(p, w, n) != 0 || (p[n] != '\0' && p[n] != ' ' && p[n] != '\t'))
    return false;
  *restP = skipBlanks(p + n);
  return true;
}

// Whether `p` begins with the request word `w`; the text after it and
// its blanks in *restP.
bool request(const char *p, const char *w, const char **restP)
{
  const size_t n = strlen(w);
  if (strncmp(p, w, n) != 0)
    return false;
  *restP = skipBlanks(p + n);
  return true;
}

// One file name and nothing after it.
bool fileName(const char *p, char (&name)[kNameLen])
{
  int used = 0;
  return sscanf(p, "%255s%n", name, &used) == 1 && *skipBlanks(p + used) == '\0';
}

// The data mode after -d: r 0x100, w 0x200.
bool dataRights(const char *text, unsigned *rightsP)
{
  if (strcmp(text, "r") == 0)
    *rightsP |= 0x100;
  else if (strcmp(text, "w") == 0)
    *rightsP |= 0x200;
  else
    return false;
  return true;
}

// The share letters after -s: r 0x1, w 0x2; after d, 0x10 and 0x20.
bool shareRights(const char *text, unsigned *rightsP)
{
  bool deny = false;
  for (const char *p = text; *p != '\0'; p++)
  {
    if (*p == 'd' && !deny)
      deny = true;
    else if (*p == 'r' || *p == 'w')
    {
      *rightsP |= (*p == 'r' ? 0x1u : 0x2u) << (deny ? 4 : 0);
      deny = false;
    }
    else
      return false;
  }
  return text[0] != '\0';
}

// "[-d MODE] [-s SHARE] FILE" of obtain and return.
bool rightsForm(const char *p, unsigned *rightsP, char (&name)[kNameLen])
{
  char a[kNameLen], b[kNameLen];
  const char *rest = nullptr;
  if (word(p, "-d", &rest))
  {
    int used = 0;
    if (sscanf(rest, "%255s%n", a, &used) != 1 || !dataRights(a, rightsP))
      return false;
    p = skipBlanks(rest + used);
  }
  if (word(p, "-s", &rest))
  {
    int used = 0;
    if (sscanf(rest, "%255s%n", b, &used) != 1 || !shareRights(b, rightsP))
      return false;
    p = skipBlanks(rest + used);
  }
  return fileName(p, name);
}

void usage()
{
  dprintf("  Usage: vcm register\n");
  dprintf("         vcm unregister\n");
  dprintf("         vcm hold <filename>\n");
  dprintf("         vcm rele [-a] <filename>\n");
  dprintf("         vcm obtain [-n] [-d {r|w}] [-s {r|w|dr|dw}] <filename>\n");
  dprintf("         vcm return [-r] [-d {r|w}] [-s {r|w|dr|dw}] <filename>\n");
  dprintf("         vcm revoke [-f] [-n] filename\n");
  dprintf("         vcm create -s {r|w|dr|dw..} <filename>\n");
  dprintf("         vcm open <filename>\n");
  dprintf("         vcm close <filename>\n");
  dprintf("         vcm trace [-a] <filename>\n");
  dprintf("         vcm test <number> <filename>\n");
}

int revoke(const char *p)
{
  unsigned flags = 0;
  const char *rest = nullptr;
  if (word(p, "-f", &rest))
  {
    flags |= 2;
    p = rest;
  }
  if (word(p, "-n", &rest))
  {
    flags |= 1;
    p = rest;
  }
  char name[kNameLen];
  if (!fileName(p, name))
    return kNotHandled;
  dprintf("vcm_peerRevoke: rc %d file %s rights 0x%x flags 0x%x rele %d.\n", 0, name, 0x333u, flags, 0);
  return 0;
}

int obtainOrReturn(const char *p, bool obtain)
{
  unsigned flag = 0;
  const char *rest = nullptr;
  if (word(p, obtain ? "-n" : "-r", &rest))
  {
    flag = 1;
    p = rest;
  }
  unsigned rights = 0;
  char name[kNameLen];
  if (!rightsForm(p, &rights, name))
    return kNotHandled;
  dprintf("%s rights completed: rc %d file %s rights 0x%x flags 0x%x rele %d.\n",
          obtain ? "getOpRights" : "returnOpRights", 0, name, rights, flag, 0);
  return 0;
}

}  // namespace

int debugVcmCommand(const char *, const char *after)
{
  const char *p = skipBlanks(after);
  const char *rest = nullptr;
  char name[kNameLen];
  int number = 0;
  if (request(p, "revoke", &rest))
    return revoke(rest);
  if (request(p, "register", &rest))
    dprintf("vcm_peerRegister: rc %d.\n", 0);
  else if (request(p, "unregister", &rest))
    dprintf("vcm_peerUnregister: rc %d.\n", 0);
  else if (request(p, "hold", &rest))
  {
    if (!fileName(rest, name))
      return kNotHandled;
    dprintf("fidToObjHandle: rc %d.\n", 0);
  }
  else if (request(p, "rele", &rest))
  {
    const char *file = nullptr;
    const bool all = word(rest, "-a", &file);
    if (!fileName(all ? file : rest, name))
      return kNotHandled;
    dprintf("%s: rc %d.\n", all ? "rele" : "returnObjHandle", 0);
  }
  else if (request(p, "obtain", &rest) || request(p, "return", &rest))
    return obtainOrReturn(rest, p[1] == 'b');
  else if (request(p, "create", &rest))
  {
    unsigned rights = 0;
    const char *share = nullptr;
    char letters[kNameLen];
    int used = 0;
    if (!word(rest, "-s", &share) || sscanf(share, "%255s%n", letters, &used) != 1 || !shareRights(letters, &rights) ||
        !fileName(skipBlanks(share + used), name))
      return kNotHandled;
    dprintf("%s rights completed: rc %d directory %s rights 0x%x.\n", "createObject", 0, name, rights);
  }
  else if (request(p, "open", &rest))
  {
    const char *file = nullptr;
    if ((!word(rest, "-r", &file) && !word(rest, "-w", &file)) || !fileName(file, name))
      return kNotHandled;
    dprintf("openObject: rc %d.\n", 0);
  }
  else if (request(p, "close", &rest))
  {
    if (!fileName(rest, name))
      return kNotHandled;
    dprintf("closeObject: rc %d.\n", 0);
  }
  else if (request(p, "test", &rest))
  {
    int used = 0;
    if (sscanf(rest, "%d%n", &number, &used) != 1 || !fileName(skipBlanks(rest + used), name))
      return kNotHandled;
    dprintf("Test %d: rc %d file %s\n", number, 0, name);
  }
  else if (request(p, "trace", &rest))
  {
    const char *file = nullptr;
    if (!fileName(word(rest, "-a", &file) ? file : rest, name))
      return kNotHandled;
    dprintf("trace: rc %d.\n", 0);
  }
  else
    usage();
  return 0;
}

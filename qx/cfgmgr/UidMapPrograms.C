// Running the user-id mapping programs.
#include "qx/cfgmgr/UidMapPrograms.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qx/classes/basic/Console.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/Thread.h"

const char *const UIDRemapIntentStr[3] = {"credentials", "stat", "acl"};
const char *uidMapProgramDir = "/var/brix/etc";

namespace {

const int READ_PIECE = 512;

// The domain name reaches a shell: quoted, so that whatever it holds stays
// one word (an empty name is an empty word, the later words keep their
// places).
std::string quoted(const char *text)
{
  std::string q = "'";
  for (const char *p = text != nullptr ? text : ""; *p != '\0'; p++)
    if (*p == '\'')
      q += "'\\''";
    else
      q += *p;
  return q + "'";
}

std::string commandLine(const char *program, const char *domainP, UIDRemappingIntent_t intent, size_t nUids,
                        size_t nGids)
{
  char counts[64];
  snprintf(counts, sizeof counts, " %d %d", static_cast<int>(nUids), static_cast<int>(nGids));
  return quoted((std::string(uidMapProgramDir) + "/" + program).c_str()) + " " + quoted(domainP) + " " +
         UIDRemapIntentStr[intent] + counts;
}

// Writes `input`, closes the program's input, reads all its output, and
// waits: 22 for another exit status than 0.
Errno runProgram(const std::string &command, const char *waitText, const std::string &input, std::string *outP,
                 void *envP, int envSize, ext_cred_t *credP)
{
  FILE *out = nullptr, *in = nullptr;
  int pid = 0;
  Errno err = SCN.dualPipeOpen(command.c_str(), &out, &in, &pid, envP, envSize, credP);
  if (err != E_OK)
    return err;
  Thread *thP = Thread::currentThP();
  const char *before = thP != nullptr ? thP->waitingFor : nullptr;
  if (thP != nullptr)
    thP->waitingFor = waitText;
  bool wrote = fwrite(input.data(), 1, input.size(), in) == input.size();
  fclose(in);
  char piece[READ_PIECE];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece - 1, out)) > 0)
    outP->append(piece, n);
  int rc = SCN.pipeClose(out, pid);
  if (thP != nullptr)
    thP->waitingFor = before;
  return wrote && rc == 0 ? E_OK : E_INVAL;
}

}  // namespace

bool isValidUid(const char *line)
{
  for (const char *p = line; *p != '\0'; p++)
    if (!isdigit(static_cast<unsigned char>(*p)) && !isspace(static_cast<unsigned char>(*p)))
      return false;
  return true;
}

Errno uid2name(UIDRemappingIntent_t intent, const char *domainP, const std::vector<uint32_t> &uids,
               const std::vector<uint32_t> &gids, std::string *namesP, void *envP, int envSize, ext_cred_t *credP)
{
  std::string input;
  char line[16];
  for (const std::vector<uint32_t> *v : {&uids, &gids})
    for (uint32_t id : *v)
    {
      snprintf(line, sizeof line, "%u\n", id);
      input += line;
    }
  std::string names;
  Errno err = runProgram(commandLine("bxuid2name", domainP, intent, uids.size(), gids.size()),
                         "Waiting for bxuid2name", input, &names, envP, envSize, credP);
  if (err == E_OK)
    *namesP = names;
  return err;
}

Errno name2uid(UIDRemappingIntent_t intent, const char *domainP, const std::string &names,
               const std::vector<uint32_t> &uids, const std::vector<uint32_t> &gids, std::vector<uint32_t> *numbersP)
{
  std::string input = names;
  if (intent == RemapForStat)
  {
    // Each name line with the number it belongs to.
    input.clear();
    size_t at = 0;
    char number[16];
    for (const std::vector<uint32_t> *v : {&uids, &gids})
      for (uint32_t id : *v)
      {
        size_t end = names.find('\n', at);
        std::string name = names.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? names.size() : end + 1;
        snprintf(number, sizeof number, "%u\n", id);
        input += name + "\n" + number;
      }
  }
  std::string out;
  Errno err = runProgram(commandLine("bxname2uid", domainP, intent, uids.size(), gids.size()),
                         "Waiting for bxname2uid", input, &out, nullptr, 0, nullptr);
  if (err != E_OK)
    return err;
  std::vector<uint32_t> numbers;
  size_t at = 0;
  while (at < out.size())
  {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    if (!isValidUid(line.c_str()))
      return E_INVAL;
    // Each number of the line; one beyond 32 bits is refused.
    for (const char *p = line.c_str(); *p != '\0';)
    {
      char *stop = nullptr;
      errno = 0;
      unsigned long long v = strtoull(p, &stop, 10);
      if (stop == p)
        break;  // only blanks are left
      if (errno == ERANGE || v > 0xFFFFFFFFull)
        return E_INVAL;
      numbers.push_back(static_cast<uint32_t>(v));
      p = stop;
    }
  }
  *numbersP = numbers;
  return E_OK;
}

Errno checkUidMapPrograms(bool credentials, bool statIds)
{
  if (!credentials && !statIds)
    return E_OK;
  for (const char *program : {"bxuid2name", "bxname2uid"})
  {
    const std::string path = std::string(uidMapProgramDir) + "/" + program;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
    {
      consprintf(stderr, "UID remapping is enabled, but helper application %s cannot be executed\n", path.c_str());
      return 109;
    }
  }
  return E_OK;
}

// The monitor client's command table and the translation of a user's
// request into the request line the daemon reads.
#include <string.h>

#include "qx/cfgmgr/PmonClient.h"

namespace {

const char *const kHistKeywords[] = {"off", "on", "nr", "p", "reset", "s", nullptr};
const char *const kTestKeywords[] = {"mallocFailure", "maxBuffer", "maxItems", nullptr};
const char *const kNodeListKeywords[] = {"add", "del", "new", "s", "sub", nullptr};

const PmonCommand kCommands[] = {
  {"fs_io_s", "fis", 1, false, nullptr, true, PR_FS_IO},
  {"io_s", "is", 1, false, nullptr, true, PR_IO},
  {"reset", "reset", 1, false, nullptr, true, PR_RESET},
  {"ver", "v", 1, false, nullptr, true, PR_VERSION},
  {"rhist", "rh", 2, true, kHistKeywords, true, PR_HIST},
  {"test_test", "test", 2, false, kTestKeywords, false, PR_TEST},
  {"nlist", "n", 2, true, kNodeListKeywords, false, PR_NODE_LIST},
};

// The node-list keywords travel as one-character symbols.
const char *nodeListSymbol(const std::string &keyword)
{
  static const char *const kSymbols[][2] = {{"add", "+"}, {"del", "~"}, {"new", "!"}, {"s", "?"}, {"sub", "-"}};
  for (const auto &s : kSymbols)
    if (keyword == s[0])
      return s[1];
  return nullptr;
}

const int kMaxWords = 100;

bool isKeyword(const char *const *keywords, const std::string &word)
{
  for (const char *const *k = keywords; *k != nullptr; k++)
    if (word == *k)
      return true;
  return false;
}

// The command's own rules on its words past the keyword: 0 or the
// message's number.
int checkOperands(const PmonCommand &cmd, std::vector<std::string> *wordsP)
{
  std::vector<std::string> &w = *wordsP;
  const size_t n = w.size();
  if (strcmp(cmd.userWord, "rhist") == 0)
  {
    if (w[1] != "nr")
      return n == 2 ? 0 : 361;
    if (n != 3 && n != 4)
      return 361;
    for (size_t i = 2; i < n; i++)
      if (w[i].find('_') != std::string::npos)
        return 362;
    return 0;
  }
  if (strcmp(cmd.userWord, "nlist") == 0)
  {
    const bool takesNames = w[1] == "add" || w[1] == "new" || w[1] == "sub";
    if (takesNames ? n < 3 : n != 2)
      return 361;
    w[1] = nodeListSymbol(w[1]);
    return 0;
  }
  if (strcmp(cmd.userWord, "test_test") == 0 && w[1] == "mallocFailure")
    w.push_back("4");
  return 0;
}

}  // namespace

const PmonCommand *pmonCommandByWire(const char *name, size_t len)
{
  for (const PmonCommand &c : kCommands)
    if (strlen(c.wireName) == len && strncmp(c.wireName, name, len) == 0)
      return &c;
  return nullptr;
}

int xlateCommand(const PmonClient &c, const std::string &text, PmonRequest *requestP)
{
  std::vector<std::string> words;
  const char *blanks = " \t\n\r\f\v";
  for (size_t at = text.find_first_not_of(blanks); at != std::string::npos && int(words.size()) < kMaxWords;
       at = text.find_first_not_of(blanks, at))
  {
    size_t end = text.find_first_of(blanks, at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
    if (at == std::string::npos)
      break;
  }
  for (size_t i = 0; i < words.size(); i++)
    pmonTrace(c, 3, "word[%d] '%s'\n", int(i), words[i].c_str());
  const PmonCommand *cmdP = nullptr;
  for (const PmonCommand &k : kCommands)
    if (!words.empty() && words[0] == k.userWord)
      cmdP = &k;
  if (cmdP == nullptr)
  {
    pmonMsg(394, "Unknown bxpmon command '%s'.\n", text.c_str());
    return -PMON_XLATE;
  }
  const int n = int(words.size());
  if (cmdP->atLeast ? n < cmdP->words : n != cmdP->words)
  {
    pmonMsg(361, "Wrong number of operands for bxpmon command '%s'.\n", text.c_str());
    return -PMON_XLATE;
  }
  if (cmdP->keywords != nullptr && !isKeyword(cmdP->keywords, words[1]))
  {
    pmonMsg(362, "Malformed bxpmon command '%s'.\n", text.c_str());
    return -PMON_XLATE;
  }
  int bad = cmdP->keywords != nullptr ? checkOperands(*cmdP, &words) : 0;
  if (bad == 361)
  {
    pmonMsg(361, "Wrong number of operands for bxpmon command '%s'.\n", text.c_str());
    return -PMON_XLATE;
  }
  if (bad == 362)
  {
    pmonMsg(362, "Malformed bxpmon command '%s'.\n", text.c_str());
    return -PMON_XLATE;
  }
  std::string out = "bxpmon ";
  out += cmdP->wireName;
  for (size_t i = 1; i < words.size(); i++)
    if (!words[i].empty())
      out += " " + words[i];
  out += "\n";
  requestP->line = out;
  requestP->command = cmdP;
  pmonTrace(c, 2, "xlateCommand rc %d\n", 0);
  return PMON_OK;
}

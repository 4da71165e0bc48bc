// The monitor client's input: standard input and the command files that
// "source" pushes over it, with the "once" directive.
#include <ctype.h>
#include <string.h>

#include "qx/cfgmgr/PmonClient.h"

namespace {

bool startsWord(const std::string &s, const char *word)
{
  return s.compare(0, strlen(word), word) == 0;
}

bool isBlank(char ch)
{
  return isspace(static_cast<unsigned char>(ch)) != 0;
}

}  // namespace

PmonInput::~PmonInput()
{
  while (!stack.empty())
    pop();
}

void PmonInput::pushStdin()
{
  stack.push_back(Entry{stdin, "stdin", false});
}

void PmonInput::pop()
{
  if (stack.back().fileP != stdin)
    fclose(stack.back().fileP);
  stack.pop_back();
}

// One line of the current input (the end of an input goes on with the one
// below): 0, 1 when every input has ended, -111 on a read error.
int PmonInput::readOneLine(std::string *lineP, bool *onceP)
{
  char buf[PMON_INPUT_BUFFER];
  for (;;)
  {
    if (stack.empty())
      return 1;
    Entry &top = stack.back();
    if (fgets(buf, sizeof buf, top.fileP) != nullptr)
    {
      *lineP = buf;
      *onceP = top.once;
      return 0;
    }
    if (ferror(top.fileP))
    {
      pmonMsg(252, "Error reading the bxpmon command file.\n");
      return -PMON_UNEXPECTED;
    }
    if (client.prompt && top.fileP != stdin)
      fprintf(stderr, "(leaving %s)\n", top.name.c_str());
    pop();
  }
}

// "source FILE": pushes FILE, whose requests carry `once`.
int PmonInput::sourceFile(const std::string &rest, bool once)
{
  size_t at = 0;
  while (at < rest.size() && isBlank(rest[at]))
    at++;
  if (rest.empty() || !isBlank(rest[0]) || at == rest.size())
  {
    pmonMsg(173, "'source' command requires a file name.\n");
    return -PMON_DIRECTIVE;
  }
  std::string name = rest.substr(at);
  FILE *fileP = nullptr;
  bool blank = false;
  for (char ch : name)
    blank = blank || isBlank(ch);
  if (!blank)
    fileP = fopen(name.c_str(), "re");
  if (fileP == nullptr)
  {
    pmonMsg(172, "Cannot open 'source' file '%s' for reading.\n", name.c_str());
    return -PMON_DIRECTIVE;
  }
  stack.push_back(Entry{fileP, name, once});
  return PMON_OK;
}

int PmonInput::readRequest(std::string *lineP, bool *onceP)
{
  if (client.prompt)
    pmonMsg(145, "\nbxpmon> ");
  for (;;)
  {
    std::string text;
    bool once = false;
    int rc = readOneLine(&text, &once);
    if (rc != 0)
      return rc;
    size_t at = 0;
    while (at < text.size() && isBlank(text[at]))
      at++;
    text.erase(0, at);
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    if (text.empty() || text[0] == '#')
      continue;
    if (startsWord(text, "once"))
    {
      size_t cmd = 4;
      while (cmd < text.size() && isBlank(text[cmd]))
        cmd++;
      if (text.size() == 4 || !isBlank(text[4]) || cmd == text.size())
      {
        pmonMsg(174, "'once' directive requires a command to follow.\n");
        return -PMON_DIRECTIVE;
      }
      text.erase(0, cmd);
      once = true;
    }
    const Entry &top = stack.back();
    once = once || top.once;
    if (client.prompt && top.fileP != stdin)
      fprintf(stderr, "(%s): %s\n", top.name.c_str(), text.c_str());
    if (startsWord(text, "source"))
    {
      if ((rc = sourceFile(text.substr(6), once)) != PMON_OK)
        return rc;
      continue;
    }
    *lineP = text;
    *onceP = once;
    return 0;
  }
}

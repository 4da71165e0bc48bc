#include "qx/classes/basic/textParse.h"

#include <string.h>

int parseList(char *text, char sep, int max, char **fieldsPP)
{
  char *p = text;
  for (int n = 0; n < max; n++)
  {
    fieldsPP[n] = p;
    char *s = strchr(p, sep);
    if (s == nullptr)
      return n + 1;
    *s = '\0';
    if (s[1] == '\0')
      return n + 1;
    p = s + 1;
  }
  return max;
}

const char *parseOptions(const char *list, const char *name, char *valueP, size_t size)
{
  if (valueP != nullptr && size > 0)
    valueP[0] = '\0';
  if (list == nullptr || name == nullptr)
    return nullptr;
  size_t nameLen = strlen(name);
  if (nameLen > 0 && name[nameLen - 1] == '=')
    nameLen--;
  if (nameLen == 0)
    return nullptr;
  for (const char *opt = list; opt != nullptr;)
  {
    // opt[nameLen] is read only once the first nameLen characters matched.
    char after;
    if (strncmp(opt, name, nameLen) == 0 &&
        ((after = opt[nameLen]) == '\0' || after == ',' || after == '='))
    {
      if (after == '=' && valueP != nullptr && size > 0)
      {
        const char *v = opt + nameLen + 1;
        size_t len = strcspn(v, ",");
        if (len > size - 1)
          len = size - 1;
        memcpy(valueP, v, len);
        valueP[len] = '\0';
      }
      return opt;
    }
    opt = strchr(opt, ',');
    if (opt != nullptr)
      opt++;
  }
  return nullptr;
}

const char *bypassDevPrefix(const char *path)
{
  if (path == nullptr || path[0] != '/')
    return path;
  if (strncmp(path, "/dev/nb", 7) == 0)
    return path;
  if (strncmp(path, "/dev/", 5) != 0 || strlen(path) <= 5)
    return path;
  const char *p = path + 5;
  while (*p == '/')
    p++;
  return p;
}

char *nextToken(char **cursorP, const char *delims)
{
  char *p = *cursorP;
  p += strspn(p, " \t\n");
  char *start = p;
  p += strcspn(p, delims);
  if (*p != '\0')
    *p++ = '\0';
  *cursorP = p;
  return start;
}

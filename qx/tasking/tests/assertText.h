// Death tests match the expression text of a failed assertion: the text as
// a regular expression that matches it literally.
#ifndef QX_TASKING_TESTS_ASSERTTEXT_H
#define QX_TASKING_TESTS_ASSERTTEXT_H

#include <string>

inline std::string quoted(const std::string &text)
{
  std::string r;
  for (char c : text)
  {
    if (std::string("()[]{}.*+?^$|\\").find(c) != std::string::npos)
      r += '\\';
    r += c;
  }
  return r;
}

#endif

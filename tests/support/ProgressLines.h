// A long scan prints progress lines (" NN %  complete on <time>") among
// its other output, as many as the machine's speed gives: tests that
// match the rest of the output take them out first.
#ifndef TESTS_SUPPORT_PROGRESSLINES_H
#define TESTS_SUPPORT_PROGRESSLINES_H

#include <sstream>
#include <string>

inline std::string withoutProgressLines(const std::string &out)
{
  std::string kept;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.find(" %  complete on ") == std::string::npos)
      kept += l + (in.eof() ? "" : "\n");
  return kept;
}

#endif

// The files of a fuzz entry's checked-in corpus, sorted by name, each read
// whole: for the replay of every entry and for an entry's own check that
// its seeds are valid messages.
#ifndef TESTS_SUPPORT_FUZZCORPUS_H
#define TESTS_SUPPORT_FUZZCORPUS_H

#include <dirent.h>
#include <stdint.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// (path, bytes) of every file of `dir` not starting with a dot.
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> readFuzzCorpus(const char *dir)
{
  std::vector<std::string> names;
  if (DIR *d = opendir(dir))
  {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        names.push_back(std::string(dir) + "/" + e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const std::string &n : names)
  {
    std::ifstream f(n, std::ios::binary);
    files.emplace_back(n, std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()));
  }
  return files;
}

#endif

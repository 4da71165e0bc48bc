// The lines a dump writes, for the allocation tests' golden dumps.
#ifndef QX_FS_ALLOC_TESTS_DUMPLINES_H
#define QX_FS_ALLOC_TESTS_DUMPLINES_H

#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/tasking/DebugOutput.h"

// The lines a dump call writes to the dump file.
inline std::vector<std::string> dumpLines(const std::function<void()> &dump)
{
  std::vector<std::string> lines;
  FILE *f = tmpfile();
  EXPECT_NE(f, nullptr);
  if (f == nullptr)
    return lines;
  FILE *old = dprintfSetDumpFile(f);
  dump();
  dprintfSetDumpFile(old);
  rewind(f);
  char buf[512];
  while (fgets(buf, sizeof buf, f) != nullptr)
    lines.emplace_back(buf);
  fclose(f);
  return lines;
}

#endif

// Records as a peer of the other byte order lays them out, for the tests
// of message records and their converters.
#ifndef QX_CLASSES_QXCOMM_TESTS_OTHERORDER_H
#define QX_CLASSES_QXCOMM_TESTS_OTHERORDER_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The record in the other byte order: each integer field of `widths`
// bytes reversed; a negative width is that many bytes taken as they are.
inline std::string otherOrder(const std::string &rec, const std::vector<int> &widths)
{
  std::string out;
  size_t at = 0;
  for (int w : widths)
  {
    size_t n = static_cast<size_t>(w < 0 ? -w : w);
    std::string field = rec.substr(at, n);
    if (w > 0)
      field.assign(field.rbegin(), field.rend());
    out += field;
    at += n;
  }
  EXPECT_EQ(at, rec.size()) << "the widths do not cover the record";
  return out;
}

#endif

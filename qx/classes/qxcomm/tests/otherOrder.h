// Records as a peer of either byte order lays them out, for the tests of
// message records and their converters: golden bytes written in hex, the
// peer that sent them, and the same record in the other byte order.
#ifndef QX_CLASSES_QXCOMM_TESTS_OTHERORDER_H
#define QX_CLASSES_QXCOMM_TESTS_OTHERORDER_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "qx/classes/qxcomm/RpcContext.h"

// The bytes written in `hex` as pairs of hex digits; spaces only group.
inline std::string bytes(const char *hex)
{
  std::string s;
  for (size_t i = 0; hex[i] != '\0';)
  {
    if (hex[i] == ' ')
    {
      i++;
      continue;
    }
    char b[3] = {hex[i], hex[i + 1], 0};
    s.push_back(static_cast<char>(strtoul(b, nullptr, 16)));
    i += 2;
  }
  return s;
}

// A peer of this node's byte order (0) or of the other one (1), of the
// cluster clusterIdx (-1 this one) and of the given version.
inline NodeChar peer(int otherByteOrder, int clusterIdx = -1, int version = 902)
{
  return NodeChar{version, 32, otherByteOrder, 1, clusterIdx};
}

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

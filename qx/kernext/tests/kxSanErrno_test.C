// The SAN error numbers of internal results: the table, and values not in
// it passed unchanged.
#include <gtest/gtest.h>

#include "qx/kernext/kxSanCalls.h"

namespace {

TEST(KxSanErrno, InternalResultsBecomeSanErrorNumbers)
{
  struct Case
  {
    Errno internal;
    int san;
  } cases[] = {
    {0, 0},     {1, 32008}, {2, 3},     {6, 32008}, {7, 3},     {9, 408},  {12, 5},   {16, 408},
    {22, 4},    {29, 32008}, {34, 9},   {46, 32008}, {52, 408}, {86, 3},   {88, 411}, {216, 408},
    {317, 408}, {318, 32008}, {711, 103}, {713, 1},  {716, 300},
    // Not in the table: unchanged.
    {14, 14},   {238, 238}, {109, 109}, {5, 5},
  };
  for (const Case &c : cases)
    EXPECT_EQ(PelixToSanErrno(c.internal), c.san) << c.internal;
}

}  // namespace

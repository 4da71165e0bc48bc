// The SAN error numbers of the module's internal results (kxSanCalls.h).
#include "qx/kernext/kxSanCalls.h"

namespace {

struct SanErrnoRow
{
  Errno internal;
  int san;
};
const SanErrnoRow sanErrnoTable[] = {
  {0, 0},     {1, 32008}, {2, 3},     {6, 32008}, {7, 3},   {9, 408},   {12, 5},   {16, 408},
  {22, 4},    {29, 32008}, {34, 9},   {46, 32008}, {52, 408}, {86, 3},  {88, 411}, {216, 408},
  {317, 408}, {318, 32008}, {711, 103}, {713, 1},  {716, 300},
};

}  // namespace

int PelixToSanErrno(Errno err)
{
  for (const SanErrnoRow &r : sanErrnoTable)
    if (r.internal == err)
      return r.san;
  return err;
}

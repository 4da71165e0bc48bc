#include "qx/pc/fc/fcSafeMath.h"

namespace {

// The compiler's checked operations tell exactly whether the true result
// fits, including the products of -1 and the minimum.
template <typename T, typename Op>
int checked(T a, T b, T *result, Op op)
{
  T r;
  if (op(a, b, &r))
    return -1;
  *result = r;
  return 0;
}

template <typename T>
bool addOv(T a, T b, T *r)
{
  return __builtin_add_overflow(a, b, r);
}

template <typename T>
bool subOv(T a, T b, T *r)
{
  return __builtin_sub_overflow(a, b, r);
}

template <typename T>
bool mulOv(T a, T b, T *r)
{
  return __builtin_mul_overflow(a, b, r);
}

}  // namespace

int fcSafeMath::add(int a, int b, int *result)
{
  return checked(a, b, result, addOv<int>);
}

int fcSafeMath::subtract(int a, int b, int *result)
{
  return checked(a, b, result, subOv<int>);
}

int fcSafeMath::multiply(int a, int b, int *result)
{
  return checked(a, b, result, mulOv<int>);
}

int fcSafeMath::add64(const long long &a, const long long &b, long long *result)
{
  return checked(a, b, result, addOv<long long>);
}

int fcSafeMath::subtract64(const long long &a, const long long &b, long long *result)
{
  return checked(a, b, result, subOv<long long>);
}

int fcSafeMath::multiply64(const long long &a, const long long &b, long long *result)
{
  return checked(a, b, result, mulOv<long long>);
}

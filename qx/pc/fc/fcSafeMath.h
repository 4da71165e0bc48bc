// fcSafeMath: 32- and 64-bit integer arithmetic that reports overflow
// instead of wrapping.  Each returns 0 and stores the exact result, or -1
// and leaves the result alone when it does not fit the type.
#ifndef QX_PC_FC_FCSAFEMATH_H
#define QX_PC_FC_FCSAFEMATH_H

class fcSafeMath
{
 public:
  static int add(int a, int b, int *result);
  static int subtract(int a, int b, int *result);
  static int multiply(int a, int b, int *result);
  static int add64(const long long &a, const long long &b, long long *result);
  static int subtract64(const long long &a, const long long &b, long long *result);
  static int multiply64(const long long &a, const long long &b, long long *result);
};

#endif

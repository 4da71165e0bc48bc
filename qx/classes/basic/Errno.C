// Conversion between host error numbers and internal Errno values.
// Built into the daemon, the tools and the module: tables and arithmetic
// only, no library calls.  Every table is computed at compile time.
#include "qx/classes/basic/Errno.h"

#include <errno.h>

namespace {

// Host errno (0..129) -> portable number.  The host numbers 35 and above
// are the Linux generic numbering; the asserts below pin the ones named.
// A host number with no portable counterpart travels as itself + 1000.
constexpr int linux2kova[KOVA_HOST_ERRNO_COUNT] = {
  //   0     1     2     3     4     5     6     7     8     9
       0,    1,    2,    3,    4,    5,    6,    7,    8,    9,  //   0
      10,   11,   12,   13,   14,   15,   16,   17,   18,   19,  //  10
      20,   21,   22,   23,   24,   25,   26,   27,   28,   29,  //  20
      30,   31,   32,   33,   34,   45,   86,   49,  109,   87,  //  30
      85, 1041,   35,   36,   37,   38,   39,   40,   41,   42,  //  40
      43,   44, 1052, 1053, 1054, 1055, 1056, 1057, 1058, 1059,  //  50
     123,  122,  119,  118, 1064, 1065,   93,  126, 1068, 1069,  //  60
    1070,  121,  125, 1073,  120,  127, 1076, 1077, 1078, 1079,  //  70
    1080, 1081, 1082, 1083,  116,   82, 1086,   84,   57,   58,  //  80
      59,   60,   61,   62,   63,   64,   65,   66,   67,   68,  //  90
      69,   70,   71,   72,   73,   74,   75,   76,   77,  115,  // 100
      78,   79,   80,   81,   56,   55,   52, 1117, 1118, 1119,  // 110
    1120, 1121,   88, 1123, 1124,  117, 1126, 1127, 1128, 1129,  // 120
};

static_assert(EDEADLK == 35 && ENAMETOOLONG == 36 && ENOLCK == 37 && ENOSYS == 38 &&
              ENOTEMPTY == 39 && ELOOP == 40);
static_assert(ENOMSG == 42 && EL2HLT == 51 && ENOSTR == 60 && ENODATA == 61 &&
              ETIME == 62 && ENOSR == 63 && EREMOTE == 66 && ENOLINK == 67);
static_assert(EPROTO == 71 && EMULTIHOP == 72 && EBADMSG == 74 && EOVERFLOW == 75 &&
              EILSEQ == 84 && ERESTART == 85 && EUSERS == 87);
static_assert(ENOTSOCK == 88 && ECONNRESET == 104 && ESHUTDOWN == 108 &&
              ETOOMANYREFS == 109 && ETIMEDOUT == 110 && ECONNREFUSED == 111 &&
              EHOSTDOWN == 112 && EHOSTUNREACH == 113 && EALREADY == 114 &&
              EINPROGRESS == 115 && ESTALE == 116 && EDQUOT == 122 && ECANCELED == 125);
static_assert(EPERM == 1 && ENOENT == 2 && EINTR == 4 && EIO == 5 && ECHILD == 10 &&
              EAGAIN == 11 && ENOMEM == 12 && EBUSY == 16 && EEXIST == 17 &&
              ENFILE == 23 && ETXTBSY == 26 && EINVAL == 22 && ENOSPC == 28 &&
              EROFS == 30 && ERANGE == 34 && ENETUNREACH == 101);

// Portable number (0..127) -> host errno: the inverse of linux2kova for
// every portable number it produces; a portable number nothing maps to
// keeps its value.
struct PortableTable
{
  int host[KOVA_PORTABLE_ERRNO_COUNT];
  bool ok;
};

constexpr PortableTable makeKova2linux()
{
  PortableTable t = {};
  t.ok = true;
  bool set[KOVA_PORTABLE_ERRNO_COUNT] = {};
  for (int e = 0; e < KOVA_PORTABLE_ERRNO_COUNT; e++)
    t.host[e] = e;
  for (int h = 0; h < KOVA_HOST_ERRNO_COUNT; h++)
  {
    int e = linux2kova[h];
    if (e >= KOVA_HOST_ERRNO_BASE)
    {
      // An unmapped host number travels as itself + 1000.
      if (e != h + KOVA_HOST_ERRNO_BASE)
        t.ok = false;
      continue;
    }
    // Into 0..127, and no portable number twice.
    if (e < 0 || e >= KOVA_PORTABLE_ERRNO_COUNT || set[e])
    {
      t.ok = false;
      continue;
    }
    set[e] = true;
    t.host[e] = h;
  }
  return t;
}

constexpr PortableTable kova2linux = makeKova2linux();
static_assert(kova2linux.ok, "linux2kova must be invertible");

static_assert(kova2linux.host[45] == 35 && kova2linux.host[85] == 40 &&
              kova2linux.host[88] == 122 && kova2linux.host[116] == 84 &&
              kova2linux.host[127] == 75 && kova2linux.host[57] == 88 &&
              kova2linux.host[77] == 108 && kova2linux.host[54] == 54);

// The system's own conditions and the host number each one is reported as.
// Values from 128 to 999 not listed here are reported unchanged.
struct OwnRange
{
  int host;
  int first;
  int last;
};

constexpr OwnRange ownConditions[] = {
  {0, 246, 246},
  {EPERM, 210, 210}, {EPERM, 310, 310}, {EPERM, 312, 314}, {EPERM, 316, 316},
  {EPERM, 318, 318}, {EPERM, 703, 703}, {EPERM, 711, 711}, {EPERM, 722, 722},
  {EPERM, 726, 727}, {EPERM, 730, 730},
  {EIO, 214, 214}, {EIO, 217, 218}, {EIO, 222, 222}, {EIO, 226, 230},
  {EIO, 234, 234}, {EIO, 238, 238}, {EIO, 249, 249}, {EIO, 251, 251},
  {EIO, 319, 319}, {EIO, 678, 678}, {EIO, 682, 682}, {EIO, 684, 685},
  {EIO, 687, 691}, {EIO, 715, 715},
  {EAGAIN, 223, 223}, {EAGAIN, 239, 239}, {EAGAIN, 302, 302}, {EAGAIN, 311, 311},
  {EAGAIN, 681, 681},
  {ENOMEM, 204, 204}, {ENOMEM, 305, 305},
  {EBUSY, 207, 207}, {EBUSY, 247, 247}, {EBUSY, 309, 309}, {EBUSY, 674, 674},
  {EBUSY, 680, 680},
  {EINVAL, 202, 203}, {EINVAL, 215, 216}, {EINVAL, 240, 242}, {EINVAL, 244, 244},
  {EINVAL, 301, 301}, {EINVAL, 317, 317}, {EINVAL, 323, 323}, {EINVAL, 673, 673},
  {EINVAL, 675, 677}, {EINVAL, 696, 696}, {EINVAL, 709, 710}, {EINVAL, 720, 721},
  {ENFILE, 692, 692},
  {ETXTBSY, 254, 254}, {ETXTBSY, 708, 708},
  {ENOSPC, 213, 213}, {ENOSPC, 219, 221}, {ENOSPC, 252, 252},
  {46, 679, 679},
  {48, 236, 236}, {48, 253, 253}, {48, 725, 725},
  {ENETUNREACH, 719, 719},
  {ETIMEDOUT, 304, 304}, {ETIMEDOUT, 683, 683},
  {EHOSTDOWN, 231, 233}, {EHOSTDOWN, 235, 235}, {EHOSTDOWN, 693, 694},
  {EHOSTDOWN, 717, 718},
  {ESTALE, 208, 208}, {ESTALE, 211, 212}, {ESTALE, 224, 225}, {ESTALE, 248, 248},
  {ESTALE, 250, 250}, {ESTALE, 307, 307}, {ESTALE, 666, 672}, {ESTALE, 686, 686},
};

const int OWN_FIRST = 128;
const int OWN_LAST = 999;

struct OwnTable
{
  short host[OWN_LAST - OWN_FIRST + 1];
  bool ok;
};

constexpr OwnTable makeOwnToHost()
{
  OwnTable t = {};
  t.ok = true;
  bool set[OWN_LAST - OWN_FIRST + 1] = {};
  for (int e = OWN_FIRST; e <= OWN_LAST; e++)
    t.host[e - OWN_FIRST] = static_cast<short>(e);
  for (const OwnRange &r : ownConditions)
  {
    if (r.first < 200 || r.last > OWN_LAST || r.first > r.last)
    {
      t.ok = false;
      continue;
    }
    for (int e = r.first; e <= r.last; e++)
    {
      if (set[e - OWN_FIRST])
        t.ok = false;
      set[e - OWN_FIRST] = true;
      t.host[e - OWN_FIRST] = static_cast<short>(r.host);
    }
  }
  return t;
}

constexpr OwnTable ownToHost = makeOwnToHost();
static_assert(ownToHost.ok, "own conditions lie in 200..999, each listed once");

}  // namespace

[[nodiscard]] Errno KovaErrno(int hostErr)
{
  if (hostErr < 0)
    return hostErr;
  if (hostErr >= KOVA_HOST_ERRNO_COUNT)
    return hostErr + KOVA_HOST_ERRNO_BASE;
  return linux2kova[hostErr];
}

[[nodiscard]] Errno KovaNotSupported()
{
  return KovaErrno(EOPNOTSUPP);
}

int KovaToSystemErrno(Errno err)
{
  if (err < 0)
    return err;
  if (err < KOVA_PORTABLE_ERRNO_COUNT)
    return kova2linux.host[err];
  if (err >= KOVA_HOST_ERRNO_BASE)
    return err - KOVA_HOST_ERRNO_BASE;
  return ownToHost.host[err - OWN_FIRST];
}

// The logical sector size of a file system or disk whose descriptor does
// not set one.  Built into the kernel module too.
#ifndef QX_CLASSES_BASIC_SECTORSIZE_H
#define QX_CLASSES_BASIC_SECTORSIZE_H

inline constexpr int DefaultSectorSize = 512;

// The sector size to use for a configured one: a value that is not a
// positive size (-1 unset, 0 from a zeroed or foreign record) is the
// default, so that no caller divides by it or sizes a transfer with it.
constexpr int sectorSizeOrDefault(int configured)
{
  return configured > 0 ? configured : DefaultSectorSize;
}

#endif

// File system structure errors (fserrlog.h).
#include "qx/fs/fserrlog.h"

#include <stdint.h>
#include <string.h>

#include "qx/fs/fsDiskAddr.h"

#ifdef KOVA_KERNEL
#include "qx/kernext/kLogger.h"
#else
#include "qx/tasking/Logger.h"
#endif

namespace {

// The error log's own conversions: the code, the volume (64 characters)
// and the 156 bytes of sense data in hexadecimal.
const char kFSStructFormat[] =
  "Invalid disk data structure.  Error code %d.  Volume %64s.  Sense Data %156h.";
const unsigned kFSStructId = 0x94B1F045u;

}  // namespace

int FillFSErrorSense(unsigned char sense[FSERR_SENSE_LEN], FSError code, const char *format,
                     va_list ap)
{
  memset(sense, 0, FSERR_SENSE_LEN);
  uint16_t c = static_cast<uint16_t>(code);
  memcpy(sense, &c, 2);
  int used = 2;
  auto fits = [&used](int n) { return n <= FSERR_SENSE_LEN - used; };
  for (const char *f = format; f != nullptr && *f != '\0'; f++)
  {
    switch (*f)
    {
      case '2':
      {
        uint16_t v = static_cast<uint16_t>(va_arg(ap, int));
        if (!fits(2))
          return used;
        memcpy(sense + used, &v, 2);
        used += 2;
        break;
      }
      case '4':
      {
        uint32_t v = va_arg(ap, uint32_t);
        if (!fits(4))
          return used;
        memcpy(sense + used, &v, 4);
        used += 4;
        break;
      }
      case '8':
      {
        uint64_t v = va_arg(ap, uint64_t);
        if (!fits(8))
          return used;
        memcpy(sense + used, &v, 8);
        used += 8;
        break;
      }
      case 'd':
      {
        const DiskAddr96 *daP = va_arg(ap, const DiskAddr96 *);
        if (!fits(12))
          return used;
        memcpy(sense + used, daP, 12);
        used += 12;
        break;
      }
      case 'r':
      case 'f':
      {
        int n;
        char *dest = reinterpret_cast<char *>(sense + used);
        if (*f == 'r')
          n = va_arg(ap, const RepDiskAddr *)->exportDA(dest, FSERR_SENSE_LEN - used, 12);
        else
          n = va_arg(ap, const fsDiskAddr *)->exportDA(dest, FSERR_SENSE_LEN - used, 12);
        if (n == 0)
          return used;
        used += n;
        break;
      }
      case 'v':
      {
        const void *p = va_arg(ap, const void *);
        int32_t len = va_arg(ap, int32_t);
        if (!fits(4))
          return used;
        memcpy(sense + used, &len, 4);
        used += 4;
        int n = len < 0 ? 0 : (len < FSERR_SENSE_LEN - used ? len : FSERR_SENSE_LEN - used);
        if (n > 0)
          memcpy(sense + used, p, static_cast<size_t>(n));
        used += n;
        break;
      }
      default:
        break;
    }
  }
  return used;
}

void LogFSError(FSError code, const char *volume, const char *format, ...)
{
  unsigned char sense[FSERR_SENSE_LEN];
  va_list ap;
  va_start(ap, format);
  FillFSErrorSense(sense, code, format, ap);
  va_end(ap);
#ifdef KOVA_KERNEL
  void *first = reinterpret_cast<void *>(1);
#else
  unsigned first = 1;
#endif
  LOGSPECIFIC(first, kFSStructId, logGetTag(), kFSStructFormat, static_cast<int>(code), volume,
              sense);
}

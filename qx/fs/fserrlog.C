// File system structure errors (fserrlog.h).
#include "qx/disk/fserrlog.h"

#include <stdint.h>
#include <string.h>

#include "qx/disk/fsDiskAddr.h"

#ifdef KOVA_KERNEL
#include "qx/kernext/base/kLogger.h"
#else
#include "qx/stripe/StripeGroup.h"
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
  // Appends n bytes; false (nothing appended) when they do not fit.
  auto put = [sense, &used](const void *p, int n) {
    if (n > FSERR_SENSE_LEN - used)
      return false;
    memcpy(sense + used, p, static_cast<size_t>(n));
    used += n;
    return true;
  };
  for (const char *f = format; f != nullptr && *f != '\0'; f++)
  {
    bool fitted = true;
    switch (*f)
    {
      case '2':
      {
        uint16_t v = static_cast<uint16_t>(va_arg(ap, int));
        fitted = put(&v, 2);
        break;
      }
      case '4':
      {
        uint32_t v = va_arg(ap, uint32_t);
        fitted = put(&v, 4);
        break;
      }
      case '8':
      {
        uint64_t v = va_arg(ap, uint64_t);
        fitted = put(&v, 8);
        break;
      }
      case 'd':
        fitted = put(va_arg(ap, const DiskAddr96 *), 12);
        break;
      case 'r':
      case 'f':
      {
        char *dest = reinterpret_cast<char *>(sense + used);
        int n = *f == 'r'
                  ? va_arg(ap, const RepDiskAddr *)->exportDA(dest, FSERR_SENSE_LEN - used, 12)
                  : va_arg(ap, const fsDiskAddr *)->exportDA(dest, FSERR_SENSE_LEN - used, 12);
        used += n;
        fitted = n != 0;
        break;
      }
      case 'v':
      {
        const void *p = va_arg(ap, const void *);
        int32_t len = va_arg(ap, int32_t);
        fitted = put(&len, 4);
        // The full length is stored; of the bytes, what still fits.
        int room = FSERR_SENSE_LEN - used;
        if (fitted && len > 0)
          put(p, len < room ? len : room);
        break;
      }
      default:
        break;
    }
    if (!fitted)
      break;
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
  // A lost entry is counted by the error log; the caller reports its own
  // error either way.
  (void)LOGSPECIFIC(first, kFSStructId, logGetTag(), kFSStructFormat, static_cast<int>(code),
                    volume, sense);
}

#ifndef KOVA_KERNEL
const char *sgErrLogName(const StripeGroup *sgP)
{
  if (sgP == nullptr)
    return nullptr;
  if (sgFullNameHookP != nullptr)
    return sgFullNameHookP(sgP);
  if (sgP->localDevNameP.get() != nullptr)
    return sgP->localDevNameP.get();
  return sgP->nameP.get() != nullptr ? sgP->nameP.get() : "";
}
#endif

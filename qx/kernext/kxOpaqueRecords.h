// The records of a file's attribute blob (kxOpaqueAttrs.h) and their
// conversions between the two byte orders.  Blob: the header
// (OpaqueAttrHdr), then sections one after the other, each a section
// header (OpaqueSecHdr) and its body: type 1 the access ACL (NFSv4
// transfer form or classic full shape), 2 the default ACL (classic full
// shape), 3 the extended attributes (ExtXAttrHdr, then the entries exactly
// as the attribute block stores them); types 4 and 5 are never written
// and skipped on input.  The headers and the ACL bodies are in the
// writer's byte order; a reader that finds the magic swapped takes the
// whole blob as written in the other order.
#ifndef QX_KERNEXT_KXOPAQUERECORDS_H
#define QX_KERNEXT_KXOPAQUERECORDS_H

#include <stddef.h>
#include <stdint.h>

struct OpaqueAttrHdr
{
  uint32_t magic;
  uint16_t version;
  uint16_t hdrSize;   // where the sections start
  uint32_t totalLen;  // header included
  uint32_t reserved;  // 66 when written, not examined on input
};
static_assert(sizeof(OpaqueAttrHdr) == 16);
static_assert(offsetof(OpaqueAttrHdr, totalLen) == 8 && offsetof(OpaqueAttrHdr, reserved) == 12);

struct OpaqueSecHdr
{
  uint32_t type;
  uint32_t size;  // these 8 bytes included
};
static_assert(sizeof(OpaqueSecHdr) == 8);

struct ExtXAttrHdr
{
  uint32_t blockVersion;  // the attribute block's version word
  uint32_t count;         // entries that follow
  uint16_t flags;         // the DMAPI opaque attributes and flags
  uint16_t pad;
  uint32_t reserved;
};
static_assert(sizeof(ExtXAttrHdr) == 16);
static_assert(offsetof(ExtXAttrHdr, flags) == 8 && offsetof(ExtXAttrHdr, pad) == 10);
static_assert(offsetof(ExtXAttrHdr, reserved) == 12);

constexpr uint32_t kOpaqueAttrMagic = 0x38B240D3;
constexpr uint16_t kOpaqueAttrVersion = 1;
constexpr uint32_t kOpaqueAttrReserved = 66;
constexpr uint32_t kOpaqueSecAccessAcl = 1;
constexpr uint32_t kOpaqueSecDefaultAcl = 2;
constexpr uint32_t kOpaqueSecXAttrs = 3;
constexpr uint32_t kOpaqueSecLast = 5;

// The headers converted in place between the two byte orders.
void swapOpaqueAttrHdr(OpaqueAttrHdr *hP);
void swapOpaqueSecHdr(OpaqueSecHdr *hP);
void swapExtXAttrHdr(ExtXAttrHdr *hP);
// What a put asks of the daemon for the attribute section's flags: the
// set request's summary flags (without a removal of every attribute: the
// put removes what it must itself) and its DMAPI opaque argument.
void opaqueXAttrSetFlags(uint16_t flags, int *summaryP, int *dmOpaqueP);

#endif

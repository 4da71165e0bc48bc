// Big-endian field types for on-disk and on-wire records.  A field of one of
// these types cannot be read or written as a plain integer, so a missing
// byte-order conversion does not compile.  Built into the kernel module too:
// compiler built-ins only.
#ifndef QX_CLASSES_BASIC_BIGENDIAN_H
#define QX_CLASSES_BASIC_BIGENDIAN_H

#include <stdint.h>

#if !defined(__BYTE_ORDER__) || \
    (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__ && __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__)
#error "unknown host byte order"
#endif

constexpr bool HostIsBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

constexpr uint16_t ByteSwap16(uint16_t v) { return __builtin_bswap16(v); }
constexpr uint32_t ByteSwap32(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint64_t ByteSwap64(uint64_t v) { return __builtin_bswap64(v); }

// Host order <-> big-endian order (the same function both ways).
constexpr uint16_t HostToBe16(uint16_t v) { return HostIsBigEndian ? v : ByteSwap16(v); }
constexpr uint32_t HostToBe32(uint32_t v) { return HostIsBigEndian ? v : ByteSwap32(v); }
constexpr uint64_t HostToBe64(uint64_t v) { return HostIsBigEndian ? v : ByteSwap64(v); }

// Loads and stores at any byte address (no alignment needed).
inline uint16_t LoadBe16(const void *p)
{
  uint16_t v;
  __builtin_memcpy(&v, p, sizeof(v));
  return HostToBe16(v);
}
inline uint32_t LoadBe32(const void *p)
{
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof(v));
  return HostToBe32(v);
}
inline uint64_t LoadBe64(const void *p)
{
  uint64_t v;
  __builtin_memcpy(&v, p, sizeof(v));
  return HostToBe64(v);
}
inline void StoreBe16(void *p, uint16_t v)
{
  v = HostToBe16(v);
  __builtin_memcpy(p, &v, sizeof(v));
}
inline void StoreBe32(void *p, uint32_t v)
{
  v = HostToBe32(v);
  __builtin_memcpy(p, &v, sizeof(v));
}
inline void StoreBe64(void *p, uint64_t v)
{
  v = HostToBe64(v);
  __builtin_memcpy(p, &v, sizeof(v));
}

// A field stored big-endian; get() and set() convert to and from host order.
template <typename T, T (*Conv)(T)>
class BeField
{
 public:
  constexpr BeField() : raw(0) {}
  constexpr explicit BeField(T host) : raw(Conv(host)) {}
  constexpr T get() const { return Conv(raw); }
  constexpr void set(T host) { raw = Conv(host); }
  constexpr bool operator==(const BeField &o) const { return raw == o.raw; }

 private:
  T raw;
};

typedef BeField<uint16_t, HostToBe16> Be16;
typedef BeField<uint32_t, HostToBe32> Be32;
typedef BeField<uint64_t, HostToBe64> Be64;
typedef Be32 BigEndUInt32;

// The same at any byte offset, for records whose layout puts a wide field
// off its natural alignment (the sector of a 6-byte disk address, a 64-bit
// field in a header of 44 bytes).
template <typename T>
class BeUnalignedField
{
 public:
  constexpr BeUnalignedField() : raw{} {}
  constexpr explicit BeUnalignedField(T host) : raw{} { set(host); }
  constexpr T get() const
  {
    T v = 0;
    for (unsigned i = 0; i < sizeof(T); i++)
      v = static_cast<T>((v << 8) | raw[i]);
    return v;
  }
  constexpr void set(T host)
  {
    for (unsigned i = 0; i < sizeof(T); i++)
      raw[i] = static_cast<unsigned char>(host >> (8 * (sizeof(T) - 1 - i)));
  }
  constexpr bool operator==(const BeUnalignedField &o) const
  {
    for (unsigned i = 0; i < sizeof(T); i++)
      if (raw[i] != o.raw[i])
        return false;
    return true;
  }

 private:
  unsigned char raw[sizeof(T)];
};

typedef BeUnalignedField<uint32_t> Be32U;
typedef BeUnalignedField<uint64_t> Be64U;

static_assert(sizeof(Be16) == 2 && alignof(Be16) == 2);
static_assert(sizeof(Be32) == 4 && alignof(Be32) == 4);
static_assert(sizeof(Be64) == 8 && alignof(Be64) == 8);
static_assert(sizeof(Be32U) == 4 && alignof(Be32U) == 1);
static_assert(sizeof(Be64U) == 8 && alignof(Be64U) == 1);

#endif

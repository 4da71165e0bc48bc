// FC: read-only constants of the foundation classes and the SQL value types
// (integer bounds and their decimal texts, powers of ten, the calendar's
// epoch sizes, the bit-reversal table), plus two small helpers.
#ifndef QX_PC_FC_FC_H
#define QX_PC_FC_FC_H

class FC
{
 public:
  static constexpr long long Int64_Max = 9223372036854775807LL;
  static constexpr long long Int64_Min = -Int64_Max - 1;
  static constexpr long long Uint32_Max = 4294967295LL;
  static constexpr unsigned long long Uint64_Max = 18446744073709551615ULL;
  static constexpr double Double_Min = 2.2250738585072014e-308;  // smallest normal
  static constexpr double Double_Max = 1.7976931348623157e+308;  // largest finite

  static constexpr long long Gigabyte = 1LL << 30;
  static constexpr long long Terabyte = 1LL << 40;
  static constexpr long long Petabyte = 1LL << 50;
  static constexpr long long Exabyte = 1LL << 60;

  static constexpr const char *Int8_Max_Str = "127";
  static constexpr const char *Int16_Max_Str = "32767";
  static constexpr const char *Int32_Max_Str = "2147483647";
  static constexpr const char *Int64_Max_Str = "9223372036854775807";
  // Magnitudes of the minimum values, without their sign.
  static constexpr const char *Int8_Min_Str = "128";
  static constexpr const char *Int16_Min_Str = "32768";
  static constexpr const char *Int32_Min_Str = "2147483648";
  static constexpr const char *Int64_Min_Str = "9223372036854775808";
  static constexpr const char *Uint8_Max_Str = "255";
  static constexpr const char *Uint16_Max_Str = "65535";
  static constexpr const char *Uint32_Max_Str = "4294967295";
  static constexpr const char *Uint64_Max_Str = "18446744073709551615";

  // The powers of ten that fit each type, from 1 upward.
  static const signed char Int8_Power10[3];
  static const short Int16_Power10[5];
  static const int Int32_Power10[10];
  static const long long Int64_Power10[19];
  static const unsigned char Uint8_Power10[3];
  static const unsigned short Uint16_Power10[5];
  static const unsigned int Uint32_Power10[10];
  static const unsigned long long Uint64_Power10[20];

  // Entry i is byte i with its bit order reversed.
  static const unsigned char ByteReversalTable[256];

  static constexpr long long Microseconds_Per_Hour = 3600000000LL;
  static constexpr long long Microseconds_Per_Day = 86400000000LL;
  static constexpr int Years_In_Epoch = 9998;
  static constexpr int Months_In_Epoch = Years_In_Epoch * 12;
  static constexpr int Days_In_Epoch = 3652058;  // 0001-01-01 to 9999-12-31
  static constexpr int Hours_In_Epoch = Days_In_Epoch * 24;
  static constexpr long long Minutes_In_Epoch = Hours_In_Epoch * 60LL;
  static constexpr long long Seconds_In_Epoch = Minutes_In_Epoch * 60;
  static constexpr long long MicroSeconds_In_Epoch = Seconds_In_Epoch * 1000000;

  static constexpr int Random_Max = 2147483647;

  static constexpr const char *Abbreviated_Platform_Name = "Linux";
  static constexpr const char *Full_Platform_Name = "Linux Version 2.2 for Intel";

  // The next value of rand_r on *seed, 0 to Random_Max.
  static int random(unsigned int *seed);
  // e in 0..31 when n is 2 to the power e, else -1 (0 included).
  static int log2(unsigned int n);
};

static_assert(FC::Months_In_Epoch == 119976);
static_assert(FC::Hours_In_Epoch == 87649392);
static_assert(FC::Minutes_In_Epoch == 5258963520LL);
static_assert(FC::Seconds_In_Epoch == 315537811200LL);
static_assert(FC::MicroSeconds_In_Epoch == 315537811200000000LL);

#endif

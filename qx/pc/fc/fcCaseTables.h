// The case tables of case-folding version 2: four ranges per direction,
// each entry the unit itself or its simple upper-case (lower-case)
// mapping.  Generated at build time from the Unicode character database
// by gen/genCaseTables.C, which also lists the units kept unmapped.
#ifndef QX_PC_FC_FCCASETABLES_H
#define QX_PC_FC_FCCASETABLES_H

struct fcCaseRange
{
  unsigned short first;      // the first unit of the range
  unsigned short count;      // its number of entries
  const unsigned short *map;  // count entries
};

extern const fcCaseRange fcUpperCaseRanges[4];
extern const fcCaseRange fcLowerCaseRanges[4];

#endif

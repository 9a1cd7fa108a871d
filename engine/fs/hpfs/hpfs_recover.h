// The recovery of an HPFS volume whose resize was cut short (its partition carries the in-progress
// type 0x3C): an interrupted grow is rolled back or finished from its marker, an interrupted shrink
// is whole at the size its super block names; then the back pointers and the bitmaps are made to
// agree with the structures. Only a volume the check then finds whole gets its type back.
#pragma once

#include "foundation/result_codes.h"

struct PI;

// For a partition of type 0x3C holding an HPFS volume; *recovered tells whether it got its type
// back. A volume the recovery cannot make whole is left as it is found marked (0 is returned); the
// result is an I/O or table error otherwise. The partition must be locked.
ZKRESULT hpfsRecoverInterrupted(PI* pi, bool* recovered);

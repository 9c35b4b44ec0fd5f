// The op-amp library: loading a model by its type name, the overrides of an op line, and the
// marks of where each model value came from.
#pragma once

#include "core/records.h"

// Loads the model op->type from the op-amp library (in.oplibname along TAVO_DIR, opened at
// the first call and rewound at every call) into op: defaults first, then the library's
// values, poles and zeros. Values left at their default (but the delay) are noted on standard
// output. A missing type, a malformed line or a non-positive a0, gbw, frequency or Q is fatal.
void oplib_read_model(opampentry *op);
// Applies the override tokens "key=value", "pole<i>:f=", "pole<i>:q=", "zero<i>:f=",
// "zero<i>:q=" of `rest` (the text after the op line's nodes) to op, marking each value set
// as overridden; a token that sets nothing is noted on standard output.
void read_op_override(const char *rest, opampentry *op);
// The listing's mark for an origin code: 1 "***DEFAULT   ", 2 " ", 3 "*OVR*  ".
const char *op_srcname(int code);

// Element types of a dump file: the shared definitions, under kra_diff's names.
#ifndef KRA_DIFF_DTYPE_H
#define KRA_DIFF_DTYPE_H

#include "kra_tolerance/tolerance.h"

namespace kra_diff {

using kra_tolerance::bf16_to_double;
using kra_tolerance::decode_elements;
using kra_tolerance::DType;
using kra_tolerance::dtype_is_float;
using kra_tolerance::dtype_name;
using kra_tolerance::dtype_size;
using kra_tolerance::f16_to_double;
using kra_tolerance::parse_dtype;

}  // namespace kra_diff

#endif  // KRA_DIFF_DTYPE_H

// One table of interned names for the whole package, as CPython keeps its
// identifiers (_Py_ID): `pyrt::id::db_session` is the interned "db_session"
// in every file, declared once in names.def.
//
// Messages are not names: they stay beside the one function that uses them.
#pragma once

#include "pyrt/ref.hpp"

namespace pyrt {

class Name;

namespace id {
#define PYRT_ID(c) extern const Name c;
#define PYRT_STR(c, text) extern const Name c;
#include "pyrt/names.def"
#undef PYRT_ID
#undef PYRT_STR
}  // namespace id

}  // namespace pyrt

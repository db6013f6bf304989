// Placeholder body for functions whose behaviour lands later.
#pragma once

#include "vantrel/vantrel.hpp"

namespace vantrel {
inline PyObject* not_implemented(pyrt::Function* self, PyObject* const*) {
    PyErr_Format(PyExc_NotImplementedError, "%U is not implemented yet", self->qualname);
    return nullptr;
}
}  // namespace vantrel

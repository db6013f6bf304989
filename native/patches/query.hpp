// Helpers for the patches that build SQLAlchemy statements.
//
// A statement is written as nested expressions.  Every helper does nothing
// while an exception is pending, so the first failure is the one that
// propagates and no Python code runs after it; the result is checked once.
#pragma once

#include "pyrt/runtime.hpp"

#include <iterator>

namespace patches::query {

using pyrt::Name;
using pyrt::Ref;

inline Ref get(const Ref& obj, const Name& name) {
    if (PyErr_Occurred()) return {};
    return pyrt::getattr(obj.get(), name);
}

inline Ref call(const Ref& f, std::initializer_list<Ref> args, PyObject* kwnames = nullptr) {
    if (PyErr_Occurred()) return {};
    PyObject* argv[16];
    if (args.size() > std::size(argv)) {
        PyErr_SetString(PyExc_SystemError, "too many arguments for a query-building call");
        return {};
    }
    size_t n = 0;
    for (const Ref& a : args) argv[n++] = a.get();
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    return Ref::steal(PyObject_Vectorcall(f.get(), argv, n - nkw, kwnames));
}

inline Ref method(const Ref& obj, const Name& name, std::initializer_list<Ref> args, PyObject* kwnames = nullptr) {
    Ref bound = get(obj, name);
    return call(bound, args, kwnames);
}

inline Ref compare(const Ref& a, const Ref& b, int op) {
    if (PyErr_Occurred()) return {};
    return Ref::steal(PyObject_RichCompare(a.get(), b.get(), op));
}

inline Ref invert(const Ref& a) {
    if (PyErr_Occurred()) return {};
    return Ref::steal(PyNumber_Invert(a.get()));
}

inline const Name n_label{"label"};

inline Ref label(const Ref& expr, const Name& text) { return method(expr, n_label, {Ref::borrow(text)}); }

inline Ref text(const Name& s) { return Ref::borrow(s); }

}  // namespace patches::query

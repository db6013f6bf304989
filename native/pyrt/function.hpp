// A compiled function that behaves like a Python `def`.
//
// Each extension module creates one heap type for its functions (kept in the
// module state).  A function object carries what a Python function carries:
// name, qualified name, module, docstring, string annotations, defaults,
// globals, a __dict__, a closure of cells, a lazily built __signature__ and a
// lazily built __code__ describing the parameters.
// It binds like a def (tp_descr_get), so it can be stored on a class, wrapped
// in classmethod/staticmethod, or assigned over a library method.
#pragma once

#include "pyrt/ref.hpp"

#include <span>

namespace pyrt {

struct Function;

// The body of a function.  `args` holds one borrowed reference per parameter,
// in parameter order, already bound and checked: a *args parameter receives a
// tuple and a **kwargs parameter a dict.  Returns a new reference, or NULL
// with the error set.
using Impl = PyObject* (*)(Function* self, PyObject* const* args);

enum class Kind : unsigned char { PositionalOrKeyword, VarPositional, VarKeyword };

// Exact-type check made on entry, before the body runs.
enum class Check : unsigned char { Any, Str, Dict };

enum class Default : unsigned char { Required, None, False, True };

struct Param {
    const char* name;
    const char* annotation = nullptr;  // the annotation's source text, or none
    Check check = Check::Any;
    Default dflt = Default::Required;
    Kind kind = Kind::PositionalOrKeyword;
};

struct FuncSpec {
    const char* name;
    const char* qualname;
    const char* doc;  // nullptr: no docstring
    std::span<const Param> params;
    const char* return_annotation;  // nullptr: none
    Impl impl;
    std::span<const char* const> freevars = {};  // names of the closure cells
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FuncSpec* fdef;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* globals;
    PyObject* builtins;
    PyObject* annotations;  // NULL until first read, as in CPython
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict or NULL
    PyObject* closure;      // tuple of cells or NULL
    PyObject* signature;    // cached inspect.Signature or NULL
    PyObject* code;         // cached __code__ or NULL
    PyObject* type_params;  // tuple
    PyObject* varnames;     // tuple of the interned parameter names
    PyObject* weakreflist;
    Py_ssize_t npositional;  // named parameters (all positional-or-keyword)
    signed char varargs_index;
    signed char varkw_index;
};

// Creates the function type for `module` (call from the module's exec slot).
PyTypeObject* create_function_type(PyObject* module);

// Creates a function object.  `closure` is a tuple of cells (one per
// fdef.freevars entry) or nullptr.  The module name comes from
// globals["__name__"], as for a def.
Ref make_function(PyTypeObject* type, const FuncSpec& fdef, PyObject* globals,
                  PyObject* closure = nullptr);

// The contents of closure cell `i`; NULL with NameError when the cell is empty.
PyObject* cell_contents(Function* self, Py_ssize_t i);

}  // namespace pyrt

// The function type.  Binding, attributes and argument errors follow
// CPython's Objects/funcobject.c and the argument binding of Python/ceval.c,
// so a caller cannot tell these functions from a def by calling them.
#include "pyrt/function.hpp"

#include "pyrt/runtime.hpp"

#include <cstring>

namespace pyrt {
namespace {

// Size of the stack arrays in which function_vectorcall collects arguments. The binder does no
// bounds check of its own: make_function refuses a spec with more parameters, so raising one limit
// without the other would overrun the arrays.
constexpr Py_ssize_t kMaxParams = 16;

// An unchecked cast: op must already be an instance of the function type, as it is when the type's
// own slots and getters pass it in.
Function* as_function(PyObject* op) { return reinterpret_cast<Function*>(op); }

// ------------------------------------------------------ argument errors --

void too_many_positional(Function* f, Py_ssize_t given) {
    Py_ssize_t argcount = f->npositional;
    Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    Ref sig;
    bool plural;
    if (defcount) {
        plural = true;
        sig = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", argcount - defcount, argcount));
    } else {
        // Without defaults the noun follows the count: "takes 1 positional argument", but "takes 0
        // positional arguments". A range, above, is plural even when it reads "from 0 to 1".
        plural = argcount != 1;
        sig = Ref::steal(PyUnicode_FromFormat("%zd", argcount));
    }
    // The failed formatting has set its own exception, which then goes to the caller instead of
    // the TypeError.
    if (!sig) return;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                 f->qualname, sig.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
}

// Raises the TypeError that names each empty slot below `end`. At least one such slot must exist:
// the joining code below indexes from the end of the list and would go out of range on an empty
// one. An early return leaves the exception of the call that failed.
void missing_arguments(Function* f, PyObject* const* slots, Py_ssize_t end) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return;
    for (Py_ssize_t i = 0; i < end; i++) {
        if (slots[i]) continue;
        Ref raw = Ref::steal(PyUnicode_FromString(f->fdef->params[i].name));
        if (!raw) return;
        // The repr supplies the quotes around each name in the message.
        Ref repr = Ref::steal(PyObject_Repr(raw.get()));
        if (!repr || PyList_Append(names.get(), repr.get()) < 0) return;
    }
    Py_ssize_t len = PyList_GET_SIZE(names.get());
    Ref text;
    if (len == 1) {
        text = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else if (len == 2) {
        text = Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0),
                                               PyList_GET_ITEM(names.get(), 1)));
    } else {
        // Three or more names: the last two become the tail and are cut from the list, and the
        // rest is joined with commas. For a, b and c the tail is ", 'b', and 'c'", the head is
        // "'a'", and the text reads "'a', 'b', and 'c'".
        Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U",
                                                   PyList_GET_ITEM(names.get(), len - 2),
                                                   PyList_GET_ITEM(names.get(), len - 1)));
        if (!tail || PyList_SetSlice(names.get(), len - 2, len, nullptr) < 0) return;
        Ref comma = Ref::steal(PyUnicode_FromString(", "));
        if (!comma) return;
        Ref head = Ref::steal(PyUnicode_Join(comma.get(), names.get()));
        if (!head) return;
        text = Ref::steal(PyUnicode_Concat(head.get(), tail.get()));
    }
    if (!text) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 f->qualname, len, len == 1 ? "" : "s", text.get());
}

// Sets *index to the named parameter called `key`, -1 if none; false on
// error.  Keyword names are usually interned, so pointers are compared
// first; they need not be (f(**json.loads(...)) builds fresh strings), hence
// the fallback by value.
bool find_keyword(Function* f, PyObject* key, Py_ssize_t* index) {
    // The first npositional entries of varnames are the parameters a keyword can fill. The names
    // of *args and **kwargs lie beyond the loops' bound, so a keyword spelled like one of them
    // counts as unknown and can land in **kwargs.
    PyObject* const* names = &PyTuple_GET_ITEM(f->varnames, 0);
    *index = -1;
    for (Py_ssize_t j = 0; j < f->npositional; j++) {
        if (names[j] == key) {
            *index = j;
            return true;
        }
    }
    // A second full pass, so that the common identity hit on a late parameter costs no string
    // comparisons with the earlier ones.
    for (Py_ssize_t j = 0; j < f->npositional; j++) {
        int eq = PyObject_RichCompareBool(key, names[j], Py_EQ);
        // A key may be an instance of a str subclass, whose own __eq__ can raise; false then means
        // an exception is set, which differs from true with *index at -1.
        if (eq < 0) return false;
        if (eq > 0) {
            *index = j;
            return true;
        }
    }
    return true;
}

// Applies the type check declared for parameter i to the value bound to it. The last argument of
// check_exact is true just for a parameter declared with a None default; it follows the spec, not
// what __defaults__ holds now.
bool check_argument(Function* f, Py_ssize_t i, PyObject* value) {
    const Param& p = f->fdef->params[i];
    switch (p.check) {
        case Check::Any:
            return true;
        case Check::Str:
            return check_exact(value, &PyUnicode_Type, p.name, p.dflt == Default::None);
        case Check::Dict:
            return check_exact(value, &PyDict_Type, p.name, p.dflt == Default::None);
    }
    // Reached only by a Check value that has no case above; such a value is accepted.
    return true;
}

// The single way from the binder into a body. argv has one borrowed reference for each parameter,
// in declaration order, and the caller must keep them alive until this returns. The result is a
// new reference, or NULL with an exception set.
PyObject* run_body(Function* f, PyObject* const* argv) {
    // A function the garbage collector has cleared (tp_clear of a cycle it is
    // part of) has no globals left for its body to read; another member's
    // finalizer may still call it.
    if (!f->globals) {
        // Uses the C string of the spec because function_clear has replaced f->qualname with an
        // empty string.
        PyErr_Format(PyExc_SystemError, "%s() called after it was cleared", f->fdef->qualname);
        return nullptr;
    }
    // Guards the C stack: runaway recursion through these functions ends in a RecursionError. From
    // here on each path must reach Py_LeaveRecursiveCall, which is why both catch blocks set
    // result and fall through instead of returning.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result;
    try {
        result = f->fdef->impl(f, argv);
    } catch (const Error&) {
        // The one place where the error model of the bodies meets the C API:
        // the exception is set already.
        result = nullptr;
    } catch (...) {
        // A body must never let a C++ exception reach the interpreter.
        Py_XDECREF(PyErr_GetRaisedException());
        PyErr_Format(PyExc_SystemError, "%U() raised a C++ exception", f->qualname);
        result = nullptr;
    }
    Py_LeaveRecursiveCall();
    // The interpreter requires an exception with each NULL result, so a body that returns NULL
    // without one is reported as a SystemError naming the function.
    if (!result && !PyErr_Occurred()) {
        PyErr_Format(PyExc_SystemError, "%U() returned NULL without setting an exception",
                     f->qualname);
    }
    return result;
}

// Binds the arguments of a call to parameter slots and runs the body. By the vectorcall convention
// args holds the nargs positional values first and then one value for each name in kwnames. The
// slots borrow their references: from args, from the defaults tuple, or from the two collectors
// held here.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    Function* f = as_function(callable);
    // nargsf can carry a flag bit beside the count, so it must not be used as a number directly.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t npos = f->npositional;
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(f->fdef->params.size());

    // Fast paths: leading parameters given by position, the rest (if any)
    // from __defaults__, nothing to collect.
    if (!kwnames && nparams == npos) {
        if (nargs == npos) {
            for (Py_ssize_t i = 0; i < npos; i++) {
                if (!check_argument(f, i, args[i])) return nullptr;
            }
            // The caller's array already has the layout a body expects, so it is passed on without
            // a copy.
            return run_body(f, args);
        }
        Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        // True when the missing trailing parameters are all covered. With three parameters and two
        // defaults, one or two arguments pass; with none the general path below builds the error.
        if (nargs < npos && nargs >= npos - defcount) {
            // The body may assign a new __defaults__ and so drop the old tuple while the slots
            // still point into it; this reference keeps it alive.
            Ref defaults = Ref::borrow(f->defaults);
            PyObject* slots[kMaxParams];
            for (Py_ssize_t i = 0; i < nargs; i++) slots[i] = args[i];
            for (Py_ssize_t i = nargs; i < npos; i++) {
                // Defaults line up with the last parameters. With npos 3 and two defaults the
                // offset is 1, so slot 1 takes item 0 and slot 2 takes item 1.
                slots[i] = PyTuple_GET_ITEM(defaults.get(), i - (npos - defcount));
            }
            // Values from __defaults__ are checked as well, since Python code can assign any tuple
            // there.
            for (Py_ssize_t i = 0; i < npos; i++) {
                if (!check_argument(f, i, slots[i])) return nullptr;
            }
            return run_body(f, slots);
        }
    }

    // NULL marks a parameter that has no value yet. The test for duplicates, the search for
    // missing arguments and the filling of defaults all depend on this initialisation.
    PyObject* slots[kMaxParams] = {};
    Ref varargs, varkw;
    Py_ssize_t n = nargs < npos ? nargs : npos;
    for (Py_ssize_t i = 0; i < n; i++) slots[i] = args[i];
    if (f->varargs_index >= 0) {
        // A function with *args gets a tuple even when nothing is left over. With npos 2 and five
        // arguments it has three items; with two or fewer arguments it is empty.
        varargs = Ref::steal(PyTuple_New(nargs > npos ? nargs - npos : 0));
        if (!varargs) return nullptr;
        for (Py_ssize_t i = npos; i < nargs; i++) {
            // SET_ITEM takes over a reference, while args only lends its values, hence the
            // Py_NewRef.
            PyTuple_SET_ITEM(varargs.get(), i - npos, Py_NewRef(args[i]));
        }
    }
    if (f->varkw_index >= 0) {
        varkw = Ref::steal(PyDict_New());
        if (!varkw) return nullptr;
    }
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // Keyword values follow the positional ones, so with two positional arguments the
            // first keyword's value is args[2].
            PyObject* value = args[nargs + k];
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                return nullptr;
            }
            Py_ssize_t j;
            if (!find_keyword(f, key, &j)) return nullptr;
            if (j < 0) {
                if (!varkw) {
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                                 f->qualname, key);
                    return nullptr;
                }
                // An unknown name is collected, not bound, so it takes no part in the duplicate
                // test below.
                if (PyDict_SetItem(varkw.get(), key, value) < 0) return nullptr;
                continue;
            }
            // The slot was filled by position or by an earlier keyword: f(1, a=2) for a def f(a)
            // ends here.
            if (slots[j]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             f->qualname, key);
                return nullptr;
            }
            slots[j] = value;
        }
    }
    // Tested after the keywords, so a call with both faults reports the keyword: f(1, 2, x=3) for
    // a def f(a) complains of x, not of the count.
    if (nargs > npos && !varargs) {
        too_many_positional(f, nargs);
        return nullptr;
    }
    // Defaults are read from __defaults__ now, as CPython does, so assigning
    // a new tuple changes what the next call gets; hold it for the call.
    Ref defaults = Ref::borrow(f->defaults);
    Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    // Index of the first parameter that has a default. It turns negative when an assigned
    // __defaults__ is longer than the positional parameters.
    Py_ssize_t required = npos - defcount;
    // With n equal to npos each positional slot was filled by position and there is nothing to
    // look for.
    if (n < npos) {
        Py_ssize_t missing = 0;
        // Slots below n are filled already, so the search starts there. With npos 4, two defaults
        // and one positional argument, only slot 1 is examined.
        for (Py_ssize_t i = n; i < required; i++) {
            if (!slots[i]) missing++;
        }
        if (missing) {
            missing_arguments(f, slots, required);
            return nullptr;
        }
        // Fills what neither position nor keyword supplied. With npos 4, required 2 and the third
        // parameter given by keyword, slot 2 stays and slot 3 takes default 1. Starting no lower
        // than n also keeps the slot index valid when required is negative.
        for (Py_ssize_t i = required > n ? required : n; i < npos; i++) {
            if (!slots[i]) slots[i] = PyTuple_GET_ITEM(defaults.get(), i - required);
        }
    }
    // Types are checked after binding has succeeded, so an error in the shape of the call is
    // reported before one about a value's type.
    for (Py_ssize_t i = 0; i < npos; i++) {
        if (!check_argument(f, i, slots[i])) return nullptr;
    }
    // The slots borrow from varargs and varkw, which own the tuple and the dict until run_body has
    // returned.
    if (varargs) slots[f->varargs_index] = varargs.get();
    if (varkw) slots[f->varkw_index] = varkw.get();
    return run_body(f, slots);
}

// ------------------------------------------------------------ attributes --

PyObject* get_name(PyObject* op, void*) { return Py_NewRef(as_function(op)->name); }

// Shared by the setters of __name__ and __qualname__. Deleting arrives as a NULL value and is
// refused like a non-string, because repr and the error messages format these fields without a
// NULL test. On refusal the old string stays.
int set_string(PyObject** slot, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* op, PyObject* value, void*) {
    return set_string(&as_function(op)->name, value, "__name__");
}

PyObject* get_qualname(PyObject* op, void*) { return Py_NewRef(as_function(op)->qualname); }

int set_qualname(PyObject* op, PyObject* value, void*) {
    return set_string(&as_function(op)->qualname, value, "__qualname__");
}

// After `del f.__doc__` or `del f.__module__` a def reads None (the member
// type that did this, T_OBJECT, is deprecated), so do these.
PyObject* get_doc(PyObject* op, void*) {
    PyObject* doc = as_function(op)->doc;
    return Py_NewRef(doc ? doc : Py_None);
}

// Deleting stores None at once; the NULL case in get_doc is for a function that has been cleared.
int set_doc(PyObject* op, PyObject* value, void*) {
    Py_XSETREF(as_function(op)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyObject* get_module(PyObject* op, void*) {
    PyObject* module = as_function(op)->module;
    return Py_NewRef(module ? module : Py_None);
}

// Deleting leaves NULL in the field, which get_module reads as None. Any object is accepted.
int set_module(PyObject* op, PyObject* value, void*) {
    Py_XSETREF(as_function(op)->module, Py_XNewRef(value));
    return 0;
}

// Creates the dict on first need and stores it, so that changes a caller makes to the returned
// dict are there on the next read.
PyObject* get_annotations(PyObject* op, void*) {
    Function* f = as_function(op);
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

// None and deletion both empty the field, after which the getter supplies a fresh dict. The cached
// signature was built from the old annotations and is dropped, including one assigned through
// __signature__.
int set_annotations(PyObject* op, PyObject* value, void*) {
    Function* f = as_function(op);
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(f->annotations, Py_XNewRef(value));
    Py_CLEAR(f->signature);
    return 0;
}

PyObject* get_defaults(PyObject* op, void*) {
    Function* f = as_function(op);
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}

// None and deletion both mean no defaults, which makes the positional parameters required from the
// next call on. The length of the tuple is not checked; the binder matches it to the parameters
// from the right.
int set_defaults(PyObject* op, PyObject* value, void*) {
    Function* f = as_function(op);
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(f->defaults, Py_XNewRef(value));
    Py_CLEAR(f->signature);
    return 0;
}

PyObject* get_kwdefaults(PyObject* op, void*) {
    Function* f = as_function(op);
    return Py_NewRef(f->kwdefaults ? f->kwdefaults : Py_None);
}

int set_kwdefaults(PyObject* op, PyObject* value, void*) {
    Function* f = as_function(op);
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(f->kwdefaults, Py_XNewRef(value));
    Py_CLEAR(f->signature);
    return 0;
}

// NULL stands for a function without free variables, which reads as None.
PyObject* get_closure(PyObject* op, void*) {
    Function* f = as_function(op);
    return Py_NewRef(f->closure ? f->closure : Py_None);
}

PyObject* get_type_params(PyObject* op, void*) {
    PyObject* t = as_function(op)->type_params;
    return t ? Py_NewRef(t) : PyTuple_New(0);  // cleared
}

int set_type_params(PyObject* op, PyObject* value, void*) {
    if (!value || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_SETREF(as_function(op)->type_params, Py_NewRef(value));
    return 0;
}

// inspect.Signature of the current parameters, defaults and annotations.
Ref build_signature(Function* f) {
    Ref inspect = Ref::steal(PyImport_Import(id::inspect));
    if (!inspect) return {};
    Ref parameter = getattr(inspect.get(), id::Parameter);
    if (!parameter) return {};
    Ref signature = getattr(inspect.get(), id::Signature);
    if (!signature) return {};
    Ref empty = getattr(parameter.get(), id::empty);
    if (!empty) return {};
    // Goes through the getter because the field may be NULL; the result here is a dict or a
    // failure.
    Ref annotations = Ref::steal(get_annotations(reinterpret_cast<PyObject*>(f), nullptr));
    if (!annotations) return {};
    const auto& params = f->fdef->params;
    Py_ssize_t nparams = static_cast<Py_ssize_t>(params.size());
    Ref list = Ref::steal(PyList_New(nparams));
    if (!list) return {};
    Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    // Same alignment as in the binder: three positional parameters with one default give 2, so
    // only the parameter at index 2 takes an item from the tuple.
    Py_ssize_t first_default = f->npositional - defcount;
    PyObject* kw = kwnames({&id::kw_default, &id::annotation});
    if (!kw) return {};
    for (Py_ssize_t i = 0; i < nparams; i++) {
        const Param& p = params[i];
        const Name& kind_name = p.kind == Kind::VarPositional ? id::VAR_POSITIONAL
                                : p.kind == Kind::VarKeyword  ? id::VAR_KEYWORD
                                                              : id::POSITIONAL_OR_KEYWORD;
        Ref kind = getattr(parameter.get(), kind_name);
        if (!kind) return {};
        PyObject* pname = PyTuple_GET_ITEM(f->varnames, i);
        // Parameter.empty is the marker of inspect for "no default" and "no annotation". None
        // would not do, as it is a legitimate default.
        PyObject* dflt = empty.get();
        if (p.kind == Kind::PositionalOrKeyword && i >= first_default && i < f->npositional) {
            dflt = PyTuple_GET_ITEM(f->defaults, i - first_default);
        }
        PyObject* ann = PyDict_GetItemWithError(annotations.get(), pname);
        if (!ann) {
            // The lookup returns NULL both for an absent key and for a failure; only the exception
            // state tells them apart.
            if (PyErr_Occurred()) return {};
            ann = empty.get();
        }
        // The names in kw belong to the trailing values: name and kind go by position, dflt and
        // ann as keywords.
        Ref param = call_kw(parameter.get(), {pname, kind.get(), dflt, ann}, kw);
        if (!param) return {};
        // The list takes over the reference, so it is released from the Ref.
        PyList_SET_ITEM(list.get(), i, param.release());
    }
    // The return annotation shares the dict with the parameters. Its key is a Python keyword,
    // which no parameter written in a def can be called.
    PyObject* ret = PyDict_GetItemWithError(annotations.get(), id::kw_return);
    if (!ret) {
        if (PyErr_Occurred()) return {};
        ret = empty.get();
    }
    return call_kw(signature.get(), {list.get(), ret}, kwnames({&id::return_annotation}));
}

// Built on first access, since it imports inspect and creates an object for each parameter, and
// then kept until a setter drops it. A failed build leaves the field NULL, so the next read tries
// again.
PyObject* get_signature(PyObject* op, void*) {
    Function* f = as_function(op);
    if (!f->signature) {
        f->signature = build_signature(f).release();
        if (!f->signature) return nullptr;
    }
    return Py_NewRef(f->signature);
}

// Stores what it is given without a type check. Deleting empties the cache, and the next read
// builds the signature anew.
int set_signature(PyObject* op, PyObject* value, void*) {
    Py_XSETREF(as_function(op)->signature, Py_XNewRef(value));
    return 0;
}

// The code object a def of the same parameters would carry, for tools that
// read __code__ instead of the signature (SQLAlchemy compares the code of a
// dialect method with the default's to tell whether it is overridden;
// inspect.getfullargspec and getclosurevars read the counts and names).
// The file is the extension module's own path, as module.__file__ gives it:
// inspect.getfile then agrees with the module, and getsource reports that
// there is no source instead of reading some file that happens to share a
// made-up name.  Its body is PyCode_NewEmpty's, which raises AssertionError
// if someone executes it, so it can never pass for the real body.
Ref build_code(Function* f) {
    const FuncSpec& fdef = *f->fdef;
    // A cleared function has no globals; it then gets the placeholder file name, as does a module
    // without a string __file__.
    PyObject* file = f->globals ? PyDict_GetItemWithError(f->globals, id::dunder_file) : nullptr;
    if (!file && PyErr_Occurred()) return {};
    if (!file || !PyUnicode_Check(file)) file = id::unknown_file;
    const char* filename = PyUnicode_AsUTF8(file);
    if (!filename) return {};
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, fdef.name, 1)));
    if (!empty) return {};

    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    // These flags tell readers of the code object that names follow the counted arguments in
    // co_varnames. For def f(a, *args, **kw) co_argcount is 1, co_nlocals is 3, co_varnames is (a,
    // args, kw) and both flags are set.
    if (f->varargs_index >= 0) flags |= CO_VARARGS;
    if (f->varkw_index >= 0) flags |= CO_VARKEYWORDS;
    // A def inside a function body (qualname "outer.<locals>.inner").
    if (std::strstr(fdef.qualname, ".<locals>.")) flags |= CO_NESTED;
    Ref nflags = Ref::steal(PyLong_FromLong(flags));
    Ref argcount = Ref::steal(PyLong_FromSsize_t(f->npositional));
    // Counts all parameters, *args and **kwargs included, to agree with the length of f->varnames,
    // which is passed as co_varnames.
    Ref nlocals = Ref::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(fdef.params.size())));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!nflags || !argcount || !nlocals || !zero) return {};
    // A def's first constant is its docstring, or None: the one written in
    // the definition, whatever __doc__ holds now.
    Ref doc = fdef.doc ? Ref::steal(PyUnicode_FromString(fdef.doc)) : Ref::none();
    if (!doc) return {};
    Ref consts = Ref::steal(PyTuple_Pack(1, doc.get()));
    if (!consts) return {};
    Ref freevars = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(fdef.freevars.size())));
    if (!freevars) return {};
    for (size_t i = 0; i < fdef.freevars.size(); i++) {
        PyObject* s = PyUnicode_InternFromString(fdef.freevars[i]);
        if (!s) return {};
        // The tuple takes over the new reference to s.
        PyTuple_SET_ITEM(freevars.get(), static_cast<Py_ssize_t>(i), s);
    }
    Ref qualname = Ref::steal(PyUnicode_FromString(fdef.qualname));
    if (!qualname) return {};
    Ref replace = getattr(empty.get(), id::replace);
    if (!replace) return {};
    // Code objects are immutable, so replace makes a copy with these fields changed. It accepts
    // keywords only: the nine values and the nine names must stay in the same order.
    return call_kw(replace.get(),
                   {argcount.get(), zero.get(), zero.get(), nlocals.get(), nflags.get(), consts.get(),
                    f->varnames, freevars.get(), qualname.get()},
                   kwnames({&id::co_argcount, &id::co_posonlyargcount, &id::co_kwonlyargcount,
                            &id::co_nlocals, &id::co_flags, &id::co_consts, &id::co_varnames,
                            &id::co_freevars, &id::co_qualname}));
}

// Cached without any setter dropping it: the code object is made from the spec, the parameter
// layout and the module's file, so assigning __name__ or __defaults__ does not affect it.
PyObject* get_code(PyObject* op, void*) {
    Function* f = as_function(op);
    if (!f->code) {
        f->code = build_code(f).release();
        if (!f->code) return nullptr;
    }
    return Py_NewRef(f->code);
}

// An entry whose setter is nullptr is read-only from Python: __closure__ and __code__.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    // Read-only, as for Cython's functions: another code object would not
    // change what the function runs.
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __globals__ and __builtins__ are NULL only once the collector cleared the
// function; reading them then raises AttributeError.
PyMemberDef function_members[] = {
    {"__globals__", Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {"__builtins__", Py_T_OBJECT_EX, offsetof(Function, builtins), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weakreflist), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// -------------------------------------------------------------- slots --

// A function looked up on an instance becomes a bound method; looked up on
// the class (obj None) it stays itself, exactly like a def.
PyObject* function_descr_get(PyObject* func, PyObject* obj, PyObject*) {
    if (obj == Py_None || obj == nullptr) return Py_NewRef(func);
    // The method object holds references to both func and obj. The type's method-descriptor flag
    // lets the interpreter skip creating it for a plain obj.name() call.
    return PyMethod_New(func, obj);
}

PyObject* function_repr(PyObject* op) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(op)->qualname, op);
}

// Reports the object references a function owns so that the collector can find cycles, for
// instance a function stored in its own globals. A new owned field has to be added here. Py_VISIT
// skips NULL, so a function still under construction can be traversed.
int function_traverse(PyObject* op, visitproc visit, void* arg) {
    Function* f = as_function(op);
    // An instance of a heap type owns a reference to its type, which must be reported too.
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->closure);
    Py_VISIT(f->signature);
    Py_VISIT(f->code);
    Py_VISIT(f->type_params);
    Py_VISIT(f->varnames);
    return 0;
}

// As CPython's func_clear: the names, which repr and the argument errors read,
// become empty strings instead of NULL.  The parameter names stay until
// dealloc: an exact tuple of exact strings is never part of a cycle, and the
// binder and the signature index it.
int function_clear(PyObject* op) {
    Function* f = as_function(op);
    Py_SETREF(f->name, Py_NewRef(id::empty_string.get()));
    Py_SETREF(f->qualname, Py_NewRef(id::empty_string.get()));
    // Py_CLEAR sets the field to NULL before it drops the reference, so code run by a finalizer
    // sees NULL and not a dying object. Hence the NULL tests in run_body and in getters such as
    // get_doc and get_module.
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->code);
    Py_CLEAR(f->type_params);
    return 0;
}

void function_dealloc(PyObject* op) {
    // Read first, because the type is still needed after the memory of op has been released.
    PyTypeObject* type = Py_TYPE(op);
    // Untracking comes before any field is released, so a collection started by a finalizer below
    // does not traverse a half-dismantled object.
    PyObject_GC_UnTrack(op);
    if (as_function(op)->weakreflist) PyObject_ClearWeakRefs(op);
    function_clear(op);
    // function_clear leaves empty strings in the two name fields and does not touch varnames, so
    // these three references are still owned here.
    Py_CLEAR(as_function(op)->name);
    Py_CLEAR(as_function(op)->qualname);
    Py_CLEAR(as_function(op)->varnames);
    type->tp_free(op);
    // Gives back the reference each instance holds on its heap type. It comes last because this
    // may free the type, tp_free with it.
    Py_DECREF(type);
}

// tp_call is PyVectorcall_Call, which unpacks a tuple and dict into the vectorcall layout, so both
// ways of calling end in function_vectorcall and bind alike. That call finds the pointer through
// __vectorcalloffset__ in function_members.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// Python code cannot create instances by calling the type, nor change its attributes; without the
// base-type flag it cannot subclass it either. The method-descriptor flag is a promise that
// function_descr_get binds the way a def does.
PyType_Spec function_spec = {
    "function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// Builds the initial __defaults__ by walking back from the last positional parameter to the
// nearest required one. For a required a, then b=True and c=None, first ends at 1 and the result
// is (True, None).
Ref defaults_tuple(const FuncSpec& fdef, Py_ssize_t npos) {
    Py_ssize_t first = npos;
    while (first > 0 && fdef.params[first - 1].dflt != Default::Required) first--;
    // Having no defaults gives an empty Ref without an exception, so an empty result alone does
    // not mean failure; make_function asks PyErr_Occurred.
    if (first == npos) return {};
    Ref t = Ref::steal(PyTuple_New(npos - first));
    if (!t) return {};
    for (Py_ssize_t i = first; i < npos; i++) {
        PyObject* v = fdef.params[i].dflt == Default::True    ? Py_True
                      : fdef.params[i].dflt == Default::False ? Py_False
                                                              : Py_None;
        PyTuple_SET_ITEM(t.get(), i - first, Py_NewRef(v));
    }
    return t;
}

// Stores the annotations as strings, unevaluated, in parameter order with the return annotation
// last. Parameters without one have no key, which build_signature turns into Parameter.empty.
Ref annotations_dict(const FuncSpec& fdef) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return {};
    for (const Param& p : fdef.params) {
        if (!p.annotation) continue;
        Ref v = Ref::steal(PyUnicode_FromString(p.annotation));
        if (!v || PyDict_SetItemString(d.get(), p.name, v.get()) < 0) return {};
    }
    if (fdef.return_annotation) {
        Ref v = Ref::steal(PyUnicode_FromString(fdef.return_annotation));
        if (!v || PyDict_SetItem(d.get(), id::kw_return, v.get()) < 0) return {};
    }
    return d;
}

}  // namespace

// Ties the heap type to its module and returns a new reference, or NULL with an exception set.
PyTypeObject* create_function_type(PyObject* module) {
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &function_spec, nullptr));
}

// Creates a function from its spec. Only a pointer to fdef is kept, so the spec must outlive the
// function; globals must be a dict, and it and closure are borrowed from the caller and get
// references of their own. An empty Ref means an exception is set.
Ref make_function(PyTypeObject* type, const FuncSpec& fdef, PyObject* globals, PyObject* closure) {
    Py_ssize_t nparams = static_cast<Py_ssize_t>(fdef.params.size());
    // Checked before anything is allocated. The limit also keeps the two parameter indexes below
    // within a signed char.
    if (nparams > kMaxParams) {
        PyErr_SetString(PyExc_SystemError, "too many parameters for a compiled function");
        return {};
    }
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(Function, type)));
    if (!self) return {};
    Function* f = as_function(self.get());
    f->vectorcall = function_vectorcall;
    f->fdef = &fdef;
    // PyObject_GC_New does not initialise these fields. They must be NULL before the object is
    // tracked, or a collection would visit garbage pointers.
    f->name = f->qualname = f->module = f->doc = f->dict = f->globals = f->builtins = nullptr;
    f->annotations = f->defaults = f->kwdefaults = f->closure = f->signature = f->code = nullptr;
    f->type_params = f->varnames = f->weakreflist = nullptr;
    f->npositional = 0;
    // -1 means the function has no such parameter, which the binder tests with >= 0.
    f->varargs_index = f->varkw_index = -1;
    // The spec must list the positional parameters before *args and **kwargs: the binder uses a
    // slot index below npositional as the parameter's index.
    for (Py_ssize_t i = 0; i < nparams; i++) {
        switch (fdef.params[i].kind) {
            case Kind::PositionalOrKeyword: f->npositional++; break;
            case Kind::VarPositional: f->varargs_index = static_cast<signed char>(i); break;
            case Kind::VarKeyword: f->varkw_index = static_cast<signed char>(i); break;
        }
    }
    // From here a collection triggered by one of the allocations below may traverse the function,
    // so each field must hold either NULL or a valid reference at all times.
    PyObject_GC_Track(self.get());

    f->varnames = PyTuple_New(nparams);
    if (!f->varnames) return {};
    for (Py_ssize_t i = 0; i < nparams; i++) {
        // Interned so that the identity pass of find_keyword succeeds for the usual interned
        // keyword names.
        PyObject* s = PyUnicode_InternFromString(fdef.params[i].name);
        if (!s) return {};
        PyTuple_SET_ITEM(f->varnames, i, s);
    }
    if (!(f->name = PyUnicode_InternFromString(fdef.name))) return {};
    if (!(f->qualname = PyUnicode_FromString(fdef.qualname))) return {};
    if (fdef.doc) {
        if (!(f->doc = PyUnicode_FromString(fdef.doc))) return {};
    } else {
        f->doc = Py_NewRef(Py_None);
    }
    f->globals = Py_NewRef(globals);
    PyObject* modname = PyDict_GetItemWithError(globals, id::dunder_name);
    if (!modname && PyErr_Occurred()) return {};
    // modname is borrowed from globals, so the function takes its own reference. Without __name__
    // in globals, __module__ reads None.
    f->module = Py_NewRef(modname ? modname : Py_None);
    PyObject* builtins = PyDict_GetItemWithError(globals, id::dunder_builtins);
    if (!builtins && PyErr_Occurred()) return {};
    // The __builtins__ entry of a namespace may be the builtins module or its dict; the field is
    // to hold a dict. If the entry is missing or something else, the builtins of the running frame
    // are used.
    if (builtins && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    if (!builtins || !PyDict_Check(builtins)) builtins = PyEval_GetBuiltins();
    f->builtins = Py_NewRef(builtins);
    f->annotations = annotations_dict(fdef).release();
    if (!f->annotations) return {};
    f->defaults = defaults_tuple(fdef, f->npositional).release();
    // Tells a failed allocation from a function that simply has no defaults; both leave
    // f->defaults NULL.
    if (PyErr_Occurred()) return {};
    if (closure) f->closure = Py_NewRef(closure);
    if (!(f->type_params = PyTuple_New(0))) return {};
    return self;
}

// Reads free variable i for a body. The closure must be a tuple of cells in the order of the
// spec's freevars, as neither the index nor the types are checked. The result is borrowed from the
// cell, so a caller that may run code rebinding the variable needs its own reference. An empty
// cell gives NULL with a NameError set.
PyObject* cell_contents(Function* self, Py_ssize_t i) {
    PyObject* v = PyCell_GET(PyTuple_GET_ITEM(self->closure, i));
    if (!v) {
        PyErr_Format(PyExc_NameError,
                     "cannot access free variable '%s' where it is not associated with a value "
                     "in enclosing scope",
                     self->fdef->freevars[i]);
    }
    return v;
}

}  // namespace pyrt

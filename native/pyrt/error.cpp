#include "pyrt/error.hpp"

#include "pyrt/runtime.hpp"

#include <cstring>
#include <memory>

namespace pyrt {

void throw_error() { throw Error{}; }

namespace {

// The interpreter's lookup of a special method: on the type, through its MRO,
// bound to the object by the attribute's own __get__.  Empty when missing.
Ref lookup_special(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    // The interpreter's own lookup of a special method: along the type's MRO
    // through the method cache.  3.12 offers it only as _PyType_Lookup (see
    // README: the private API in use); it never sets an exception.
    PyObject* attr = _PyType_Lookup(type, name);
    if (!attr) return {};
    descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
    if (!get) return Ref::borrow(attr);
    Ref held = Ref::borrow(attr);  // the descriptor may drop the type's last reference to it
    return py::steal(get(held.get(), obj, reinterpret_cast<PyObject*>(type)));
}

}  // namespace

void check_except_classes(PyObject* classes) {
    bool valid = true;
    if (PyTuple_Check(classes)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(classes) && valid; i++) {
            valid = PyExceptionClass_Check(PyTuple_GET_ITEM(classes, i));
        }
    } else {
        valid = PyExceptionClass_Check(classes);
    }
    if (!valid) {
        PyErr_SetString(PyExc_TypeError,
                        "catching classes that do not inherit from BaseException is not allowed");
        throw_error();
    }
}

ContextExit enter_context(PyObject* manager, Ref* value) {
    Ref enter = lookup_special(manager, id::dunder_enter);
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager)->tp_name);
        throw_error();
    }
    Ref exit = lookup_special(manager, id::dunder_exit);
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol "
                     "(missed __exit__ method)",
                     Py_TYPE(manager)->tp_name);
        throw_error();
    }
    *value = py::call(enter.get());
    return ContextExit{Ref::borrow(manager), std::move(exit)};
}

void ContextExit::normal() { py::call(exit.get(), {Py_None, Py_None, Py_None}); }

bool ContextExit::exceptional(PyObject* exc) {
    Handling handling(exc);
    Ref tb = Ref::steal(PyException_GetTraceback(exc));
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Ref suppress = py::call(exit.get(), {type, exc, tb ? tb.get() : Py_None});
    return py::truthy(suppress.get());
}

namespace py {

namespace {
// The arguments as the vectorcall protocol wants them, one slot in front
// for the receiver of a method call; on the stack for a short call.
class Stack {
public:
    Stack(PyObject* first, Args args) : n_(args.size() + 1) {
        p_ = n_ <= kSmall ? small_ : (large_ = std::make_unique<PyObject*[]>(n_)).get();
        p_[0] = first;
        size_t i = 1;
        for (Arg a : args) p_[i++] = a.get();
    }
    PyObject** data() { return p_; }
    size_t size() const { return n_; }

private:
    static constexpr size_t kSmall = 8;
    size_t n_;
    PyObject* small_[kSmall];
    std::unique_ptr<PyObject*[]> large_;
    PyObject** p_;
};
}  // namespace

Ref call_method(Arg obj, PyObject* name, Args args) {
    Stack stack(obj, args);
    return steal(PyObject_VectorcallMethod(name, stack.data(), stack.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

Ref getitem(Arg obj, Py_ssize_t index) {
    Ref key = steal(PyLong_FromSsize_t(index));
    return steal(PyObject_GetItem(obj, key.get()));
}

Ref format(const Name& tmpl, Args args) {
    Stack stack(nullptr, args);
    return check(pyrt::format(tmpl, stack.data() + 1, stack.size() - 1));
}

void raise(Arg cls, Args args, PyObject* kwnames) {
    raise_object(call(cls, args, kwnames).get());
    throw_error();
}

Ref tuple(Args items) {
    Ref t = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Arg a : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(a.get()));
    return t;
}

Ref list(Args items) {
    Ref l = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Arg a : items) PyList_SET_ITEM(l.get(), i++, Py_NewRef(a.get()));
    return l;
}

Ref closure(std::span<const char* const> freevars, std::initializer_list<CellValue> values) {
    Ref cells = steal(PyTuple_New(static_cast<Py_ssize_t>(freevars.size())));
    for (const CellValue& v : values) {
        Py_ssize_t i = 0;
        const Py_ssize_t n = static_cast<Py_ssize_t>(freevars.size());
        while (i < n && std::strcmp(freevars[i], v.name) != 0) i++;
        if (i == n || PyTuple_GET_ITEM(cells.get(), i)) {
            PyErr_Format(PyExc_SystemError, "closure: '%s' is %s", v.name,
                         i == n ? "not a free variable" : "given twice");
            throw_error();
        }
        PyTuple_SET_ITEM(cells.get(), i, check(Ref::steal(PyCell_New(v.value))).release());
    }
    for (size_t i = 0; i < freevars.size(); i++) {
        if (!PyTuple_GET_ITEM(cells.get(), static_cast<Py_ssize_t>(i))) {
            PyErr_Format(PyExc_SystemError, "closure: no value for free variable '%s'", freevars[i]);
            throw_error();
        }
    }
    return cells;
}

}  // namespace py
}  // namespace pyrt

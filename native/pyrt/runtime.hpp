// The rest of Python's behaviour that compiled bodies need: interned names,
// module globals resolved at call time, calls, `raise`, `try`/`except`,
// imports and class statements.
#pragma once

#include "pyrt/error.hpp"
#include "pyrt/function.hpp"
#include "pyrt/names.hpp"

#include <array>
#include <initializer_list>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace pyrt {

// ---------------------------------------------------------------- names --
// An interned string created when the first module of the package executes.
// Interned strings are immortal, so holding them in statics costs nothing and
// never leaks; they are names and message texts, never module globals.
class Name {
public:
    explicit Name(const char* text);
    operator PyObject*() const noexcept { return obj_; }
    PyObject* get() const noexcept { return obj_; }
    const char* text() const noexcept { return text_; }

private:
    friend int init_names();
    const char* text_;
    PyObject* obj_ = nullptr;
    Name* next_;
};

// Interns every Name declared so far; 0 on success, -1 with the error set.
int init_names();

// ---------------------------------------------------------- module state --
struct ModuleState {
    PyTypeObject* function_type;
};

ModuleState* module_state(PyObject* module);
// Module exec helper: creates the function type and adds __builtins__.
int init_module(PyObject* module);
int module_traverse(PyObject* module, visitproc visit, void* arg);
int module_clear(PyObject* module);
void module_free(void* module);

// ------------------------------------------------------------- globals --
// A module global as a function sees it when it runs: the module's dict,
// then builtins; NameError("name 'x' is not defined") when neither has it.
// Returns a borrowed reference (valid while the dict entry lives; callers
// that may run arbitrary code in between should take a Ref).
PyObject* global(Function* self, PyObject* name);
Ref global_ref(Function* self, PyObject* name);

// `log.<level>(message)` on the module global `log`.
bool log(Function* self, const Name& level, PyObject* message);

// --------------------------------------------------------------- calls --
Ref call(PyObject* callable, std::initializer_list<PyObject*> args);
// `kwnames` is a tuple of the keyword names of the last len(kwnames) args.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames);
Ref call_method(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args);
Ref getattr(PyObject* obj, PyObject* name);
// Like getattr(obj, name, None) without swallowing non-AttributeErrors:
// returns 1 and sets *out, 0 when missing, -1 on error.
int lookup_attr(PyObject* obj, PyObject* name, Ref* out);
// A static tuple of interned keyword names, built once.
PyObject* kwnames(std::initializer_list<const Name*> names);

// "...{}...".format(a, b, ...) for templates whose fields are all "{}".
Ref format(const Name& tmpl, std::initializer_list<PyObject*> args);
Ref format(const Name& tmpl, PyObject* const* argv, size_t argc);
Ref str(PyObject* obj);

// obj.lower() / obj.startswith(prefix), with a C fast path where the result
// cannot differ: an exact ASCII str (and exact str prefixes).
Ref lower(PyObject* obj);
Ref startswith(PyObject* obj, PyObject* prefix);

// Truth value as `if x:` tests it: 1, 0, or -1 with the error set.
inline int truthy(PyObject* obj) { return PyObject_IsTrue(obj); }

// `a <op> b` as an `if` tests it (no identity shortcut): 1, 0, or -1.
int compare(PyObject* a, PyObject* b, int op);

// `out[0], ..., out[n-1] = obj`, with the interpreter's unpacking errors.
bool unpack(PyObject* obj, Py_ssize_t n, Ref* out);

// The dict that `func(..., **mapping)` receives, merged the way the
// interpreter merges a ** argument, with its error texts.
Ref star_star_kwargs(PyObject* func, PyObject* mapping);

// -------------------------------------------------------------- raising --
// `raise cls(args...)`: always returns nullptr so a body can `return raise(...)`.
std::nullptr_t raise(PyObject* cls, std::initializer_list<PyObject*> args,
                     PyObject* kwnames = nullptr);
// `raise obj` for an exception class or instance.
std::nullptr_t raise_object(PyObject* obj);

// Exact-type check of an argument, with Cython's wording.
bool check_exact(PyObject* obj, PyTypeObject* type, const char* param, bool none_ok);

// try_except, try_finally and with: error.hpp.

// -------------------------------------------------------------- imports --
// One import statement of a module body: `import module` when `names` is
// empty, `from module import names...` otherwise.
struct ImportLine {
    const char* module;
    int level;
    std::initializer_list<const char*> names;
};

// Runs the statements in order, binding the names in the module's dict.
bool run_imports(PyObject* dict, std::initializer_list<ImportLine> lines);

// A name the module body has bound already; NameError if it has not.
PyObject* module_item(PyObject* dict, const char* name);

// `log = logging.getLogger("velmora")`, with `logging` from the module dict.
bool bind_logger(PyObject* dict);

// Binds module functions made from `defs` in the module's dict, in order.
bool bind_functions(PyObject* module, std::initializer_list<const FuncSpec*> defs);

// `import name` as a statement in a scope with `globals`: the top-level module.
Ref import_module(PyObject* globals, const char* name);
// `from module import a, b`: fills out[i] for each name, with the
// ImportError wording of the interpreter when a name is missing.
bool import_from(PyObject* globals, const char* module, int level, std::span<const char* const> names,
                 Ref* out);
inline bool import_from(PyObject* globals, const char* module, int level,
                        std::initializer_list<const char*> names, Ref* out) {
    return import_from(globals, module, level, std::span<const char* const>(names.begin(), names.size()), out);
}

// ------------------------------------------------------------- classes --
// A class statement: the most derived metaclass of `bases` prepares the
// namespace, which receives __module__, __qualname__ and the docstring, then
// whatever `body` stores (in order, through the namespace's own __setitem__),
// and __classcell__ when `classcell` is given; then the metaclass is called.
template <class Body>
Ref make_class(PyObject* globals, const char* name, const char* qualname, PyObject* bases,
               const char* doc, Body&& body, PyObject* classcell = nullptr);

Ref prepare_class(PyObject* globals, PyObject* name, PyObject* qualname, PyObject* bases,
                  const char* doc, Ref* meta);
Ref finish_class(PyObject* meta, PyObject* name, PyObject* bases, PyObject* ns,
                 PyObject* classcell);

template <class Body>
Ref make_class(PyObject* globals, const char* name, const char* qualname, PyObject* bases,
               const char* doc, Body&& body, PyObject* classcell) {
    Ref pyname = Ref::steal(PyUnicode_FromString(name));
    if (!pyname) return {};
    Ref pyqualname = Ref::steal(PyUnicode_FromString(qualname));
    if (!pyqualname) return {};
    Ref meta;
    Ref ns = prepare_class(globals, pyname.get(), pyqualname.get(), bases, doc, &meta);
    if (!ns) return {};
    if (!body(ns.get())) return {};
    return finish_class(meta.get(), pyname.get(), bases, ns.get(), classcell);
}

// Stores `value` (stolen) under `key` in a class namespace.
bool ns_set(PyObject* ns, const char* key, Ref value);

// ---------------------------------------------- the throwing operations --
// The same operations in the error model of error.hpp: each returns its
// result or throws pyrt::Error with the Python exception set.  A body written
// with these reads as its Python, one step per line.
namespace py {

// A borrowed object argument: a PyObject*, a Ref (also the temporary result
// of another operation, alive to the end of the statement) or a Name.
class Arg {
public:
    Arg(PyObject* p) noexcept : p_(p) {}
    Arg(const Ref& r) noexcept : p_(r.get()) {}
    Arg(const Name& n) noexcept : p_(n.get()) {}
    PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }

private:
    PyObject* p_;
};
using Args = std::initializer_list<Arg>;

// A module global as the function sees it now (module dict, then builtins).
inline Ref global(Function* self, PyObject* name) { return check(global_ref(self, name)); }
inline Ref getattr(Arg obj, PyObject* name) { return check(pyrt::getattr(obj, name)); }
// callable(*args), and callable(*args) whose last len(kwnames) are keywords.
// An Arg is nothing but its PyObject*, so the braced list's own array is the
// vectorcall argument array: nothing is copied.
static_assert(sizeof(Arg) == sizeof(PyObject*) && std::is_standard_layout_v<Arg>);
inline Ref call(Arg callable, Args args = {}, PyObject* kwnames = nullptr) {
    size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return steal(PyObject_Vectorcall(callable, reinterpret_cast<PyObject* const*>(args.begin()), args.size() - nkw,
                                     kwnames));
}
Ref call_method(Arg obj, PyObject* name, Args args = {});
// `if obj:`
inline bool truthy(Arg obj) { return check(PyObject_IsTrue(obj)) != 0; }
// `a <op> b` as a value, and as an `if` tests it.
inline Ref richcompare(Arg a, Arg b, int op) { return steal(PyObject_RichCompare(a, b, op)); }
inline bool compare(Arg a, Arg b, int op) { return check(pyrt::compare(a, b, op)) != 0; }
// `item in container`
inline bool contains(Arg container, Arg item) { return check(PySequence_Contains(container, item)) != 0; }
// `obj[index]` with an int index, through __getitem__ as Python does.
Ref getitem(Arg obj, Py_ssize_t index);
// `a % b`
inline Ref remainder(Arg a, Arg b) { return steal(PyNumber_Remainder(a, b)); }
inline Ref lower(Arg obj) { return check(pyrt::lower(obj)); }
inline Ref startswith(Arg obj, Arg prefix) { return check(pyrt::startswith(obj, prefix)); }
Ref format(const Name& tmpl, Args args);
// `log.<level>(message)` on the module global `log`.
inline void log(Function* self, const Name& level, Arg message) { check(pyrt::log(self, level, message)); }
// `raise cls(*args)`, keywords as for call.
[[noreturn]] void raise(Arg cls, Args args = {}, PyObject* kwnames = nullptr);
// A class statement (see make_class); `body(ns)` stores the attributes.
template <class Body>
Ref make_class(PyObject* globals, const char* name, const char* qualname, PyObject* bases,
               const char* doc, Body&& body, PyObject* classcell = nullptr) {
    return check(pyrt::make_class(
        globals, name, qualname, bases, doc,
        [&](PyObject* ns) {
            body(ns);
            return true;
        },
        classcell));
}
// `ns[key] = value` in a class namespace.
inline void ns_set(PyObject* ns, const char* key, Ref value) { check(pyrt::ns_set(ns, key, std::move(value))); }
// `dict[key] = value` for a module's dict.
inline void setitem(PyObject* dict, const char* key, Arg value) {
    check(PyDict_SetItemString(dict, key, value));
}
// A name the module body has bound already.
inline Ref module_item(PyObject* dict, const char* name) {
    return check(Ref::borrow(pyrt::module_item(dict, name)));
}
// A tuple of the objects, as `(a, b)` builds it.
Ref tuple(Args items);
// `[a, b]`, `list(iterable)`, `{}`, `dict(mapping)`.
Ref list(Args items = {});
inline Ref list_of(Arg iterable) { return steal(PySequence_List(iterable)); }
inline Ref dict() { return steal(PyDict_New()); }
inline Ref dict_of(Arg mapping) { return steal(PyDict_Copy(mapping)); }
// `lst.append(item)` on an exact list.
inline void append(Arg lst, Arg item) { check(PyList_Append(lst, item)); }

// `obj[key]`, `obj[key] = value`, `del obj[key]`, `obj.name = value`.
inline Ref getitem(Arg obj, Arg key) { return steal(PyObject_GetItem(obj, key)); }
inline void setitem(Arg obj, Arg key, Arg value) { check(PyObject_SetItem(obj, key, value)); }
inline void delitem(Arg obj, Arg key) { check(PyObject_DelItem(obj, key)); }
inline void setattr(Arg obj, PyObject* name, Arg value) { check(PyObject_SetAttr(obj, name, value)); }
// `getattr(obj, name, None)` that lets every error but AttributeError
// through: an empty Ref when the attribute is missing.
inline Ref lookup_attr(Arg obj, PyObject* name) {
    Ref out;
    check(pyrt::lookup_attr(obj, name, &out));
    return out;
}
// `dict.get(key)` on an exact dict, without a method call: an empty Ref
// when the key is missing.
inline Ref dict_get(Arg dict, Arg key) {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) throw_error();
    return Ref::borrow(v);
}

// `str(obj)`, `a + b`, `len(obj)`, `isinstance(obj, cls)`, `not obj`.
inline Ref str(Arg obj) { return check(pyrt::str(obj)); }
inline Ref add(Arg a, Arg b) { return steal(PyNumber_Add(a, b)); }
inline Py_ssize_t len(Arg obj) {
    Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) throw_error();
    return n;
}
inline bool isinstance(Arg obj, Arg cls) { return check(PyObject_IsInstance(obj, cls)) != 0; }
inline Ref integer(long long v) { return steal(PyLong_FromLongLong(v)); }

// `a, b = obj` with the interpreter's unpacking errors:
//     auto [first, second] = py::unpack<2>(pair);
template <size_t N>
std::array<Ref, N> unpack(Arg obj) {
    std::array<Ref, N> out;
    check(pyrt::unpack(obj, static_cast<Py_ssize_t>(N), out.data()));
    return out;
}

// `for item in obj:` as a range-for: `for (Ref item : py::iterate(obj))`.
// The iterator's error surfaces as Error at the step that raised it.
class iterate {
public:
    explicit iterate(Arg obj) : it_(steal(PyObject_GetIter(obj))) {}
    class iterator {
    public:
        explicit iterator(PyObject* it) : it_(it) { advance(); }
        iterator() = default;
        Ref operator*() { return std::move(item_); }
        iterator& operator++() {
            advance();
            return *this;
        }
        bool operator!=(const iterator& other) const { return item_.get() != other.item_.get(); }

    private:
        void advance() {
            item_ = Ref::steal(PyIter_Next(it_));
            if (!item_ && PyErr_Occurred()) throw_error();
        }
        PyObject* it_ = nullptr;
        Ref item_;
    };
    iterator begin() { return iterator(it_.get()); }
    iterator end() { return iterator(); }

private:
    Ref it_;
};

// `import name` and `from module import a, b` as statements of a scope with
// `globals`:  auto [event] = py::import_from(globals, "sqlalchemy", {"event"});
inline Ref import_module(PyObject* globals, const char* name) {
    return check(pyrt::import_module(globals, name));
}
template <size_t N>
std::array<Ref, N> import_from(PyObject* globals, const char* module, const char* const (&names)[N],
                               int level = 0) {
    std::array<Ref, N> out;
    check(pyrt::import_from(globals, module, level, std::span<const char* const>(names), out.data()));
    return out;
}

// A `def` inside a function body: `make_function(self, fdef, closure)`
// creates it with the calling function's globals and type.
inline Ref make_function(Function* self, const FuncSpec& fdef, PyObject* closure = nullptr) {
    return check(pyrt::make_function(Py_TYPE(reinterpret_cast<PyObject*>(self)), fdef, self->globals, closure));
}

// A free variable of a closure, by its name.  The names are the FuncSpec's
// `freevars` array, in the order the interpreter gives co_freevars
// (alphabetical); the index is found when the program is compiled, so a
// misspelled name does not build:
//     constexpr const char* connect_freevars[] = {"duckdb", "os"};
//     Ref duckdb = py::cell(self, {connect_freevars, "duckdb"});
struct FreeVar {
    template <size_t N>
    consteval FreeVar(const char* const (&names)[N], std::string_view name) : index(find(names, name)) {}
    Py_ssize_t index;

private:
    template <size_t N>
    static consteval Py_ssize_t find(const char* const (&names)[N], std::string_view name) {
        for (size_t i = 0; i < N; i++) {
            if (std::string_view(names[i]) == name) return static_cast<Py_ssize_t>(i);
        }
        throw "not a free variable of this function";
    }
};
// The cell's contents; NameError as the interpreter's when it is empty.
inline Ref cell(Function* self, FreeVar var) { return check(Ref::borrow(cell_contents(self, var.index))); }
// The closure a `def` in the enclosing scope receives: one cell per name of
// `freevars`, each given by name (`{"duckdb", duckdb}`), in any order.
// Every name must be given once (SystemError otherwise).
struct CellValue {
    const char* name;
    Arg value;
};
Ref closure(std::span<const char* const> freevars, std::initializer_list<CellValue> values);
// The static tuple of keyword names for call and raise (see pyrt::kwnames).
inline PyObject* kwnames(std::initializer_list<const Name*> names) {
    PyObject* t = pyrt::kwnames(names);
    if (!t) throw_error();
    return t;
}

// `raise obj` for an exception class (instantiated without arguments, as
// `raise ValueError` does) or an instance.
[[noreturn]] inline void raise_object(Arg obj) {
    pyrt::raise_object(obj);
    throw_error();
}
// `callable(*args)` and `callable(*args, **kwargs)` with a tuple and a dict,
// as the interpreter makes a call with star arguments.
inline Ref call_star(Arg callable, Arg args, Arg kwargs = static_cast<PyObject*>(nullptr)) {
    return steal(PyObject_Call(callable, args, kwargs));
}
// A tuple of names written as a literal, `("list", "struct")`: built on
// first use and kept for the process, as a code object keeps its constants.
inline PyObject* names_tuple(std::initializer_list<const Name*> names) { return py::kwnames(names); }
// `callable(arg)` at the cost of the C API's one-argument call, for the
// per-row paths (call builds its argument array first).
inline Ref call_one(Arg callable, Arg arg) { return steal(PyObject_CallOneArg(callable, arg)); }
// A bare `raise` in an except handler: `exc`, the exception the handler
// received, goes on unchanged (its traceback and chain as they are).
[[noreturn]] inline void reraise(PyObject* exc) {
    PyErr_SetRaisedException(Py_NewRef(exc));
    throw_error();
}
// `{key: value, ...}`: a dict display, the pairs stored in order.
struct KeyValue {
    Arg key;
    Arg value;
};
inline Ref dict(std::initializer_list<KeyValue> items) {
    Ref d = dict();
    for (const KeyValue& item : items) check(PyDict_SetItem(d.get(), item.key, item.value));
    return d;
}

}  // namespace py

// A module's exec slot in the error model of error.hpp: runs `body`, gives
// 0, or -1 with the exception set.  No C++ exception leaves it.
template <class Body>
int exec_boundary(Body&& body) noexcept {
    try {
        body();
        return 0;
    } catch (const Error&) {
    } catch (...) {
        Py_XDECREF(PyErr_GetRaisedException());
        PyErr_SetString(PyExc_SystemError, "module initialisation raised a C++ exception");
    }
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "module initialisation failed without setting an exception");
    }
    return -1;
}

// ------------------------------------------------------ module definition --
// The multi-phase module definition shared by the package's modules.
#define PYRT_MODULE(NAME, DOC, EXEC)                                                           \
    namespace {                                                                                \
    PyModuleDef_Slot NAME##_slots[] = {                                                        \
        {Py_mod_exec, reinterpret_cast<void*>(EXEC)},                                          \
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},            \
        {0, nullptr},                                                                          \
    };                                                                                         \
    PyModuleDef NAME##_def = {                                                                 \
        PyModuleDef_HEAD_INIT, #NAME, DOC, sizeof(::pyrt::ModuleState), nullptr, NAME##_slots, \
        ::pyrt::module_traverse, ::pyrt::module_clear, ::pyrt::module_free,                    \
    };                                                                                         \
    }                                                                                          \
    PyMODINIT_FUNC PyInit_##NAME() { return PyModuleDef_Init(&NAME##_def); }

}  // namespace pyrt

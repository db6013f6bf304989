/*
 * Gives compiled function bodies the interpreter's behaviour for name lookup, calls, unpacking,
 * raising, imports and class statements, on top of the C API. Start-up goes through init_module,
 * which interns the registered names first and then creates the function type that bind_functions
 * reads back from the module state. Failures come back as an empty Ref, NULL, false or -1 with the
 * Python error set, so a caller stops at the first one and passes it on. The name list and the
 * keyword-name cache are static and shared, while the function type is held per module.
 */
#include "pyrt/runtime.hpp"

#include <algorithm>
#include <vector>

namespace pyrt {

// ---------------------------------------------------------------- names --

namespace {
// The head sits inside a function so that a Name constructed during static initialisation in
// another file finds it ready, whatever order the files are initialised in.
Name*& name_list() {
    static Name* head = nullptr;
    return head;
}
}  // namespace

// Reads the old head into next_ before the body makes this object the new head. It can run before
// the interpreter has started, so it stores pointers only and creates no Python object.
Name::Name(const char* text) : text_(text), next_(name_list()) { name_list() = this; }

int init_names() {
    for (Name* n = name_list(); n; n = n->next_) {
        // Names that already have their string are skipped, so a second module's start-up, or a
        // retry after a failure, fills in just what is left.
        if (n->obj_) continue;
        n->obj_ = PyUnicode_InternFromString(n->text_);
        if (!n->obj_) return -1;
    }
    return 0;
}

// ---------------------------------------------------------- module state --

ModuleState* module_state(PyObject* module) {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

int init_module(PyObject* module) {
    // Must come first: the dict lookup further down passes an id:: name, which has no Python
    // string until this has run.
    if (init_names() < 0) return -1;
    ModuleState* st = module_state(module);
    st->function_type = create_function_type(module);
    if (!st->function_type) return -1;
    // Code run by the interpreter finds __builtins__ in its globals; so do
    // the functions of this module, and so does anyone who looks.
    PyObject* dict = PyModule_GetDict(module);
    // An entry that is already there is kept. The result has three values, and -1 is an error, not
    // a "no".
    int has = PyDict_Contains(dict, id::dunder_builtins);
    if (has < 0) return -1;
    if (!has) {
        Ref mod = Ref::steal(PyImport_ImportModule("builtins"));
        if (!mod || PyDict_SetItem(dict, id::dunder_builtins, mod.get()) < 0) return -1;
    }
    return 0;
}

// Shows the cycle collector the reference held in the module state. Py_VISIT returns from here at
// once when the visitor gives a non-zero result, and a module without state has nothing to visit.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* st = module_state(module);
    if (st) Py_VISIT(st->function_type);
    return 0;
}

// Py_CLEAR empties the field before dropping the reference, so a second run, from module_free
// after a collection, does nothing.
int module_clear(PyObject* module) {
    ModuleState* st = module_state(module);
    if (st) Py_CLEAR(st->function_type);
    return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

// ------------------------------------------------------------- globals --

PyObject* global(Function* self, PyObject* name) {
    // Globals come before builtins, so a module-level name hides a builtin one. The result is
    // borrowed from the dict; a caller that may run Python code while still using it should take
    // global_ref instead.
    PyObject* v = PyDict_GetItemWithError(self->globals, name);
    // NULL alone means the key is missing. NULL with an error set has to stop here, or the
    // builtins lookup would run with an exception pending.
    if (v || PyErr_Occurred()) return v;
    v = PyDict_GetItemWithError(self->builtins, name);
    if (v || PyErr_Occurred()) return v;
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // Taking the exception out clears the error indicator, so the attribute can be set with
    // nothing pending. If setting it fails, that second error is dropped and the NameError still
    // goes out. PyErr_SetRaisedException then takes over the reference.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject_SetAttr(exc, id::name, name);
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    return nullptr;
}

// Ref::borrow accepts NULL, so a failed lookup becomes an empty Ref with its error still set. The
// added reference keeps the object alive if the global is rebound meanwhile.
Ref global_ref(Function* self, PyObject* name) { return Ref::borrow(global(self, name)); }


bool log(Function* self, const Name& level, PyObject* message) {
    // The logger is looked up again on each call, so rebinding it in the module's globals takes
    // effect at once.
    Ref logger = global_ref(self, id::log);
    return logger && call_method(logger.get(), level, {message});
}

// --------------------------------------------------------------- calls --

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    // PY_VECTORCALL_ARGUMENTS_OFFSET is left out because it would let the callee write to the slot
    // before the first argument, which an initializer list does not provide.
    return Ref::steal(PyObject_Vectorcall(callable, args.begin(), args.size(), nullptr));
}

Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Keyword values stand last in args, in the order of kwnames, and the count passed covers the
    // positional ones only: three args with a one-name tuple give 2. args must hold at least as
    // many values as there are names.
    return Ref::steal(PyObject_Vectorcall(callable, args.begin(), args.size() - nkw, kwnames));
}

Ref call_method(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args) {
    // The receiver goes in front of the arguments; a short call builds that
    // on the stack, a longer one on the heap.
    constexpr size_t kOnStack = 8;
    const size_t n = args.size() + 1;
    PyObject* small[kOnStack];
    std::vector<PyObject*> large;
    PyObject** stack = small;
    // n includes the receiver, so seven arguments still fit in the small array and an eighth moves
    // the call to the vector.
    if (n > kOnStack) {
        large.resize(n);
        stack = large.data();
    }
    stack[0] = self;
    std::copy(args.begin(), args.end(), stack + 1);
    // Slot 0 belongs to this function's own array, so the flag may allow the callee to overwrite
    // it for the length of the call.
    return Ref::steal(
        PyObject_VectorcallMethod(name, stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref getattr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

// The one use of a private API in pyrt: getattr that tells "missing" from
// an error without raising and clearing an AttributeError.  3.13 names it
// PyObject_GetOptionalAttr; 3.12 has only the underscore spelling.
int lookup_attr(PyObject* obj, PyObject* name, Ref* out) {
    PyObject* v = nullptr;
    // Gives 1 when found, 0 when missing with no error set, and -1 on an error. *out is replaced
    // in all three cases and is empty unless the result is 1.
    int r = _PyObject_LookupAttr(obj, name, &v);
    *out = Ref::steal(v);
    return r;
}

// The tuple returned is borrowed from the cache, so callers must not release it.
PyObject* kwnames(std::initializer_list<const Name*> names) {
    // Built once per call site's set of names and kept for the process.
    static std::vector<std::pair<std::vector<const Name*>, PyObject*>> cache;
    for (auto& [key, tuple] : cache) {
        // Names are compared by address and in order. The order counts because the tuple has to
        // line up with the values of the call, so (a, b) and (b, a) are separate entries.
        if (key.size() == names.size() && std::equal(key.begin(), key.end(), names.begin()))
            return tuple;
    }
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!t) return nullptr;
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over a reference, hence the new one made for each name.
    for (const Name* n : names) PyTuple_SET_ITEM(t, i++, Py_NewRef(n->get()));
    cache.emplace_back(std::vector<const Name*>(names), t);
    return t;
}

Ref str(PyObject* obj) { return Ref::steal(PyObject_Str(obj)); }


Ref lower(PyObject* obj) {
    // Only an exact ASCII str takes the short path. Subclasses may override lower() and other
    // characters need the full Unicode rules, so both go through the method call at the end.
    if (PyUnicode_CheckExact(obj) && PyUnicode_IS_ASCII(obj)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(obj);
        const Py_UCS1* src = PyUnicode_1BYTE_DATA(obj);
        Py_ssize_t i = 0;
        while (i < n && !(src[i] >= 'A' && src[i] <= 'Z')) i++;
        // With no capital in it the string is its own lower case, and the same object is returned
        // without a copy.
        if (i == n) return Ref::borrow(obj);
        Ref out = Ref::steal(PyUnicode_New(n, 127));
        if (!out) return {};
        Py_UCS1* dst = PyUnicode_1BYTE_DATA(out.get());
        // Copies from 0 and not from i, because the new string starts uninitialised: for "abC" the
        // scan stops at 2, yet "ab" must be written too.
        for (Py_ssize_t k = 0; k < n; k++) {
            Py_UCS1 c = src[k];
            // For example 'A' is 65, and 65 + 32 gives 97, which is 'a'.
            dst[k] = (c >= 'A' && c <= 'Z') ? static_cast<Py_UCS1>(c + ('a' - 'A')) : c;
        }
        return out;
    }
    return call_method(obj, id::lower, {});
}

Ref startswith(PyObject* obj, PyObject* prefix) {
    if (PyUnicode_CheckExact(obj)) {
        if (PyUnicode_CheckExact(prefix)) {
            // A direction of -1 matches at the start of the string. The result is 1, 0, or -1 on
            // error.
            Py_ssize_t r = PyUnicode_Tailmatch(obj, prefix, 0, PY_SSIZE_T_MAX, -1);
            if (r < 0) return {};
            return Ref::boolean(r);
        }
        if (PyTuple_CheckExact(prefix)) {
            Py_ssize_t n = PyTuple_GET_SIZE(prefix);
            bool all_str = true;
            // The whole tuple is checked before any matching, so a tuple such as ("a", 1) is left
            // to the real method, with its own results and errors.
            for (Py_ssize_t i = 0; i < n && all_str; i++) all_str = PyUnicode_CheckExact(PyTuple_GET_ITEM(prefix, i));
            if (all_str) {
                for (Py_ssize_t i = 0; i < n; i++) {
                    Py_ssize_t r = PyUnicode_Tailmatch(obj, PyTuple_GET_ITEM(prefix, i), 0, PY_SSIZE_T_MAX, -1);
                    if (r < 0) return {};
                    if (r) return Ref::boolean(true);
                }
                // An empty tuple also ends here: it passes the check, has nothing to match and
                // gives False.
                return Ref::boolean(false);
            }
        }
    }
    return call_method(obj, id::startswith, {prefix});
}

Ref format(const Name& tmpl, std::initializer_list<PyObject*> args) {
    return format(tmpl, args.begin(), args.size());
}

// Cuts the template at each "{}" and joins the pieces: "a{}b" with "x" collects "a", "x" and "b"
// and gives "axb". No other format syntax is understood, so "{0}" stays as literal text, and
// surplus arguments are ignored.
Ref format(const Name& tmpl, PyObject* const* argv, size_t argc) {
    // "{}" fields call format(value, ''), which for an exact str is the
    // string itself; anything else goes through its own __format__.
    const char* t = tmpl.text();
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return {};
    PyObject* const* it = argv;
    PyObject* const* end = argv + argc;
    const char* start = t;
    for (const char* p = t; *p; p++) {
        // Reading p[1] stays within the text, since p[0] is not the terminator and p[1] is at
        // worst the terminator itself.
        if (p[0] != '{' || p[1] != '}') continue;
        Ref lit = Ref::steal(PyUnicode_FromStringAndSize(start, p - start));
        if (!lit || PyList_Append(parts.get(), lit.get()) < 0) return {};
        if (it == end) {
            PyErr_SetString(PyExc_IndexError, "Replacement index out of range for positional args tuple");
            return {};
        }
        PyObject* v = *it++;
        Ref piece = PyUnicode_CheckExact(v) ? Ref::borrow(v) : Ref::steal(PyObject_Format(v, id::empty_string));
        if (!piece || PyList_Append(parts.get(), piece.get()) < 0) return {};
        // The next literal begins after both braces. The extra p++ adds to the loop's own step, so
        // scanning resumes there as well.
        start = p + 2;
        p++;
    }
    // The text after the last field, or the whole template when it has no field.
    Ref lit = Ref::steal(PyUnicode_FromString(start));
    if (!lit || PyList_Append(parts.get(), lit.get()) < 0) return {};
    return Ref::steal(PyUnicode_Join(id::empty_string, parts.get()));
}

int compare(PyObject* a, PyObject* b, int op) {
    Ref r = Ref::steal(PyObject_RichCompare(a, b, op));
    // A rich comparison may return any object, so its truth value is taken separately. There is no
    // identity shortcut: a NaN compared with itself under Py_EQ gives 0, where
    // PyObject_RichCompareBool would give 1.
    return r ? truthy(r.get()) : -1;
}

bool unpack(PyObject* obj, Py_ssize_t n, Ref* out) {
    // Exact tuples and lists of the right length are copied straight out. A wrong length goes on
    // to the iterator path, which words the error. On false, out may already be partly filled.
    if ((PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) && PySequence_Fast_GET_SIZE(obj) == n) {
        for (Py_ssize_t i = 0; i < n; i++) out[i] = Ref::borrow(PySequence_Fast_GET_ITEM(obj, i));
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) {
        // Rewords the error only for a type that has no way to iterate. A TypeError raised inside
        // an object's own __iter__ is passed on as it is.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(obj)->tp_iter && !PySequence_Check(obj)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        out[i] = Ref::steal(PyIter_Next(it.get()));
        if (!out[i]) {
            // PyIter_Next gives NULL both at the end and on an error, so only a clean end becomes
            // "not enough values". Two items for n = 3 fail at i = 2 and report "expected 3, got
            // 2".
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
            }
            return false;
        }
    }
    // Asks for one item beyond n to detect a surplus. The rest is not read, so even an endless
    // iterator ends in the ValueError.
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        return false;
    }
    return !PyErr_Occurred();
}

namespace {

// How the interpreter names a function in argument errors: "module.qualname()",
// "qualname()" for builtins, str(func) when it has no __qualname__.
Ref function_str(PyObject* func) {
    Ref qualname;
    int found = lookup_attr(func, id::dunder_qualname, &qualname);
    if (found < 0) return {};
    if (!found) return str(func);
    Ref module;
    if (lookup_attr(func, id::dunder_module, &module) < 0) return {};
    // A missing or None module leaves the bare "qualname()" form, the same as for builtins.
    if (module && module.get() != Py_None) {
        int other = PyObject_RichCompareBool(module.get(), id::builtins, Py_NE);
        if (other < 0) return {};
        if (other) return Ref::steal(PyUnicode_FromFormat("%S.%S()", module.get(), qualname.get()));
    }
    return Ref::steal(PyUnicode_FromFormat("%S()", qualname.get()));
}
}  // namespace

// Builds a new dict even when mapping is a dict already, so the callee can change its keywords
// without touching the caller's object.
Ref star_star_kwargs(PyObject* func, PyObject* mapping) {
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return {};
    if (PyDict_Check(mapping)) {
        if (PyDict_Merge(kwargs.get(), mapping, 1) < 0) return {};
        return kwargs;
    }
    Ref keys = call_method(mapping, id::keys, {});
    if (!keys) {
        // An object without keys() is reported as not being a mapping; other exceptions pass
        // through unchanged.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            Ref shown = function_str(func);
            // When the function's description cannot be built, the error from that attempt is
            // already set and is the one reported.
            if (shown)
                PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", shown.get(),
                             Py_TYPE(mapping)->tp_name);
        }
        return {};
    }
    Ref it = Ref::steal(PyObject_GetIter(keys.get()));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%.200s.keys() returned a non-iterable (type %.200s)",
                         Py_TYPE(mapping)->tp_name, Py_TYPE(keys.get())->tp_name);
        }
        return {};
    }
    while (Ref key = Ref::steal(PyIter_Next(it.get()))) {
        int dup = PyDict_Contains(kwargs.get(), key.get());
        if (dup < 0) return {};
        // A keys() that yields the same key twice, such as ["a", "a"], is an error here and does
        // not overwrite the first value.
        if (dup) {
            Ref shown = function_str(func);
            if (shown)
                PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", shown.get(),
                             key.get());
            return {};
        }
        Ref value = Ref::steal(PyObject_GetItem(mapping, key.get()));
        if (!value || PyDict_SetItem(kwargs.get(), key.get(), value.get()) < 0) return {};
    }
    // The loop ends in the same way when the keys run out and when the iterator raises; this tells
    // the two apart.
    if (PyErr_Occurred()) return {};
    return kwargs;
}

// -------------------------------------------------------------- raising --

std::nullptr_t raise_object(PyObject* obj) {
    // A class is called without arguments first, as in `raise ValueError`. The nullptr result lets
    // a function body raise and return in one statement.
    if (PyExceptionClass_Check(obj)) {
        Ref inst = Ref::steal(PyObject_CallNoArgs(obj));
        if (!inst) return nullptr;
        // A class can return anything from __new__, so deriving from BaseException does not prove
        // that the call produced an exception.
        if (!PyExceptionInstance_Check(inst.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         obj, Py_TYPE(inst.get())->tp_name);
            return nullptr;
        }
        PyErr_SetObject(obj, inst.get());
        return nullptr;
    }
    if (PyExceptionInstance_Check(obj)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(obj)), obj);
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
}

std::nullptr_t raise(PyObject* cls, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    // Keyword values stand at the end of args, as in call_kw. When the constructor itself fails,
    // its own error is what the caller sees.
    Ref inst = call_kw(cls, args, kwnames);
    if (!inst) return nullptr;
    return raise_object(inst.get());
}

bool check_exact(PyObject* obj, PyTypeObject* type, const char* param, bool none_ok) {
    // Subclasses are refused: an OrderedDict does not pass for a dict. None passes only when
    // none_ok is set.
    if (Py_IS_TYPE(obj, type) || (none_ok && obj == Py_None)) return true;
    // The type's __name__, as type(obj).__name__ gives it: tp_name carries the
    // module of a heap type ("collections.OrderedDict").
    Ref got = Ref::steal(PyType_GetName(Py_TYPE(obj)));
    if (!got) return false;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200U)",
                 param, type->tp_name, got.get());
    return false;
}

// -------------------------------------------------------------- imports --

Ref import_module(PyObject* globals, const char* name) {
    Ref pyname = Ref::steal(PyUnicode_FromString(name));
    if (!pyname) return {};
    // Level 0 makes the import absolute. Without a from-list a dotted name gives the top package,
    // so "a.b" returns a, as `import a.b` binds it.
    return Ref::steal(PyImport_ImportModuleLevelObject(pyname.get(), globals, nullptr, nullptr, 0));
}

namespace {
// One name of a `from ... import`, with the interpreter's fallback to
// sys.modules (a submodule being imported) and its error wording.
Ref import_name(PyObject* module, PyObject* name) {
    Ref v;
    int r = lookup_attr(module, name, &v);
    // Both a hit (1) and an error (-1) end here; on an error v is empty.
    if (r != 0) return v;
    Ref pkgname;
    if (lookup_attr(module, id::dunder_name, &pkgname) < 0) return {};
    if (pkgname && PyUnicode_Check(pkgname.get())) {
        Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", pkgname.get(), name));
        if (!full) return {};
        // Importing b from package a looks for "a.b" in sys.modules. This finds a submodule that
        // is loaded or loading but not yet set as an attribute of its package.
        Ref sub = Ref::steal(PyImport_GetModule(full.get()));
        if (sub || PyErr_Occurred()) return sub;
    } else {
        // A __name__ that is not a str is dropped, so it reaches neither the message nor the name
        // attribute of the ImportError.
        pkgname = Ref{};
    }
    Ref shown = pkgname ? pkgname.dup() : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    if (!shown) return {};
    Ref path = Ref::steal(PyModule_GetFilenameObject(module));
    Ref msg;
    if (!path || !PyUnicode_Check(path.get())) {
        // A module without a file name makes the lookup raise. That error only selects the other
        // wording, so it is cleared before the ImportError is built.
        PyErr_Clear();
        msg = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                              name, shown.get()));
        if (!msg) return {};
        PyErr_SetImportError(msg.get(), pkgname.get(), nullptr);
        return {};
    }
    bool initializing = false;
    Ref module_spec;
    // Errors while inspecting __spec__ are cleared here and below, because they would hide the
    // import failure being reported. The module then counts as fully initialised.
    if (lookup_attr(module, id::dunder_spec, &module_spec) < 0) PyErr_Clear();
    if (module_spec && module_spec.get() != Py_None) {
        Ref flag;
        if (lookup_attr(module_spec.get(), id::_initializing, &flag) < 0) PyErr_Clear();
        if (flag) {
            int t = PyObject_IsTrue(flag.get());
            if (t < 0) PyErr_Clear();
            initializing = t > 0;
        }
    }
    msg = Ref::steal(PyUnicode_FromFormat(
        initializing ? "cannot import name %R from partially initialized module %R "
                       "(most likely due to a circular import) (%S)"
                     : "cannot import name %R from %R (%S)",
        name, shown.get(), path.get()));
    if (!msg) return {};
    PyErr_SetImportError(msg.get(), pkgname.get(), path.get());
    return {};
}
}  // namespace

// out needs room for one Ref per name. After a failure the entries before the failing name may
// already be filled.
bool import_from(PyObject* globals, const char* module, int level, std::span<const char* const> names,
                 Ref* out) {
    Ref pymod = Ref::steal(PyUnicode_FromString(module));
    if (!pymod) return false;
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) return false;
    Py_ssize_t i = 0;
    for (const char* n : names) {
        PyObject* s = PyUnicode_InternFromString(n);
        if (!s) return false;
        // The tuple takes over the new reference. If a later name fails, releasing the partly
        // filled tuple frees those already stored.
        PyTuple_SET_ITEM(fromlist.get(), i++, s);
    }
    // The from-list makes this return the named module itself and not its top package, and lets a
    // package import the listed submodules.
    Ref mod = Ref::steal(
        PyImport_ImportModuleLevelObject(pymod.get(), globals, nullptr, fromlist.get(), level));
    if (!mod) return false;
    for (i = 0; i < PyTuple_GET_SIZE(fromlist.get()); i++) {
        out[i] = import_name(mod.get(), PyTuple_GET_ITEM(fromlist.get(), i));
        if (!out[i]) return false;
    }
    return true;
}

bool run_imports(PyObject* dict, std::initializer_list<ImportLine> lines) {
    for (const ImportLine& line : lines) {
        if (line.names.size() == 0) {
            Ref mod = import_module(dict, line.module);
            if (!mod || PyDict_SetItemString(dict, line.module, mod.get()) < 0) return false;
            continue;
        }
        // All names of a line are fetched before any is stored, so a line with a missing name
        // binds none of them. Lines that ran earlier stay bound.
        std::vector<Ref> values(line.names.size());
        if (!import_from(dict, line.module, line.level, line.names, values.data())) return false;
        size_t i = 0;
        for (const char* name : line.names) {
            if (PyDict_SetItemString(dict, name, values[i++].get()) < 0) return false;
        }
    }
    return true;
}

PyObject* module_item(PyObject* dict, const char* name) {
    // Returns a borrowed reference. PyDict_GetItemString leaves no error set for a missing key, so
    // the NameError is raised here.
    PyObject* v = PyDict_GetItemString(dict, name);
    if (!v) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return v;
}


bool bind_logger(PyObject* dict) {
    // `logging` must already be in the module dict, so the module's imports have to run before
    // this.
    PyObject* logging = module_item(dict, "logging");
    if (!logging) return false;
    Ref getlogger = getattr(logging, id::getLogger);
    Ref log = getlogger ? call(getlogger.get(), {id::velmora}) : Ref{};
    return log && PyDict_SetItemString(dict, "log", log.get()) == 0;
}

bool bind_functions(PyObject* module, std::initializer_list<const FuncSpec*> defs) {
    PyObject* dict = PyModule_GetDict(module);
    // Read from the module state, so init_module must have succeeded first. The module dict then
    // serves both as the functions' globals and as the place they are stored.
    PyTypeObject* ftype = module_state(module)->function_type;
    for (const FuncSpec* fdef : defs) {
        Ref f = make_function(ftype, *fdef, dict);
        if (!f || PyDict_SetItemString(dict, fdef->name, f.get()) < 0) return false;
    }
    return true;
}

// ------------------------------------------------------------- classes --

Ref prepare_class(PyObject* globals, PyObject* name, PyObject* qualname, PyObject* bases,
                  const char* doc, Ref* meta_out) {
    // Picks the most derived metaclass among type and those of the bases. With bases of metaclass
    // type and ABCMeta, winner starts as type and moves to ABCMeta, its subclass; two unrelated
    // metaclasses are a conflict.
    PyTypeObject* winner = &PyType_Type;
    Py_ssize_t nbases = PyTuple_GET_SIZE(bases);
    if (nbases) winner = Py_TYPE(PyTuple_GET_ITEM(bases, 0));
    for (Py_ssize_t i = 0; i < nbases; i++) {
        PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, t)) continue;
        if (PyType_IsSubtype(t, winner)) {
            winner = t;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        return {};
    }
    *meta_out = Ref::borrow(reinterpret_cast<PyObject*>(winner));
    Ref prepare;
    if (lookup_attr(meta_out->get(), id::dunder_prepare, &prepare) < 0) return {};
    // A metaclass without __prepare__ gets a plain dict as its namespace.
    Ref ns = prepare ? call(prepare.get(), {name, bases}) : Ref::steal(PyDict_New());
    if (!ns) return {};
    if (!PyMapping_Check(ns.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                     winner->tp_name, Py_TYPE(ns.get())->tp_name);
        return {};
    }
    PyObject* modname = PyDict_GetItemWithError(globals, id::dunder_name);
    if (!modname) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name '__name__' is not defined");
        return {};
    }
    // Set before the class body runs, so the body can read or replace these entries.
    // PyObject_SetItem is used because __prepare__ may return a mapping that is not a dict.
    if (PyObject_SetItem(ns.get(), id::dunder_module, modname) < 0) return {};
    if (PyObject_SetItem(ns.get(), id::dunder_qualname, qualname) < 0) return {};
    if (doc) {
        Ref d = Ref::steal(PyUnicode_FromString(doc));
        if (!d || PyObject_SetItem(ns.get(), id::dunder_doc, d.get()) < 0) return {};
    }
    return ns;
}

Ref finish_class(PyObject* meta, PyObject* name, PyObject* bases, PyObject* ns, PyObject* classcell) {
    // The cell has to be in the namespace before the metaclass is called, since type.__new__ takes
    // it from there and puts the new class in it, which zero-argument super() relies on.
    if (classcell && PyObject_SetItem(ns, id::dunder_classcell, classcell) < 0) return {};
    return call(meta, {name, bases, ns});
}

bool ns_set(PyObject* ns, const char* key, Ref value) {
    // Callers can pass the result of a failed call directly: an empty value gives false and leaves
    // the earlier error set.
    if (!value) return false;
    Ref k = Ref::steal(PyUnicode_InternFromString(key));
    return k && PyObject_SetItem(ns, k.get(), value.get()) == 0;
}

}  // namespace pyrt

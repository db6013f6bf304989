// check_dbname_prefix: whether a database name begins with, or equals, a
// prefix or one of several, ignoring letter case.
#include "vantrel/vantrel.hpp"

#include <optional>

namespace vantrel {
namespace {

using pyrt::Ref;
namespace py = pyrt::py;

// tuple(p.lower() for p in prefix), for an exact list or tuple.
Ref lowered_tuple(PyObject* prefix) {
    if (PyTuple_CheckExact(prefix)) {
        // A tuple cannot change while the elements' lower() runs.
        Py_ssize_t n = PyTuple_GET_SIZE(prefix);
        Ref lowered = py::steal(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; i++) {
            PyTuple_SET_ITEM(lowered.get(), i, py::lower(PyTuple_GET_ITEM(prefix, i)).release());
        }
        return lowered;
    }
    // Iterates like a generator over the live list, which a custom lower()
    // could change.
    Ref lowered = py::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(prefix); i++) {
        Ref item = Ref::borrow(PyList_GET_ITEM(prefix, i));
        py::check(PyList_Append(lowered.get(), py::lower(item).get()));
    }
    return py::steal(PyList_AsTuple(lowered.get()));
}

// Whether the lower-cased copy of an ASCII name would start with (or equal)
// `prefix`, an exact str already lower-cased, compared without making the copy.
bool ascii_match(PyObject* name, PyObject* prefix, bool whole) {
    if (!PyUnicode_IS_ASCII(prefix)) return false;  // the lowered name is all ASCII
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    Py_ssize_t m = PyUnicode_GET_LENGTH(prefix);
    if (whole ? m != n : m > n) return false;
    const Py_UCS1* a = PyUnicode_1BYTE_DATA(name);
    const Py_UCS1* b = PyUnicode_1BYTE_DATA(prefix);
    for (Py_ssize_t i = 0; i < m; i++) {
        Py_UCS1 c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<Py_UCS1>(a[i] + ('a' - 'A')) : a[i];
        if (c != b[i]) return false;
    }
    return true;
}

// The answer for a name that is about to be lower-cased, when it is an exact
// ASCII str and the prefixes exact strs: then nothing the general path calls
// could behave differently.  No answer otherwise.
std::optional<bool> lowered_name_matches(PyObject* name, PyObject* prefix, bool is_collection, PyObject* eq) {
    if (!PyUnicode_CheckExact(name) || !PyUnicode_IS_ASCII(name)) return std::nullopt;
    PyObject* const* items = is_collection ? &PyTuple_GET_ITEM(prefix, 0) : &prefix;
    Py_ssize_t n = is_collection ? PyTuple_GET_SIZE(prefix) : 1;
    for (Py_ssize_t i = 0; i < n; i++) {
        if (!PyUnicode_CheckExact(items[i])) return std::nullopt;
    }
    bool whole = py::truthy(eq);
    for (Py_ssize_t i = 0; i < n; i++) {
        if (ascii_match(name, items[i], whole)) return true;
    }
    return false;
}

PyObject* check_dbname_prefix_impl(pyrt::Function*, PyObject* const* args) {
    PyObject *db_name_arg = args[0], *prefix_arg = args[1], *eq = args[2], *case_sensitive_db = args[3];

    // Only an exact list or tuple is a collection; anything else is one prefix.
    bool is_collection = PyList_CheckExact(prefix_arg) || PyTuple_CheckExact(prefix_arg);
    Ref prefix = is_collection ? lowered_tuple(prefix_arg) : py::lower(prefix_arg);

    bool keep_case = py::truthy(case_sensitive_db);
    if (!keep_case) {
        if (auto matched = lowered_name_matches(db_name_arg, prefix.get(), is_collection, eq)) {
            return Ref::boolean(*matched).release();
        }
    }
    Ref db_name = keep_case ? Ref::borrow(db_name_arg) : py::lower(db_name_arg);

    if (py::truthy(eq)) {
        if (is_collection) return Ref::boolean(py::contains(prefix, db_name)).release();
        return py::richcompare(db_name, prefix, Py_EQ).release();
    }
    return py::startswith(db_name, prefix).release();
}

const pyrt::Param params[] = {
    {.name = "db_name"},
    {.name = "prefix"},
    {.name = "eq", .dflt = pyrt::Default::False},
    {.name = "case_sensitive_db", .dflt = pyrt::Default::False},
};

}  // namespace

const pyrt::FuncSpec check_dbname_prefix = {
    .name = "check_dbname_prefix",
    .qualname = "check_dbname_prefix",
    .doc = "Return whether db_name starts with prefix (or, with eq, equals it), ignoring case.\n\n"
           "prefix is one string or a list or tuple of strings.  The prefix is always\n"
           "lower-cased; db_name keeps its case only when case_sensitive_db is true.",
    .params = params,
    .return_annotation = nullptr,
    .impl = check_dbname_prefix_impl,
};

}  // namespace vantrel

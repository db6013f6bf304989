// check_dbname_prefix: whether a database name begins with, or equals, a
// prefix or one of several, ignoring letter case.
#include "vantrel/vantrel.hpp"

namespace vantrel {
namespace {

using pyrt::Ref;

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

// The result for an exact ASCII str name: 1 or 0, -1 with the error set, or
// -2 when the prefixes are not all exact strings (the general path decides).
int match_ignoring_case(PyObject* name, PyObject* prefix, bool is_collection, PyObject* eq) {
    if (is_collection) {
        Py_ssize_t n = PyTuple_GET_SIZE(prefix);
        for (Py_ssize_t i = 0; i < n; i++) {
            if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(prefix, i))) return -2;
        }
    } else if (!PyUnicode_CheckExact(prefix)) {
        return -2;
    }
    int whole = pyrt::truthy(eq);
    if (whole < 0) return -1;
    if (!is_collection) return ascii_match(name, prefix, whole);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(prefix); i++) {
        if (ascii_match(name, PyTuple_GET_ITEM(prefix, i), whole)) return 1;
    }
    return 0;
}

PyObject* check_dbname_prefix_impl(pyrt::Function*, PyObject* const* args) {
    PyObject* db_name_arg = args[0];
    PyObject* prefix_arg = args[1];
    PyObject* eq = args[2];
    PyObject* case_sensitive_db = args[3];

    // Only an exact list or tuple is a collection; anything else is one prefix.
    Ref prefix;
    bool is_collection = PyList_CheckExact(prefix_arg) || PyTuple_CheckExact(prefix_arg);
    if (PyTuple_CheckExact(prefix_arg)) {
        // A tuple cannot change while the elements' lower() runs.
        Py_ssize_t n = PyTuple_GET_SIZE(prefix_arg);
        prefix = Ref::steal(PyTuple_New(n));
        if (!prefix) return nullptr;
        for (Py_ssize_t i = 0; i < n; i++) {
            Ref low = pyrt::lower(PyTuple_GET_ITEM(prefix_arg, i));
            if (!low) return nullptr;
            PyTuple_SET_ITEM(prefix.get(), i, low.release());
        }
    } else if (is_collection) {
        // Iterates like a generator over the live list, which a custom
        // lower() could change.
        Ref lowered = Ref::steal(PyList_New(0));
        if (!lowered) return nullptr;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(prefix_arg); i++) {
            Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(prefix_arg, i));
            Ref low = pyrt::lower(item.get());
            if (!low || PyList_Append(lowered.get(), low.get()) < 0) return nullptr;
        }
        prefix = Ref::steal(PyList_AsTuple(lowered.get()));
        if (!prefix) return nullptr;
    } else {
        prefix = pyrt::lower(prefix_arg);
        if (!prefix) return nullptr;
    }

    int keep_case = pyrt::truthy(case_sensitive_db);
    if (keep_case < 0) return nullptr;
    if (!keep_case && PyUnicode_CheckExact(db_name_arg) && PyUnicode_IS_ASCII(db_name_arg)) {
        int r = match_ignoring_case(db_name_arg, prefix.get(), is_collection, eq);
        if (r != -2) return r < 0 ? nullptr : Py_NewRef(r ? Py_True : Py_False);
    }
    Ref db_name = Ref::borrow(db_name_arg);
    if (!keep_case) {
        db_name = pyrt::lower(db_name_arg);
        if (!db_name) return nullptr;
    }

    int equal = pyrt::truthy(eq);
    if (equal < 0) return nullptr;
    if (equal) {
        if (is_collection) {
            int r = PySequence_Contains(prefix.get(), db_name.get());
            if (r < 0) return nullptr;
            return Py_NewRef(r ? Py_True : Py_False);
        }
        return PyObject_RichCompare(db_name.get(), prefix.get(), Py_EQ);
    }
    return pyrt::startswith(db_name.get(), prefix.get()).release();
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

// check_dbname_prefix: whether a database name begins with, or equals, a
// prefix or one of several, ignoring letter case.
#include "vantrel/vantrel.hpp"

namespace vantrel {
namespace {

using pyrt::Ref;

PyObject* check_dbname_prefix_impl(pyrt::Function*, PyObject* const* args) {
    PyObject* db_name_arg = args[0];
    PyObject* prefix_arg = args[1];
    PyObject* eq = args[2];
    PyObject* case_sensitive_db = args[3];

    // Only an exact list or tuple is a collection; anything else is one prefix.
    Ref prefix;
    bool is_tuple = PyList_CheckExact(prefix_arg) || PyTuple_CheckExact(prefix_arg);
    if (is_tuple) {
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

    Ref db_name = Ref::borrow(db_name_arg);
    int keep_case = pyrt::truthy(case_sensitive_db);
    if (keep_case < 0) return nullptr;
    if (!keep_case) {
        db_name = pyrt::lower(db_name_arg);
        if (!db_name) return nullptr;
    }

    int equal = pyrt::truthy(eq);
    if (equal < 0) return nullptr;
    if (equal) {
        if (is_tuple) {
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

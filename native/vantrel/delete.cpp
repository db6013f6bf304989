// Declarative deletes with their row count.
#include "vantrel/vantrel.hpp"

namespace vantrel {
namespace {

using pyrt::Function;
using pyrt::Name;
using pyrt::Ref;

const Name n_db_session{"db_session"};
const Name n_execute{"execute"};
const Name n_fetchone{"fetchone"};
const Name n_HTTPNotFound{"HTTPNotFound"};
const Name n_HTTPConflict{"HTTPConflict"};
const Name n_IntegrityError{"IntegrityError"};
const Name n_RuntimeError{"RuntimeError"};
const Name n_get_message{"get_message"};
const Name n_explanation{"explanation"};
const Name n_error{"error"};
const Name n_debug{"debug"};

const Name msg_integrity{"Database Integrity Error %s"};
const Name msg_no_row_count{"Delete statement returned no row count"};

// The deleted-row count: DuckDB answers a delete with one row holding it.
Ref deleted_row_count(Function* self, PyObject* row) {
    // The one place where a result without a row is reported.  DuckDB gives
    // one only when the statement is not a plain delete (a delete ... returning
    // that matched nothing), so there is no count to rely on: a server-side
    // fault, reported as such rather than as a TypeError from subscripting None.
    if (row == Py_None) {
        Ref runtime_error = pyrt::global_ref(self, n_RuntimeError);
        if (runtime_error) pyrt::raise(runtime_error.get(), {msg_no_row_count});
        return {};
    }
    Ref zero = Ref::steal(PyLong_FromLong(0));
    return zero ? Ref::steal(PyObject_GetItem(row, zero.get())) : Ref{};
}

// The guarded block; false with the error set.
bool run_delete(Function* self, PyObject* proxy, PyObject* delete_stmt) {
    Ref session = pyrt::getattr(proxy, n_db_session);
    if (!session) return false;
    Ref result = pyrt::call_method(session.get(), n_execute, {delete_stmt});
    if (!result) return false;
    Ref row = pyrt::call_method(result.get(), n_fetchone, {});
    if (!row) return false;
    Ref count = deleted_row_count(self, row.get());
    if (!count) return false;

    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref is_zero = zero ? Ref::steal(PyObject_RichCompare(count.get(), zero.get(), Py_EQ)) : Ref{};
    if (!is_zero) return false;
    int nothing_deleted = pyrt::truthy(is_zero.get());
    if (nothing_deleted < 0) return false;
    if (nothing_deleted) {
        Ref not_found = pyrt::global_ref(self, n_HTTPNotFound);
        if (not_found) pyrt::raise(not_found.get(), {});
        return false;
    }
    return true;
}

PyObject* execute_declarative_delete_query_impl(Function* self, PyObject* const* args) {
    PyObject* proxy = args[0];
    PyObject* delete_stmt = args[1];

    if (run_delete(self, proxy, delete_stmt)) Py_RETURN_NONE;

    Ref err = Ref::steal(PyErr_GetRaisedException());
    pyrt::Handling handling(err.get());
    Ref integrity_error = pyrt::global_ref(self, n_IntegrityError);
    if (!integrity_error) return nullptr;
    if (!PyErr_GivenExceptionMatches(err.get(), integrity_error.get())) {
        PyErr_SetRaisedException(err.release());
        return nullptr;
    }
    Ref get_message = pyrt::global_ref(self, n_get_message);
    if (!get_message) return nullptr;
    Ref text = pyrt::call(get_message.get(), {err.get()});
    if (!text) return nullptr;
    // The % operator itself, as the message is built with it.
    Ref message = Ref::steal(PyNumber_Remainder(msg_integrity, text.get()));
    if (!message) return nullptr;
    if (!pyrt::log(self, n_error, message.get())) return nullptr;
    if (!pyrt::log(self, n_debug, err.get())) return nullptr;
    Ref conflict = pyrt::global_ref(self, n_HTTPConflict);
    if (!conflict) return nullptr;
    return pyrt::raise(conflict.get(), {message.get()}, pyrt::kwnames({&n_explanation}));
}

const pyrt::Param params[] = {{.name = "self"}, {.name = "delete_stmt"}};

}  // namespace

const pyrt::FuncSpec execute_declarative_delete_query = {
    .name = "execute_declarative_delete_query",
    .qualname = "DuckDBVantrel.execute_declarative_delete_query",
    .doc = "Run the SQLAlchemy delete statement, deleting the selected records.",
    .params = params,
    .return_annotation = nullptr,
    .impl = execute_declarative_delete_query_impl,
};

}  // namespace vantrel

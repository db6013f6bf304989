// Declarative deletes with their row count.
#include "vantrel/vantrel.hpp"

namespace vantrel {
namespace {

using pyrt::Function;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

const pyrt::Name msg_integrity{"Database Integrity Error %s"};
const pyrt::Name msg_no_row_count{"Delete statement returned no row count"};

// The deleted-row count: DuckDB answers a delete with one row holding it.
// The one place where a result without a row is reported.  DuckDB gives one
// only when the statement is not a plain delete (a delete ... returning that
// matched nothing), so there is no count to rely on: a server-side fault,
// reported as such rather than as a TypeError from subscripting None.
Ref deleted_row_count(Function* self, PyObject* row) {
    if (row == Py_None) py::raise(py::global(self, id::RuntimeError), {msg_no_row_count});
    return py::getitem(row, 0);
}

PyObject* execute_declarative_delete_query_impl(Function* self, PyObject* const* args) {
    PyObject *proxy = args[0], *delete_stmt = args[1];
    Ref zero = py::steal(PyLong_FromLong(0));

    pyrt::try_except(
        [&] {
            Ref session = py::getattr(proxy, id::db_session);
            Ref row = py::call_method(py::call_method(session, id::execute, {delete_stmt}), id::fetchone);
            Ref deleted_count = deleted_row_count(self, row.get());
            if (py::compare(deleted_count, zero, Py_EQ)) py::raise(py::global(self, id::HTTPNotFound));
        },
        [&] { return py::global(self, id::IntegrityError); },
        [&](PyObject* err) {
            // The % operator itself, as the message is built with it.
            Ref message = py::remainder(msg_integrity, py::call(py::global(self, id::get_message), {err}));
            py::log(self, id::error, message);
            py::log(self, id::debug, err);
            py::raise(py::global(self, id::HTTPConflict), {message}, py::kwnames({&id::explanation}));
        });
    Py_RETURN_NONE;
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

// The row-count patch: INSERT, UPDATE and DELETE give the number of rows
// DuckDB reports, and a statement without RETURNING gives no rows.
//
// DuckDB's DB-API cursor has no row count (rowcount is always -1); it answers
// INSERT, UPDATE and DELETE with one result row holding the count, so to
// SQLAlchemy a plain INSERT looks like a statement that returns rows.  The
// dialect's execution context reads that row after the statement ran.
#include "patches/patches.hpp"

namespace patches {
namespace {

using pyrt::Function;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

constexpr const char* context_freevars[] = {"PGExecutionContext_psycopg2", "_NO_CURSOR_DML"};

PyObject* post_exec_impl(Function* f, PyObject* const* args) {
    PyObject* self = args[0];
    py::call_method(py::cell(f, {context_freevars, "PGExecutionContext_psycopg2"}), id::post_exec, {self});
    bool dml = py::truthy(py::getattr(self, id::isinsert)) || py::truthy(py::getattr(self, id::isupdate)) ||
               py::truthy(py::getattr(self, id::isdelete));
    if (dml && !py::truthy(py::getattr(py::getattr(self, id::compiled), id::effective_returning))) {
        // After executemany DuckDB holds the count of the last set of
        // parameters only, which is not the statement's count.
        if (!py::truthy(py::getattr(self, id::executemany))) {
            Ref row = py::call_method(py::getattr(self, id::cursor), id::fetchone);
            py::setattr(self, id::_rowcount, py::getitem(row, 0));
        }
        py::setattr(self, id::cursor_fetch_strategy, py::cell(f, {context_freevars, "_NO_CURSOR_DML"}));
    }
    Py_RETURN_NONE;
}

const pyrt::Param post_exec_params[] = {{.name = "self"}};

const pyrt::FuncSpec post_exec = {
    .name = "post_exec",
    .qualname = "patch_row_counts.<locals>.DuckDBExecutionContext.post_exec",
    .doc = nullptr,
    .params = post_exec_params,
    .return_annotation = nullptr,
    .impl = post_exec_impl,
    .freevars = context_freevars,
};

PyObject* patch_row_counts_impl(Function* self, PyObject* const*) {
    PyObject* globals = self->globals;
    // Every import comes first: a missing one changes nothing.
    auto [base] = py::import_from(globals, "sqlalchemy.dialects.postgresql.psycopg2", {"PGExecutionContext_psycopg2"});
    auto [no_cursor_dml] = py::import_from(globals, "sqlalchemy.engine.cursor", {"_NO_CURSOR_DML"});
    auto [Dialect] = py::import_from(globals, "duckdb_engine", {"Dialect"});

    Ref closure =
        py::closure(context_freevars, {{"PGExecutionContext_psycopg2", base}, {"_NO_CURSOR_DML", no_cursor_dml}});
    Ref method = py::make_function(self, post_exec, closure.get());
    Ref context = py::make_class(
        globals, "DuckDBExecutionContext", "patch_row_counts.<locals>.DuckDBExecutionContext", py::tuple({base}).get(),
        "The execution context of the DuckDB dialect: DuckDB answers INSERT, UPDATE and DELETE with one row holding "
        "the count.",
        [&](PyObject* ns) { py::ns_set(ns, "post_exec", method.dup()); });
    py::setattr(Dialect, id::execution_ctx_cls, context);
    py::setattr(Dialect, id::supports_sane_rowcount, Py_True);
    Py_RETURN_NONE;
}

}  // namespace

const pyrt::FuncSpec patch_row_counts = {
    .name = "patch_row_counts",
    .qualname = "patch_row_counts",
    .doc = "Row counts of INSERT, UPDATE and DELETE as DuckDB reports them, and no rows from a statement without "
           "RETURNING.",
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_row_counts_impl,
};

}  // namespace patches

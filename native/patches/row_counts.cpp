// The row-count patch: INSERT, UPDATE and DELETE give the number of rows
// DuckDB reports, and a statement without RETURNING gives no rows.
//
// DuckDB's DB-API cursor has no row count (rowcount is always -1); it answers
// INSERT, UPDATE and DELETE with one result row holding the count, so to
// SQLAlchemy a plain INSERT looks like a statement that returns rows.  The
// dialect's execution context reads that row after the statement ran.
#include "patches/patches.hpp"

#include <string_view>

namespace patches {
namespace {

using pyrt::Function;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

// A statement of text is answered with its count when DuckDB's parser makes
// one INSERT, UPDATE or DELETE of it, without RETURNING: the one column of
// the result is then DuckDB's "Count".
bool counted_text(Function* f, PyObject* description, PyObject* statement) {
    if (description == Py_None || py::len(description) != 1 ||
        py::compare(py::getitem(py::getitem(description, 0), 0), id::Count, Py_NE)) {
        return false;
    }
    Ref duckdb = py::import_module(f->globals, "duckdb");
    Ref statements = py::list_of(py::call(py::getattr(duckdb, id::extract_statements), {statement}));
    if (PyList_GET_SIZE(statements.get()) != 1) return false;
    Ref kind = py::getattr(PyList_GET_ITEM(statements.get(), 0), id::type);
    Ref types = py::getattr(duckdb, id::StatementType);
    if (py::compare(kind, py::getattr(types, id::INSERT), Py_NE) &&
        py::compare(kind, py::getattr(types, id::UPDATE), Py_NE) &&
        py::compare(kind, py::getattr(types, id::DELETE), Py_NE)) {
        return false;
    }
    // The tokenizer gives byte offsets.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(statement, &size);
    py::check(data != nullptr);
    std::string_view text(data, static_cast<size_t>(size));
    Ref keyword = py::getattr(py::getattr(duckdb, id::token_type), id::keyword);
    constexpr std::string_view returning = "returning";
    for (Ref token : py::iterate(py::call(py::getattr(duckdb, id::tokenize), {statement}))) {
        auto [start, token_type] = py::unpack<2>(token);
        if (py::compare(token_type, keyword, Py_NE)) continue;
        Py_ssize_t at = PyLong_AsSsize_t(start.get());
        py::check(!(at == -1 && PyErr_Occurred()));
        if (at < 0 || static_cast<size_t>(at) > text.size()) continue;
        std::string_view word = text.substr(static_cast<size_t>(at), returning.size());
        bool same = word.size() == returning.size();
        for (size_t i = 0; same && i < word.size(); i++) {
            char c = word[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == returning[i];
        }
        if (!same) continue;
        size_t next = static_cast<size_t>(at) + returning.size();
        char after = next < text.size() ? text[next] : ' ';
        bool word_goes_on = (after >= 'a' && after <= 'z') || (after >= 'A' && after <= 'Z') ||
                            (after >= '0' && after <= '9') || after == '_';
        if (!word_goes_on) return false;
    }
    return true;
}

constexpr const char* context_freevars[] = {"PGExecutionContext_psycopg2", "_NO_CURSOR_DML"};

PyObject* post_exec_impl(Function* f, PyObject* const* args) {
    PyObject* self = args[0];
    py::call_method(py::cell(f, {context_freevars, "PGExecutionContext_psycopg2"}), id::post_exec, {self});
    bool counted;
    if (py::truthy(py::getattr(self, id::isinsert)) || py::truthy(py::getattr(self, id::isupdate)) ||
        py::truthy(py::getattr(self, id::isdelete))) {
        counted = !py::truthy(py::getattr(py::getattr(self, id::compiled), id::effective_returning));
    } else {
        counted = py::truthy(py::getattr(self, id::is_text)) &&
                  counted_text(f, py::getattr(py::getattr(self, id::cursor), id::description).get(),
                               py::getattr(self, id::statement).get());
    }
    if (counted) {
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

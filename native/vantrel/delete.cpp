// Declarative deletes with their row count.
#include "vantrel/vantrel.hpp"

#include <utility>

namespace vantrel {
namespace {

using pyrt::Function;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

const pyrt::Name msg_integrity{"Database Integrity Error %s"};
const pyrt::Name msg_no_row_count{"Delete statement returned no row count"};

// The deleted-row count.  DuckDB answers a delete with one row holding it;
// a dialect that reads that row itself (the patched one) gives it as the
// result's rowcount and the result returns no rows.  A result with neither
// (a delete ... returning that matched nothing, a count of -1) has no count
// to rely on: a server-side fault, reported as such rather than as a
// TypeError from subscripting None.
Ref deleted_row_count(Function* self, PyObject* result) {
    if (!py::truthy(py::getattr(result, id::returns_rows))) {
        Ref count = py::getattr(result, id::rowcount);
        if (py::compare(count, py::steal(PyLong_FromLong(0)), Py_LT)) {
            py::raise(py::global(self, id::RuntimeError), {msg_no_row_count});
        }
        return count;
    }
    Ref row = py::call_method(result, id::fetchone);
    if (row.get() == Py_None) py::raise(py::global(self, id::RuntimeError), {msg_no_row_count});
    return py::getitem(row, 0);
}

// DuckDB compares a column with a bound value by casting the value to a
// common type, which can round it: text to a DECIMAL(10,2) or a TIMESTAMP_S,
// a decimal or a large integer to a DOUBLE.  Each condition "column = value"
// that the statement's rows must meet (its top-level conjunction) is read
// back in one query, as DuckDB casts it for the comparison and as the value's
// own text; when the two differ, no row holds exactly that value.
bool texts_name_one_value(Function* self, PyObject* compared, PyObject* given, PyObject* value) {
    Ref decimal = py::import_module(self->globals, "decimal");
    Ref number = py::getattr(decimal, id::Decimal);
    // Decimal(a) == b, where b is a number or the text of one; False for a
    // text that is no number.
    auto same_number = [&](PyObject* a, PyObject* b, bool b_is_text) {
        return pyrt::try_except(
            [&] {
                Ref other = b_is_text ? py::call(number, {b}) : Ref::borrow(b);
                return py::compare(py::call(number, {a}), other, Py_EQ);
            },
            [&] { return py::getattr(decimal, id::InvalidOperation); }, [&](PyObject*) { return false; });
    };
    if ((PyLong_Check(value) && !PyBool_Check(value)) || py::isinstance(value, number)) {
        // The driver may hand a number on as a double (a decimal of more
        // than 38 digits): the number itself is compared with DuckDB's.
        return compared != Py_None && same_number(compared, value, false);
    }
    if (py::compare(compared, given, Py_EQ)) return true;
    if (compared == Py_None || given == Py_None) return false;
    if (py::compare(py::call_method(compared, id::lower, {}), py::call_method(given, id::lower, {}), Py_EQ)) {
        return true;
    }
    return same_number(compared, given, true);
}

bool compared_values_are_exact(Function* self, PyObject* session, PyObject* delete_stmt) {
    Ref sqlalchemy = py::import_module(self->globals, "sqlalchemy");
    Ref sql = py::getattr(sqlalchemy, id::sql);
    Ref elements = py::getattr(sql, id::elements);
    Ref operators = py::getattr(sql, id::operators);
    Ref clause_list = py::getattr(elements, id::BooleanClauseList);
    Ref binary = py::getattr(elements, id::BinaryExpression);
    Ref bind_parameter = py::getattr(elements, id::BindParameter);
    Ref column_class = py::getattr(sqlalchemy, id::Column);
    Ref and_ = py::getattr(operators, id::and_);
    Ref eq = py::getattr(operators, id::eq);
    Ref probes = py::list();
    Ref values = py::list();
    Ref pending = py::list();
    Ref where = py::lookup_attr(delete_stmt, id::whereclause);
    py::append(pending, where ? where.get() : Py_None);
    while (py::len(pending) > 0) {
        Ref clause = py::call_method(pending, id::pop, {});
        if (py::isinstance(clause, clause_list)) {
            if (py::getattr(clause, id::kw_operator).get() == and_.get()) {
                py::call_method(pending, id::extend, {py::getattr(clause, id::clauses)});
            }
            continue;
        }
        if (!py::isinstance(clause, binary) || py::getattr(clause, id::kw_operator).get() != eq.get()) continue;
        Ref left = py::getattr(clause, id::left), right = py::getattr(clause, id::right);
        for (auto [column, value] : {std::pair{left.get(), right.get()}, std::pair{right.get(), left.get()}}) {
            if (py::isinstance(column, column_class) && py::isinstance(value, bind_parameter) &&
                !py::truthy(py::getattr(value, id::expanding))) {
                Ref subquery = py::call_method(
                    py::call_method(py::call(py::getattr(sqlalchemy, id::select), {column}), id::limit,
                                    {py::integer(0)}),
                    id::scalar_subquery, {});
                Ref typed = py::call(py::getattr(py::getattr(sqlalchemy, id::func), id::coalesce), {subquery, value});
                Ref cast = py::getattr(sqlalchemy, id::cast);
                Ref string = py::getattr(sqlalchemy, id::String);
                py::append(probes, py::call(cast, {typed, py::call(string)}));
                py::append(probes, py::call(cast, {value, py::call(string)}));
                py::append(values, py::getattr(value, id::effective_value));
                break;
            }
        }
    }
    if (py::len(probes) == 0) return true;
    Ref select = py::call_star(py::getattr(sqlalchemy, id::select), py::steal(PyList_AsTuple(probes.get())));
    Ref texts = py::call_method(py::call_method(session, id::execute, {select}), id::one, {});
    Py_ssize_t count = py::len(values);
    for (Py_ssize_t index = 0; index < count; ++index) {
        if (!texts_name_one_value(self, py::getitem(texts, 2 * index).get(), py::getitem(texts, 2 * index + 1).get(),
                                  py::getitem(values, index).get())) {
            return false;
        }
    }
    return true;
}

PyObject* execute_declarative_delete_query_impl(Function* self, PyObject* const* args) {
    PyObject *proxy = args[0], *delete_stmt = args[1];
    Ref zero = py::steal(PyLong_FromLong(0));

    pyrt::try_except(
        [&] {
            Ref session = py::getattr(proxy, id::db_session);
            // No row holds exactly a value the delete compares with.
            if (!compared_values_are_exact(self, session.get(), delete_stmt)) {
                py::raise(py::global(self, id::HTTPNotFound));
            }
            Ref deleted_count = deleted_row_count(self, py::call_method(session, id::execute, {delete_stmt}).get());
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

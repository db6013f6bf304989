// The value patches: exact DECIMALs, integers wider than duckdb's Python
// binding takes whole, and string literals with DuckDB's backslashes.
#include "patches/patches.hpp"

namespace patches {
namespace {

using pyrt::Function;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

// ------------------------------------------------ supports_native_decimal --

constexpr const char* decimal_freevars[] = {"Decimal"};
// py::closure puts each cell at the index its name has in such an array and raises SystemError for
// a name that is missing, unknown or given twice. The array passed to py::closure and the spec's
// .freevars therefore have to stay the same list.
constexpr const char* result_freevars[] = {"Decimal", "processors"};
constexpr const char* result_process_freevars[] = {"Decimal", "to_decimal"};

// duckdb binds a Decimal with a positive exponent (4E+8) as if the exponent
// were negative (4.00000000); written out it is exact.
PyObject* exact_bind_impl(Function* f, PyObject* const* args) {
    PyObject* value = args[0];
    // Decimal comes from the closure, not from the globals, so the class used here is the one
    // imported when the patch ran.
    Ref Decimal = py::cell(f, {decimal_freevars, "Decimal"});
    // The order of the tests matters. is_finite() exists only on a Decimal, and for NaN or
    // Infinity the exponent in as_tuple() is a string, which would raise TypeError when compared
    // with 0.
    if (py::isinstance(value, Decimal) && py::truthy(py::call_method(value, id::is_finite)) &&
        py::compare(py::getattr(py::call_method(value, id::as_tuple), id::exponent), py::integer(0), Py_GT)) {
        // Decimal("4E+8") has the digit 4 and exponent 8. Written out it is 400000000, and the
        // Decimal made from that text has the same value with exponent 0.
        return py::call_one(Decimal, py::call(py::global(f, id::format), {value, id::f})).release();
    }
    // Everything else goes on untouched: None, ints, floats, NaN, and a Decimal such as 1.50,
    // whose exponent is -2.
    return Py_NewRef(value);
}

// A DECIMAL comes as a Decimal; a DOUBLE, such as DECIMAL / DECIMAL gives, as a float.
PyObject* decimal_result_impl(Function* f, PyObject* const* args) {
    PyObject* value = args[0];
    // None is tested first so that a NULL stays None and never reaches to_decimal. A Decimal is
    // returned as the same object, with its digits and scale as they came.
    if (value == Py_None || py::isinstance(value, py::cell(f, {result_process_freevars, "Decimal"}))) {
        return Py_NewRef(value);
    }
    // What is left, such as a float, goes through the converter that numeric_result_processor_impl
    // stored in the closure.
    return py::call_one(py::cell(f, {result_process_freevars, "to_decimal"}), value).release();
}

// Shared by the specs of the four inner process functions; each takes one argument, which its
// implementation reads as args[0].
const pyrt::Param value_params[] = {{.name = "value"}};

// This spec is instantiated by numeric_bind_processor_impl, once for each call, with a closure
// laid out by decimal_freevars.
const pyrt::FuncSpec exact_bind = {
    .name = "process",
    .qualname = "patch_supports_native_decimal.<locals>.DuckDBNumeric.bind_processor.<locals>.process",
    .doc = nullptr,
    .params = value_params,
    .return_annotation = nullptr,
    .impl = exact_bind_impl,
    .freevars = decimal_freevars,
};

// Unlike exact_bind, this function needs two cells, because the converter depends on the column
// type's scale and so differs from one processor to the next.
const pyrt::FuncSpec decimal_result = {
    .name = "process",
    .qualname = "patch_supports_native_decimal.<locals>.DuckDBNumeric.result_processor.<locals>.process",
    .doc = nullptr,
    .params = value_params,
    .return_annotation = nullptr,
    .impl = decimal_result_impl,
    .freevars = result_process_freevars,
};

// Neither self nor dialect is read: the same binding rule holds for every precision and scale.
// Decimal is passed on from this function's own cell into a new one for the inner function.
PyObject* numeric_bind_processor_impl(Function* f, PyObject* const*) {
    Ref closure = py::closure(decimal_freevars, {{"Decimal", py::cell(f, {decimal_freevars, "Decimal"})}});
    return py::make_function(f, exact_bind, closure.get()).release();
}

PyObject* numeric_result_processor_impl(Function* f, PyObject* const* args) {
    PyObject* self = args[0];
    // A type with asdecimal false wants floats, so SQLAlchemy's to_float is handed back as the
    // processor itself, and decimal_result is not involved.
    if (!py::truthy(py::getattr(self, id::asdecimal))) {
        return py::getattr(py::cell(f, {result_freevars, "processors"}), id::to_float).release();
    }
    Ref factory = py::getattr(py::cell(f, {result_freevars, "processors"}), id::to_decimal_processor_factory);
    Ref Decimal = py::cell(f, {result_freevars, "Decimal"});
    // The converter is built once here and then reused for each value. It rounds to the type's
    // effective scale: with a scale of 10, the float 1/3 becomes Decimal("0.3333333333"). Values
    // that are already Decimal skip it, so this scale does not cut them.
    Ref to_decimal = py::call(factory, {Decimal, py::getattr(self, id::_effective_decimal_return_scale)});
    Ref closure = py::closure(result_process_freevars, {{"Decimal", Decimal}, {"to_decimal", to_decimal}});
    return py::make_function(f, decimal_result, closure.get()).release();
}

const pyrt::Param numeric_bind_params[] = {{.name = "self"}, {.name = "dialect"}};
// SQLAlchemy passes dialect and coltype to every result_processor, so they must be accepted
// although the implementation reads only self.
const pyrt::Param numeric_result_params[] = {{.name = "self"}, {.name = "dialect"}, {.name = "coltype"}};

const pyrt::FuncSpec numeric_bind_processor = {
    .name = "bind_processor",
    .qualname = "patch_supports_native_decimal.<locals>.DuckDBNumeric.bind_processor",
    .doc = nullptr,
    .params = numeric_bind_params,
    .return_annotation = nullptr,
    .impl = numeric_bind_processor_impl,
    .freevars = decimal_freevars,
};

const pyrt::FuncSpec numeric_result_processor = {
    .name = "result_processor",
    .qualname = "patch_supports_native_decimal.<locals>.DuckDBNumeric.result_processor",
    .doc = nullptr,
    .params = numeric_result_params,
    .return_annotation = nullptr,
    .impl = numeric_result_processor_impl,
    .freevars = result_freevars,
};

PyObject* patch_supports_native_decimal_impl(Function* f, PyObject* const*) {
    PyObject* globals = f->globals;
    auto [Decimal] = py::import_from(globals, "decimal", {"Decimal"});
    auto [sqltypes] = py::import_from(globals, "sqlalchemy", {"types"});
    auto [processors] = py::import_from(globals, "sqlalchemy.engine", {"processors"});
    auto [Dialect] = py::import_from(globals, "duckdb_engine", {"Dialect"});

    // class DuckDBNumeric(sqltypes.Numeric) and class DuckDBFloat(sqltypes.Float),
    // the second with the first one's methods.
    Ref numeric = py::getattr(sqltypes, id::Numeric);
    // Both method functions are made once and shared by the two classes. They can be, because they
    // read what differs between types from self.
    Ref bind_processor = py::make_function(f, numeric_bind_processor,
                                           py::closure(decimal_freevars, {{"Decimal", Decimal}}).get());
    Ref result_processor = py::make_function(
        f, numeric_result_processor, py::closure(result_freevars, {{"Decimal", Decimal}, {"processors", processors}}).get());
    // Fills a class namespace, and runs once for each class. dup() hands over a further reference,
    // so the originals are still held when the second class is made.
    auto methods = [&](PyObject* ns) {
        py::ns_set(ns, "bind_processor", bind_processor.dup());
        py::ns_set(ns, "result_processor", result_processor.dup());
    };
    Ref DuckDBNumeric = py::make_class(globals, "DuckDBNumeric", "patch_supports_native_decimal.<locals>.DuckDBNumeric",
                                       py::tuple({numeric}).get(),
                                       "Numeric values as DuckDB takes and gives them: a Decimal goes through whole.",
                                       methods);
    // Float derives from Numeric in SQLAlchemy, and a dialect's colspecs are searched along the
    // type's MRO. Without an entry of its own, a Float column would be adapted to DuckDBNumeric.
    Ref float_type = py::getattr(sqltypes, id::Float);
    Ref DuckDBFloat = py::make_class(globals, "DuckDBFloat", "patch_supports_native_decimal.<locals>.DuckDBFloat",
                                     py::tuple({float_type}).get(),
                                     "Float values as DuckDB takes and gives them: a Decimal goes through whole.",
                                     methods);

    // DuckDB returns and accepts DECIMAL values as Decimal: without this the
    // Numeric processors take every value and parameter through a float.
    py::setattr(Dialect, id::supports_native_decimal, Py_True);
    // The mapping is copied, not changed in place: a class attribute can be inherited, and an
    // update in place would then also reach the other dialects that share the dict.
    Ref colspecs = py::dict();
    py::check(PyDict_Update(colspecs.get(), py::getattr(Dialect, id::colspecs).get()));
    // These two entries go in after the copy, so that they replace whatever the dialect had for
    // Numeric and Float.
    py::setitem(colspecs, numeric, DuckDBNumeric);
    py::setitem(colspecs, float_type, DuckDBFloat);
    py::setattr(Dialect, id::colspecs, colspecs);
    Py_RETURN_NONE;
}

// ------------------------------------------------------ backslash_escapes --

PyObject* patch_backslash_escapes_impl(Function* f, PyObject* const*) {
    // With doubling, the three characters a\b would be written as a\\b and read back by DuckDB as
    // four. The flag is set on the class, so it holds for each instance that does not set its own.
    auto [Dialect] = py::import_from(f->globals, "duckdb_engine", {"Dialect"});
    // DuckDB string literals take a backslash as itself; the PostgreSQL
    // compiler doubles it unless told the server does the same.
    py::setattr(Dialect, id::_backslash_escapes, Py_False);
    Py_RETURN_NONE;
}

// ---------------------------------------------------- wide integer types --

// process(value): None stays None, anything else goes through `convert`
// (the builtin str or int, looked up when it runs).
PyObject* convert(Function* f, PyObject* value, const pyrt::Name& convert) {
    // Without this test a NULL would be bound as the text "None" by str, and int(None) would raise
    // TypeError.
    if (value == Py_None) Py_RETURN_NONE;
    return py::call_one(py::global(f, convert), value).release();
}

PyObject* bind_process_impl(Function* f, PyObject* const* args) { return convert(f, args[0], id::str); }
PyObject* result_process_impl(Function* f, PyObject* const* args) { return convert(f, args[0], id::kw_int); }

// No .freevars here: convert finds str through the function's globals, so the function is made
// without a closure.
const pyrt::FuncSpec bind_process = {
    .name = "process",
    .qualname = "patch_wide_integer_types.<locals>.patched_bind_processor.<locals>.process",
    .doc = nullptr,
    .params = value_params,
    .return_annotation = nullptr,
    .impl = bind_process_impl,
};

const pyrt::FuncSpec result_process = {
    .name = "process",
    .qualname = "patch_wide_integer_types.<locals>.patched_result_processor.<locals>.process",
    .doc = nullptr,
    .params = value_params,
    .return_annotation = nullptr,
    .impl = result_process_impl,
};

// The processor does not depend on the type or the dialect, so the arguments are ignored.
PyObject* patched_bind_processor_impl(Function* f, PyObject* const*) {
    return py::make_function(f, bind_process).release();
}

PyObject* patched_result_processor_impl(Function* f, PyObject* const*) {
    return py::make_function(f, result_process).release();
}

constexpr const char* bind_expression_freevars[] = {"cast"};

// cast(bindvalue, self)
PyObject* patched_bind_expression_impl(Function* f, PyObject* const* args) {
    // The arguments arrive as (self, bindvalue), while SQLAlchemy's cast takes the expression
    // first and the type second, hence the swap. Since self is the column's type, one function
    // serves each class it is set on.
    return py::call(py::cell(f, {bind_expression_freevars, "cast"}), {args[1], args[0]}).release();
}

const pyrt::Param bind_processor_params[] = {{.name = "self"}, {.name = "dialect"}};
const pyrt::Param bind_expression_params[] = {{.name = "self"}, {.name = "bindvalue"}};
const pyrt::Param result_processor_params[] = {{.name = "self"}, {.name = "dialect"}, {.name = "coltype"}};

// The function keeps patched_bind_processor as its __name__, though the classes hold it under the
// attribute bind_processor.
const pyrt::FuncSpec patched_bind_processor = {
    .name = "patched_bind_processor",
    .qualname = "patch_wide_integer_types.<locals>.patched_bind_processor",
    .doc = nullptr,
    .params = bind_processor_params,
    .return_annotation = nullptr,
    .impl = patched_bind_processor_impl,
};

const pyrt::FuncSpec patched_bind_expression = {
    .name = "patched_bind_expression",
    .qualname = "patch_wide_integer_types.<locals>.patched_bind_expression",
    .doc = nullptr,
    .params = bind_expression_params,
    .return_annotation = nullptr,
    .impl = patched_bind_expression_impl,
    .freevars = bind_expression_freevars,
};

const pyrt::FuncSpec patched_result_processor = {
    .name = "patched_result_processor",
    .qualname = "patch_wide_integer_types.<locals>.patched_result_processor",
    .doc = nullptr,
    .params = result_processor_params,
    .return_annotation = nullptr,
    .impl = patched_result_processor_impl,
};

PyObject* patch_wide_integer_types_impl(Function* f, PyObject* const*) {
    auto [cast] = py::import_from(f->globals, "sqlalchemy", {"cast"});
    auto [HugeInteger, UHugeInteger, VarInt] =
        py::import_from(f->globals, "duckdb_engine.datatypes", {"HugeInteger", "UHugeInteger", "VarInt"});

    // duckdb binds a Python int beyond the 64-bit ranges as a DOUBLE; as text
    // cast to the column's type it arrives whole.
    Ref bind_processor = py::make_function(f, patched_bind_processor);
    Ref bind_expression =
        py::make_function(f, patched_bind_expression, py::closure(bind_expression_freevars, {{"cast", cast}}).get());
    // duckdb returns BIGNUM values as their decimal text.
    Ref result_processor = py::make_function(f, patched_result_processor);
    // The two settings belong together. For 2**100, bind_processor sends the text
    // 1267650600228229401496703205376 and bind_expression has the database cast it to the column's
    // type. Text alone would arrive as a string, and a cast alone would be given a value that is
    // already a rounded DOUBLE.
    for (PyObject* cls : {HugeInteger.get(), UHugeInteger.get(), VarInt.get()}) {
        py::setattr(cls, id::bind_processor, bind_processor);
        py::setattr(cls, id::bind_expression, bind_expression);
    }
    // Only VarInt has its results converted; HugeInteger and UHugeInteger keep the result handling
    // they had.
    py::setattr(VarInt, id::result_processor, result_processor);
    Py_RETURN_NONE;
}

}  // namespace

// The three exported specs take no parameters and have no closure. Their imports run when the
// patch is called, so defining the specs does not load SQLAlchemy or duckdb_engine.
const pyrt::FuncSpec patch_supports_native_decimal = {
    .name = "patch_supports_native_decimal",
    .qualname = "patch_supports_native_decimal",
    .doc = nullptr,
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_supports_native_decimal_impl,
};

const pyrt::FuncSpec patch_wide_integer_types = {
    .name = "patch_wide_integer_types",
    .qualname = "patch_wide_integer_types",
    .doc = nullptr,
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_wide_integer_types_impl,
};

const pyrt::FuncSpec patch_backslash_escapes = {
    .name = "patch_backslash_escapes",
    .qualname = "patch_backslash_escapes",
    .doc = nullptr,
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_backslash_escapes_impl,
};

}  // namespace patches

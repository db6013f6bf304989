// The value patches: exact DECIMALs, integers wider than duckdb's Python
// binding takes whole, and string literals with DuckDB's backslashes.
#include "patches/patches.hpp"

namespace patches {
namespace {

using pyrt::Function;
using pyrt::Name;
using pyrt::Ref;

const Name n_str{"str"};
const Name n_int{"int"};
const Name n_supports_native_decimal{"supports_native_decimal"};
const Name n_backslash_escapes{"_backslash_escapes"};
const Name n_bind_processor{"bind_processor"};
const Name n_bind_expression{"bind_expression"};
const Name n_result_processor{"result_processor"};

// ------------------------------------------------ supports_native_decimal --

const Name n_colspecs{"colspecs"};
const Name n_Numeric{"Numeric"};
const Name n_Float{"Float"};
const Name n_is_finite{"is_finite"};
const Name n_as_tuple{"as_tuple"};
const Name n_exponent{"exponent"};
const Name n_format{"format"};
const Name n_f{"f"};
const Name n_asdecimal{"asdecimal"};
const Name n_to_float{"to_float"};
const Name n_to_decimal_processor_factory{"to_decimal_processor_factory"};
const Name n_effective_decimal_return_scale{"_effective_decimal_return_scale"};

// `isinstance(value, Decimal) and value.is_finite() and value.as_tuple().exponent > 0`
int written_with_positive_exponent(PyObject* value, PyObject* decimal) {
    int is_decimal = PyObject_IsInstance(value, decimal);
    if (is_decimal <= 0) return is_decimal;
    Ref finite = pyrt::call_method(value, n_is_finite, {});
    int is_finite = finite ? pyrt::truthy(finite.get()) : -1;
    if (is_finite <= 0) return is_finite;
    Ref digits = pyrt::call_method(value, n_as_tuple, {});
    Ref exponent = digits ? pyrt::getattr(digits.get(), n_exponent) : Ref{};
    Ref zero = exponent ? Ref::steal(PyLong_FromLong(0)) : Ref{};
    Ref positive = zero ? Ref::steal(PyObject_RichCompare(exponent.get(), zero.get(), Py_GT)) : Ref{};
    return positive ? pyrt::truthy(positive.get()) : -1;
}

// duckdb binds a Decimal with a positive exponent (4E+8) as if the exponent
// were negative (4.00000000); written out it is exact.
PyObject* exact_bind_impl(Function* self, PyObject* const* args) {
    PyObject* value = args[0];
    Ref decimal = Ref::borrow(pyrt::cell_contents(self, 0));
    if (!decimal) return nullptr;
    int rewrite = written_with_positive_exponent(value, decimal.get());
    if (rewrite < 0) return nullptr;
    if (!rewrite) return Py_NewRef(value);
    Ref format = pyrt::global_ref(self, n_format);
    Ref text = format ? pyrt::call(format.get(), {value, n_f}) : Ref{};
    return text ? pyrt::call(decimal.get(), {text.get()}).release() : nullptr;
}

// A DECIMAL comes as a Decimal; a DOUBLE, such as DECIMAL / DECIMAL gives, as a float.
PyObject* decimal_result_impl(Function* self, PyObject* const* args) {
    PyObject* value = args[0];
    if (value == Py_None) return Py_NewRef(value);
    Ref decimal = Ref::borrow(pyrt::cell_contents(self, 0));
    if (!decimal) return nullptr;
    int is_decimal = PyObject_IsInstance(value, decimal.get());
    if (is_decimal < 0) return nullptr;
    if (is_decimal) return Py_NewRef(value);
    Ref to_decimal = Ref::borrow(pyrt::cell_contents(self, 1));
    return to_decimal ? pyrt::call(to_decimal.get(), {value}).release() : nullptr;
}

const pyrt::Param value_params[] = {{.name = "value"}};
const char* const bind_freevars[] = {"Decimal"};
const char* const result_freevars[] = {"Decimal", "processors"};
const char* const result_process_freevars[] = {"Decimal", "to_decimal"};

const pyrt::FuncSpec exact_bind = {
    .name = "process",
    .qualname = "patch_supports_native_decimal.<locals>.DuckDBNumeric.bind_processor.<locals>.process",
    .doc = nullptr,
    .params = value_params,
    .return_annotation = nullptr,
    .impl = exact_bind_impl,
    .freevars = bind_freevars,
};

const pyrt::FuncSpec decimal_result = {
    .name = "process",
    .qualname = "patch_supports_native_decimal.<locals>.DuckDBNumeric.result_processor.<locals>.process",
    .doc = nullptr,
    .params = value_params,
    .return_annotation = nullptr,
    .impl = decimal_result_impl,
    .freevars = result_process_freevars,
};

Ref new_function(Function* self, const pyrt::FuncSpec& fdef, PyObject* closure = nullptr) {
    return pyrt::make_function(Py_TYPE(reinterpret_cast<PyObject*>(self)), fdef, self->globals, closure);
}

PyObject* numeric_bind_processor_impl(Function* self, PyObject* const*) {
    Ref decimal = Ref::borrow(pyrt::cell_contents(self, 0));
    Ref closure = decimal ? make_closure({&decimal}) : Ref{};
    return closure ? new_function(self, exact_bind, closure.get()).release() : nullptr;
}

PyObject* numeric_result_processor_impl(Function* self, PyObject* const* args) {
    PyObject* type = args[0];
    Ref asdecimal = pyrt::getattr(type, n_asdecimal);
    int wanted = asdecimal ? pyrt::truthy(asdecimal.get()) : -1;
    if (wanted < 0) return nullptr;
    Ref processors = Ref::borrow(pyrt::cell_contents(self, 1));
    if (!processors) return nullptr;
    if (!wanted) return pyrt::getattr(processors.get(), n_to_float).release();
    Ref decimal = Ref::borrow(pyrt::cell_contents(self, 0));
    Ref factory = decimal ? pyrt::getattr(processors.get(), n_to_decimal_processor_factory) : Ref{};
    Ref scale = factory ? pyrt::getattr(type, n_effective_decimal_return_scale) : Ref{};
    Ref to_decimal = scale ? pyrt::call(factory.get(), {decimal.get(), scale.get()}) : Ref{};
    Ref closure = to_decimal ? make_closure({&decimal, &to_decimal}) : Ref{};
    return closure ? new_function(self, decimal_result, closure.get()).release() : nullptr;
}

const pyrt::Param numeric_bind_params[] = {{.name = "self"}, {.name = "dialect"}};
const pyrt::Param numeric_result_params[] = {{.name = "self"}, {.name = "dialect"}, {.name = "coltype"}};

const pyrt::FuncSpec numeric_bind_processor = {
    .name = "bind_processor",
    .qualname = "patch_supports_native_decimal.<locals>.DuckDBNumeric.bind_processor",
    .doc = nullptr,
    .params = numeric_bind_params,
    .return_annotation = nullptr,
    .impl = numeric_bind_processor_impl,
    .freevars = bind_freevars,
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

PyObject* patch_supports_native_decimal_impl(Function* self, PyObject* const*) {
    PyObject* globals = self->globals;
    Ref decimal, sqltypes, processors, dialect;
    if (!pyrt::import_from(globals, "decimal", 0, {"Decimal"}, &decimal)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy", 0, {"types"}, &sqltypes)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy.engine", 0, {"processors"}, &processors)) return nullptr;
    if (!pyrt::import_from(globals, "duckdb_engine", 0, {"Dialect"}, &dialect)) return nullptr;

    // class DuckDBNumeric(sqltypes.Numeric) and class DuckDBFloat(sqltypes.Float),
    // the second with the first one's methods: values as DuckDB takes and gives them.
    Ref numeric = pyrt::getattr(sqltypes.get(), n_Numeric);
    Ref float_type = numeric ? pyrt::getattr(sqltypes.get(), n_Float) : Ref{};
    Ref bind_closure = float_type ? make_closure({&decimal}) : Ref{};
    Ref result_closure = bind_closure ? make_closure({&decimal, &processors}) : Ref{};
    Ref bind = result_closure ? new_function(self, numeric_bind_processor, bind_closure.get()) : Ref{};
    Ref result = bind ? new_function(self, numeric_result_processor, result_closure.get()) : Ref{};
    if (!result) return nullptr;
    auto methods = [&](PyObject* ns) {
        return pyrt::ns_set(ns, "bind_processor", bind.dup()) && pyrt::ns_set(ns, "result_processor", result.dup());
    };
    Ref numeric_bases = Ref::steal(PyTuple_Pack(1, numeric.get()));
    Ref numeric_cls = numeric_bases ? pyrt::make_class(
        globals, "DuckDBNumeric", "patch_supports_native_decimal.<locals>.DuckDBNumeric", numeric_bases.get(),
        "Numeric values as DuckDB takes and gives them: a Decimal goes through whole.", methods) : Ref{};
    Ref float_bases = numeric_cls ? Ref::steal(PyTuple_Pack(1, float_type.get())) : Ref{};
    Ref float_cls = float_bases ? pyrt::make_class(
        globals, "DuckDBFloat", "patch_supports_native_decimal.<locals>.DuckDBFloat", float_bases.get(),
        "Float values as DuckDB takes and gives them: a Decimal goes through whole.", methods) : Ref{};
    if (!float_cls) return nullptr;

    // DuckDB returns and accepts DECIMAL values as Decimal: without this the
    // Numeric processors take every value and parameter through a float.
    if (PyObject_SetAttr(dialect.get(), n_supports_native_decimal, Py_True) < 0) return nullptr;
    Ref old_colspecs = pyrt::getattr(dialect.get(), n_colspecs);
    Ref colspecs = old_colspecs ? Ref::steal(PyDict_New()) : Ref{};
    if (!colspecs || PyDict_Update(colspecs.get(), old_colspecs.get()) < 0 ||
        PyDict_SetItem(colspecs.get(), numeric.get(), numeric_cls.get()) < 0 ||
        PyDict_SetItem(colspecs.get(), float_type.get(), float_cls.get()) < 0 ||
        PyObject_SetAttr(dialect.get(), n_colspecs, colspecs.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// ------------------------------------------------------ backslash_escapes --

PyObject* patch_backslash_escapes_impl(Function* self, PyObject* const*) {
    Ref dialect;
    if (!pyrt::import_from(self->globals, "duckdb_engine", 0, {"Dialect"}, &dialect)) return nullptr;
    // DuckDB string literals take a backslash as itself; the PostgreSQL
    // compiler doubles it unless told the server does the same.
    if (PyObject_SetAttr(dialect.get(), n_backslash_escapes, Py_False) < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------- wide integer types --

// process(value): None stays None, anything else goes through `convert`
// (the builtin str or int, looked up when it runs).
PyObject* convert(Function* self, PyObject* value, const Name& convert) {
    if (value == Py_None) Py_RETURN_NONE;
    Ref f = pyrt::global_ref(self, convert);
    return f ? pyrt::call(f.get(), {value}).release() : nullptr;
}

PyObject* bind_process_impl(Function* self, PyObject* const* args) { return convert(self, args[0], n_str); }
PyObject* result_process_impl(Function* self, PyObject* const* args) { return convert(self, args[0], n_int); }

const pyrt::Param process_params[] = {{.name = "value"}};

const pyrt::FuncSpec bind_process = {
    .name = "process",
    .qualname = "patch_wide_integer_types.<locals>.patched_bind_processor.<locals>.process",
    .doc = nullptr,
    .params = process_params,
    .return_annotation = nullptr,
    .impl = bind_process_impl,
};

const pyrt::FuncSpec result_process = {
    .name = "process",
    .qualname = "patch_wide_integer_types.<locals>.patched_result_processor.<locals>.process",
    .doc = nullptr,
    .params = process_params,
    .return_annotation = nullptr,
    .impl = result_process_impl,
};

PyObject* patched_bind_processor_impl(Function* self, PyObject* const*) {
    return new_function(self, bind_process).release();
}

PyObject* patched_result_processor_impl(Function* self, PyObject* const*) {
    return new_function(self, result_process).release();
}

// cast(bindvalue, self)
PyObject* patched_bind_expression_impl(Function* self, PyObject* const* args) {
    Ref cast = Ref::borrow(pyrt::cell_contents(self, 0));
    return cast ? pyrt::call(cast.get(), {args[1], args[0]}).release() : nullptr;
}

const pyrt::Param bind_processor_params[] = {{.name = "self"}, {.name = "dialect"}};
const pyrt::Param bind_expression_params[] = {{.name = "self"}, {.name = "bindvalue"}};
const pyrt::Param result_processor_params[] = {{.name = "self"}, {.name = "dialect"}, {.name = "coltype"}};
const char* const bind_expression_freevars[] = {"cast"};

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

PyObject* patch_wide_integer_types_impl(Function* self, PyObject* const*) {
    Ref cast, types[3];
    if (!pyrt::import_from(self->globals, "sqlalchemy", 0, {"cast"}, &cast)) return nullptr;
    if (!pyrt::import_from(self->globals, "duckdb_engine.datatypes", 0, {"HugeInteger", "UHugeInteger", "VarInt"},
                           types))
        return nullptr;

    // duckdb binds a Python int beyond the 64-bit ranges as a DOUBLE; as text
    // cast to the column's type it arrives whole.
    Ref bind_processor = new_function(self, patched_bind_processor);
    Ref closure = bind_processor ? make_closure({&cast}) : Ref{};
    Ref bind_expression = closure ? new_function(self, patched_bind_expression, closure.get()) : Ref{};
    // duckdb returns BIGNUM values as their decimal text.
    Ref result_processor = bind_expression ? new_function(self, patched_result_processor) : Ref{};
    if (!result_processor) return nullptr;
    for (const Ref& cls : types) {
        if (PyObject_SetAttr(cls.get(), n_bind_processor, bind_processor.get()) < 0 ||
            PyObject_SetAttr(cls.get(), n_bind_expression, bind_expression.get()) < 0)
            return nullptr;
    }
    if (PyObject_SetAttr(types[2].get(), n_result_processor, result_processor.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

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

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

PyObject* patch_supports_native_decimal_impl(Function* self, PyObject* const*) {
    Ref dialect;
    if (!pyrt::import_from(self->globals, "duckdb_engine", 0, {"Dialect"}, &dialect)) return nullptr;
    // DuckDB returns and accepts DECIMAL values as Decimal: without this the
    // Numeric processors take every value and parameter through a float.
    if (PyObject_SetAttr(dialect.get(), n_supports_native_decimal, Py_True) < 0) return nullptr;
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

Ref new_function(Function* self, const pyrt::FuncSpec& fdef, PyObject* closure = nullptr) {
    return pyrt::make_function(Py_TYPE(reinterpret_cast<PyObject*>(self)), fdef, self->globals, closure);
}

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

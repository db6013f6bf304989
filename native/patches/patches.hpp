// The functions of the dialect-patches module, one source file per patch.
#pragma once

#include "pyrt/runtime.hpp"

#include <span>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace patches {

// Module functions, in module-body order.
extern const pyrt::FuncSpec patch_duckdb;                                       // connect.cpp
extern const pyrt::FuncSpec patch_duckdb_engine_connect_motherduck__saas_mode;  // connect.cpp
extern const pyrt::FuncSpec patch_get_multi_foreign_keys;                       // foreign_keys.cpp
extern const pyrt::FuncSpec patch_columns_query;                                // columns_query.cpp
extern const pyrt::FuncSpec patch_pg_class_filter_scope_schema;                 // keys.cpp
extern const pyrt::FuncSpec patch_foreign_key_query;                            // keys.cpp
extern const pyrt::FuncSpec patch_constraint_queries;                           // keys.cpp
extern const pyrt::FuncSpec patch_postgresql_reflection;                        // keys.cpp
extern const pyrt::FuncSpec patch_get_multi_columns;                            // types.cpp
extern const pyrt::FuncSpec patch_reflect_type;                                 // types.cpp
extern const pyrt::FuncSpec patch_supports_native_decimal;                      // values.cpp
extern const pyrt::FuncSpec patch_wide_integer_types;                           // values.cpp
extern const pyrt::FuncSpec patch_backslash_escapes;                            // values.cpp
extern const pyrt::FuncSpec patch_autoincrement_keys;                           // ddl.cpp
extern const pyrt::FuncSpec patch_type_compiler;                                // ddl.cpp
extern const pyrt::FuncSpec patch_row_counts;                                   // row_counts.cpp
extern const pyrt::FuncSpec patch_sqlalchemy_21_reflection;                     // sqla21.cpp

// Appends to patch_duckdb()'s list the patches the installed SQLAlchemy needs (sqla21.cpp).
void add_version_patches(pyrt::Function* self, PyObject* patch_functions);

// The type texts of DuckDB's catalog, read the same way by both lines' type
// reflections (types.cpp): a str of a piece of text; the piece without its
// surrounding blanks; the pieces between the commas outside parentheses,
// brackets and quotes; a quoted name or label without its quotes, a doubled
// quote inside read as one.
pyrt::Ref text_of(std::string_view s);
std::string_view strip(std::string_view s);
std::vector<std::string_view> split(std::string_view text);
std::string unquote(std::string_view text, char quote);

// The names of the type reflection's scope, alike on both lines.
inline constexpr const char* type_freevars[] = {"ARRAY",  "BIT",       "ENUM",  "Map",    "PGDialect", "Struct",
                                                "TIME",   "TIMESTAMP", "Union", "VarInt", "sqltypes"};

// What one line's patched_reflect_type passes to the type reflection both
// lines share (types.cpp): 2.0 hands it the domains and enums, 2.1 a loader
// of named types.
struct TypeReflection {
    pyrt::Function* f;  // the line's patched_reflect_type; its closure holds type_freevars
    PyObject* self;
    PyObject* enums;               // the enum records by key, or what holds them as enums_attr,
    const pyrt::Name* enums_attr;  // read only when an ENUM is reflected
    std::span<PyObject* const> pass_on;  // a nested type: self._reflect_type(text, *pass_on)
    std::span<PyObject* const> pg_args;  // PGDialect._reflect_type(self, text, *pg_args)
};
pyrt::Ref reflect_type(const TypeReflection& line, PyObject* format_type);
// The statement watchdog (watchdog.cpp): one thread for the process that
// interrupts the DuckDB calls of locked-down connections past their time limit.
namespace watchdog {

struct State;

// One DuckDB call, watched from construction to destruction; both with the
// interpreter lock held. `cursor` and `tag` are borrowed: the caller keeps
// them alive meanwhile.
struct Watch {
    enum : int { running, timed_out, stopped };
    Watch() = default;  // the sentinel of the watched calls
    Watch(PyObject* cursor, PyObject* tag, double seconds);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    // The watchdog interrupted it for running past its deadline.
    bool ran_out() const { return state.load() == timed_out; }

    Watch* prev = nullptr;
    Watch* next = nullptr;
    std::chrono::steady_clock::time_point deadline{};
    PyObject* cursor = nullptr;
    PyObject* tag = nullptr;
    std::atomic<int> state{running};
    State* owner = nullptr;
};

// Has the watchdog interrupt every watched call of `tag` now, and again
// until it ends; with the interpreter lock held.
void interrupt(PyObject* tag);

}  // namespace watchdog

}  // namespace patches

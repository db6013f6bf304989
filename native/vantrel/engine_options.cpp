// Engine options for DuckDB databases and the lock-down of their DuckDB
// configuration.
#include "vantrel/stub.hpp"

namespace vantrel {
namespace {

using pyrt::Check;
using pyrt::Default;
using pyrt::Kind;

const pyrt::Param restrict_params[] = {
    {.name = "cls"}, {.name = "engine_kwargs"}, {.name = "db_id"}, {.name = "ini_settings"}, {.name = "db_name"},
};

const pyrt::Param engine_kwargs_params[] = {
    {.name = "cls"},
    {.name = "db_type", .annotation = "str", .check = Check::Str},
    {.name = "db_id", .annotation = "str", .check = Check::Str},
    {.name = "ini_settings", .annotation = "dict", .check = Check::Dict},
    {.name = "is_streaming", .annotation = "bool", .dflt = Default::False},
    {.name = "db_name", .annotation = "str", .check = Check::Str, .dflt = Default::None},
    {.name = "kwargs", .kind = Kind::VarKeyword},
};

const char* const class_cell[] = {"__class__"};

}  // namespace

const pyrt::FuncSpec set_duckdb_engine_kwargs__restrict_config = {
    .name = "set_duckdb_engine_kwargs__restrict_config",
    .qualname = "DuckDBVantrel.set_duckdb_engine_kwargs__restrict_config",
    .doc = "Lock down the DuckDB connection configuration to prevent local file access.",
    .params = restrict_params,
    .return_annotation = nullptr,
    .impl = not_implemented,
};

const pyrt::FuncSpec get_engine_kwargs = {
    .name = "get_engine_kwargs",
    .qualname = "DuckDBVantrel.get_engine_kwargs",
    .doc = nullptr,
    .params = engine_kwargs_params,
    .return_annotation = "dict",
    .impl = not_implemented,
    .freevars = class_cell,
};

}  // namespace vantrel

// Connection tests on behalf of the host's configuration screens.
#include "vantrel/stub.hpp"

namespace vantrel {
namespace {

using pyrt::Check;
using pyrt::Default;

const pyrt::Param check_connection_params[] = {
    {.name = "cls"}, {.name = "ini_settings"}, {.name = "server_info"}, {.name = "user_info", .dflt = Default::None},
};

const pyrt::Param from_connstr_method_params[] = {
    {.name = "cls"}, {.name = "ini_settings"}, {.name = "connstr"}, {.name = "schema"},
    {.name = "engine_kwargs", .dflt = Default::None},
};

const pyrt::Param temp_configs_params[] = {
    {.name = "cls"}, {.name = "ini_settings"}, {.name = "server_info"},
    {.name = "user_info", .annotation = "Optional[dict]"},
};

const pyrt::Param credentials_params[] = {
    {.name = "dbuser", .annotation = "str", .check = Check::Str},
    {.name = "dbpass", .annotation = "str", .check = Check::Str},
};

const pyrt::Param from_connstr_params[] = {
    {.name = "connstr"}, {.name = "engine_kwargs", .dflt = Default::None},
};

}  // namespace

const pyrt::FuncSpec check_database_connection = {
    .name = "check_database_connection",
    .qualname = "DuckDBVantrel.check_database_connection",
    .doc = "Check whether it is possible to connect to the database.\n\n"
           ":raises DatabaseConnectionError: when no connection can be made\n"
           ":return: None",
    .params = check_connection_params,
    .return_annotation = nullptr,
    .impl = not_implemented,
};

const pyrt::FuncSpec check_database_connection_from_connstr_method = {
    .name = "check_database_connection_from_connstr",
    .qualname = "DuckDBVantrel.check_database_connection_from_connstr",
    .doc = nullptr,
    .params = from_connstr_method_params,
    .return_annotation = nullptr,
    .impl = not_implemented,
};

const pyrt::FuncSpec _make_temp_configs = {
    .name = "_make_temp_configs",
    .qualname = "DuckDBVantrel._make_temp_configs",
    .doc = nullptr,
    .params = temp_configs_params,
    .return_annotation = nullptr,
    .impl = not_implemented,
};

const pyrt::FuncSpec check_credentials_errors = {
    .name = "check_credentials_errors",
    .qualname = "DuckDBVantrel.check_credentials_errors",
    .doc = nullptr,
    .params = credentials_params,
    .return_annotation = nullptr,
    .impl = not_implemented,
};

const pyrt::FuncSpec check_database_connection_from_connstr = {
    .name = "check_database_connection_from_connstr",
    .qualname = "check_database_connection_from_connstr",
    .doc = "Check whether a valid connection to the database can be created.\n\n"
           ":raises DatabaseConnectionError: when no connection can be made",
    .params = from_connstr_params,
    .return_annotation = nullptr,
    .impl = not_implemented,
};

}  // namespace vantrel

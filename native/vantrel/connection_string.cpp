// The SQLAlchemy connection string of a DuckDB, in-memory or MotherDuck
// database definition.
#include "vantrel/stub.hpp"

namespace vantrel {
namespace {

using pyrt::Default;

const pyrt::Param params[] = {
    {.name = "cls"}, {.name = "ini_settings"}, {.name = "db_config"}, {.name = "user_config", .dflt = Default::None},
};

}  // namespace

const pyrt::FuncSpec get_connection_string = {
    .name = "get_connection_string",
    .qualname = "DuckDBVantrel.get_connection_string",
    .doc = "Return the connection string of the database.\n\n"
           "The string is prepared for user_config when one is given, and for the\n"
           "autoload user otherwise; it is passed to SQLAlchemy's create_engine.",
    .params = params,
    .return_annotation = nullptr,
    .impl = not_implemented,
};

}  // namespace vantrel

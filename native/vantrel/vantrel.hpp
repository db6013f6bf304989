// The functions of the DuckDB data-proxy module, one source file per concern.
#pragma once

#include "pyrt/runtime.hpp"

namespace vantrel {

// DuckDBVantrel methods, in class-body order.
extern const pyrt::FuncSpec set_duckdb_engine_kwargs__restrict_config;  // engine_options.cpp
extern const pyrt::FuncSpec get_engine_kwargs;                          // engine_options.cpp
extern const pyrt::FuncSpec check_database_connection;                  // connection_check.cpp
extern const pyrt::FuncSpec check_database_connection_from_connstr_method;  // connection_check.cpp
extern const pyrt::FuncSpec _make_temp_configs;                         // connection_check.cpp
extern const pyrt::FuncSpec get_connection_string;                      // connection_string.cpp
extern const pyrt::FuncSpec _set_dbfile_access_mode;                    // database_file.cpp
extern const pyrt::FuncSpec check_duckdb_valid_exist;                   // database_file.cpp
extern const pyrt::FuncSpec validate_duckdb_file;                       // database_file.cpp
extern const pyrt::FuncSpec check_credentials_errors;                   // connection_check.cpp
extern const pyrt::FuncSpec execute_declarative_delete_query;           // delete.cpp

// Module functions.
extern const pyrt::FuncSpec check_database_connection_from_connstr;     // connection_check.cpp
extern const pyrt::FuncSpec check_dbname_prefix;                        // prefix.cpp

}  // namespace vantrel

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

// Tests of a database name that the method bodies share (connection_string.cpp).
// check_dbname_prefix(db_name, <module global>), both looked up when called.
bool dbname_has_prefix(pyrt::Function* self, pyrt::py::Arg db_name, const pyrt::Name& prefix_global);
// check_dbname_prefix(db_name, cls.inmemory_db_prefix, case_sensitive_db=True)
bool is_inmemory(pyrt::Function* self, pyrt::py::Arg cls, pyrt::py::Arg db_name);

// Where a DuckDB configuration came from: the query of a connection string,
// or the INI settings (through the host's engine options).
enum class SettingsSource { ConnectionString, Ini };

// Refuses with DatabaseConnectionError the first key of the mapping
// `settings` that is not a DuckDB setting the kind of database may carry
// (MotherDuck or not) from that source, or whose value is out of bounds.
// `db_id` names the database in the INI messages.  connection_string.cpp
void check_duckdb_settings(pyrt::Function* self, pyrt::py::Arg settings, bool motherduck, SettingsSource source,
                           PyObject* db_id);
// The same check, giving the DatabaseConnectionError it would raise (an
// empty Ref when every key passes), for a body that returns it raised.
pyrt::Ref duckdb_settings_refusal(pyrt::Function* self, pyrt::py::Arg settings, bool motherduck,
                                  SettingsSource source, PyObject* db_id);

// True when `database` (a connection string's database) names a regular
// file this process may hold locked: one it serves, under any of its names
// (hard links too).  Refuses with OSError a non-regular file and a
// write-ahead log beside it that is not a regular file, neither of which
// DuckDB could open without blocking.  database_file.cpp
bool served_here(PyObject* database);

}  // namespace vantrel

// The patch installer and the connect patch for MotherDuck.
//
// MotherDuck honours "saas_mode" only from the query string of the database
// string given to duckdb.connect, so for a MotherDuck database configured
// with it the replacement moves the token and the SaaS mode there; every
// other connection is opened exactly as duckdb_engine's own connect does.
#include "patches/patches.hpp"

#include <span>
#include <utility>
#include <vector>

namespace patches {
namespace {

using pyrt::Function;
using pyrt::Name;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

// ---------------------------------------------------------- patch_duckdb --

const Name msg_applied{"Applied DuckDB patches: {}"};
const Name names_separator{", "};

PyObject* patch_duckdb_impl(Function* self, PyObject* const*) {
    // Looked up now, so a patch function replaced on the module is the one applied.
    Ref patch_functions = py::list({
        py::global(self, id::patch_duckdb_engine_connect_motherduck_saas_mode),
        py::global(self, id::patch_get_multi_foreign_keys),
        py::global(self, id::patch_columns_query),
        py::global(self, id::patch_pg_class_filter_scope_schema),
        py::global(self, id::patch_foreign_key_query),
        py::global(self, id::patch_constraint_queries),
        py::global(self, id::patch_postgresql_reflection),
        py::global(self, id::patch_get_multi_columns),
        py::global(self, id::patch_reflect_type),
        py::global(self, id::patch_supports_native_decimal),
        py::global(self, id::patch_wide_integer_types),
        py::global(self, id::patch_backslash_escapes),
    });
    add_version_patches(self, patch_functions.get());  // SQLAlchemy 2.1's variants (sqla21.cpp)
    for (Ref patch_function : py::iterate(patch_functions)) py::call(patch_function);
    Ref names = py::list();
    for (Ref f : py::iterate(patch_functions)) py::append(names, py::getattr(f, id::dunder_name));
    Ref message = py::format(msg_applied, {py::steal(PyUnicode_Join(names_separator, names.get()))});
    py::log(self, id::debug, message);
    Py_RETURN_NONE;
}

// ------------------------------------------------------ sealed connections --

// What a connection of a locked-down database may run: statement kinds as
// DuckDB's parser names them, the kinds of object CREATE may make and DROP
// may drop, the table functions that may be called (every other one is
// refused) and the attributes of the DuckDB connection that stay reachable.
const Name allowed_kinds[] = {
    Name{"SELECT"}, Name{"INSERT"}, Name{"UPDATE"}, Name{"DELETE"},     Name{"MERGE_INTO"},
    Name{"CREATE"}, Name{"DROP"},   Name{"ALTER"},  Name{"TRANSACTION"},
};
const Name create_prefix[] = {
    Name{"or"}, Name{"replace"}, Name{"temp"}, Name{"temporary"}, Name{"unique"}, Name{"persistent"},
};
const Name allowed_create[] = {
    Name{"table"}, Name{"view"}, Name{"index"}, Name{"schema"}, Name{"sequence"}, Name{"type"},
};
const Name allowed_table_functions[] = {
    Name{"range"},
    Name{"generate_series"},
    Name{"unnest"},
    Name{"pragma_table_info"},
    Name{"pragma_show"},
    Name{"pragma_version"},
    Name{"pragma_database_size"},
    Name{"pragma_user_agent"},
    Name{"pragma_platform"},
    Name{"duckdb_columns"},
    Name{"duckdb_constraints"},
    Name{"duckdb_databases"},
    Name{"duckdb_dependencies"},
    Name{"duckdb_functions"},
    Name{"duckdb_indexes"},
    Name{"duckdb_keywords"},
    Name{"duckdb_schemas"},
    Name{"duckdb_sequences"},
    Name{"duckdb_tables"},
    Name{"duckdb_types"},
    Name{"duckdb_views"},
};
// The session settings SET, RESET and USE may change: where unqualified
// names are looked up.
const Name allowed_settings[] = {Name{"schema"}, Name{"search_path"}};
const Name attributes[] = {
    Name{"begin"},     Name{"close"},    Name{"commit"},  Name{"rollback"},   Name{"description"},
    Name{"rowcount"},  Name{"fetchone"}, Name{"fetchmany"}, Name{"fetchall"}, Name{"fetchdf"},
    Name{"fetch_df"},  Name{"df"},       Name{"fetchnumpy"}, Name{"fetch_arrow_table"},
};
constexpr Py_ssize_t max_verdicts = 4096;

// `a == b` as `in` and the equality of lists and tuples test their items:
// identity first.
bool equal(PyObject* a, PyObject* b) { return py::check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

// `word in frozenset(names)`, for a word that is a str.
bool in(PyObject* word, std::span<const Name> names) {
    for (const Name& name : names) {
        if (equal(word, name)) return true;
    }
    return false;
}

const Name quote{"\""};
const Name two_quotes{"\"\""};
const Name comment_block{"/*"};
const Name comment_line{"--"};

// The name a tokenizer piece starts with: a quoted identifier, or the text
// before any blank or comment.
Ref token_name(PyObject* piece) {
    if (py::truthy(py::startswith(piece, quote))) {
        Py_ssize_t i = 1;
        while (i < PyUnicode_GET_LENGTH(piece)) {
            if (PyUnicode_READ_CHAR(piece, i) == '"') {
                if (i + 1 >= PyUnicode_GET_LENGTH(piece) || PyUnicode_READ_CHAR(piece, i + 1) != '"') break;
                i += 1;
            }
            i += 1;
        }
        Ref inner = py::steal(PyUnicode_Substring(piece, 1, i));
        return py::steal(PyUnicode_Replace(inner.get(), two_quotes, quote, -1));
    }
    Ref text = Ref::borrow(piece);
    for (const Name* sep : {&comment_block, &comment_line}) {
        Ref parts = py::steal(PyUnicode_Split(text.get(), *sep, -1));
        text = Ref::borrow(PyList_GET_ITEM(parts.get(), 0));
    }
    Ref parts = py::steal(PyUnicode_Split(text.get(), nullptr, -1));
    return Ref::borrow(PyList_GET_SIZE(parts.get()) ? PyList_GET_ITEM(parts.get(), 0) : id::empty_string.get());
}

// One token of a statement: its type and its text, blanks stripped.
struct Word {
    Ref type;
    Ref piece;
};
using Words = std::vector<Word>;

// token_name(word.piece).lower()
Ref name_of(const Word& word) { return py::lower(token_name(word.piece.get())); }

Words token_words(PyObject* duckdb, PyObject* text) {
    Ref tokens = py::list_of(py::call(py::getattr(duckdb, id::tokenize), {text}));
    Py_ssize_t n = PyList_GET_SIZE(tokens.get());
    Words words;
    for (Py_ssize_t i = 0; i < n; i++) {
        auto [start, token_type] = py::unpack<2>(PyList_GET_ITEM(tokens.get(), i));
        Ref end = i + 1 < n ? py::getitem(PyList_GET_ITEM(tokens.get(), i + 1), 0) : py::integer(py::len(text));
        Ref piece = py::getitem(text, py::steal(PySlice_New(start.get(), end.get(), nullptr)));
        words.push_back({std::move(token_type), py::call_method(piece, id::strip)});
    }
    return words;
}

// The members of duckdb.token_type the checks name.
struct TokenTypes {
    Ref identifier, keyword, operator_, string_const;
};

TokenTypes token_types(PyObject* duckdb) {
    Ref token_type = py::getattr(duckdb, id::token_type);
    return {py::getattr(token_type, id::identifier), py::getattr(token_type, id::keyword),
            py::getattr(token_type, id::kw_operator), py::getattr(token_type, id::string_const)};
}

const Name sql_statement_end{";"};
const Name sql_dot{"."};
const Name sql_equals{"="};
const Name msg_use{"Permission Error: USE takes a schema name on this database"};
const Name msg_set{"Permission Error: SET statements are not allowed on this database"};
const Name msg_setting{"Permission Error: {} {} is not allowed on this database"};
const Name msg_setting_value{"Permission Error: SET {} takes one name or string on this database"};

// The one shape allowed: SET [SESSION] name {= | TO} value, RESET [SESSION]
// name, USE name[.name], for a name of allowed_settings and a value that is
// one name or string.
Ref setting_refusal(const TokenTypes& t, std::span<const Word> words) {
    while (!words.empty() && equal(words.back().type.get(), t.operator_.get()) &&
           equal(token_name(words.back().piece.get()).get(), sql_statement_end)) {
        words = words.first(words.size() - 1);
    }
    Ref verb = !words.empty() && equal(words[0].type.get(), t.keyword.get()) ? name_of(words[0])
                                                                              : Ref::borrow(id::empty_string);
    std::span<const Word> rest = words.empty() ? words : words.subspan(1);
    auto is = [](const Word& word, const Ref& type) { return equal(word.type.get(), type.get()); };
    if (equal(verb.get(), id::use)) {
        bool shape = (rest.size() == 1 && is(rest[0], t.identifier)) ||
                     (rest.size() == 3 && is(rest[0], t.identifier) && is(rest[1], t.operator_) &&
                      is(rest[2], t.identifier) && equal(token_name(rest[1].piece.get()).get(), sql_dot));
        return Ref::borrow(shape ? id::empty_string.get() : msg_use.get());
    }
    if (!equal(verb.get(), id::set) && !equal(verb.get(), id::reset)) return Ref::borrow(msg_set);
    if (!rest.empty() && is(rest[0], t.keyword) && equal(name_of(rest[0]).get(), id::session)) rest = rest.subspan(1);
    Ref name = !rest.empty() && (is(rest[0], t.identifier) || is(rest[0], t.keyword)) ? name_of(rest[0])
                                                                                       : Ref::borrow(id::empty_string);
    if (!in(name.get(), allowed_settings)) {
        return py::format(msg_setting, {py::call_method(verb, id::upper), name});
    }
    bool shape;
    if (equal(verb.get(), id::reset)) {
        shape = rest.size() == 1;
    } else {
        shape = rest.size() == 3 &&
                ((is(rest[1], t.operator_) && equal(name_of(rest[1]).get(), sql_equals)) ||
                 (is(rest[1], t.keyword) && equal(name_of(rest[1]).get(), id::to))) &&
                (is(rest[2], t.identifier) || is(rest[2], t.string_const));
    }
    if (!shape) return py::format(msg_setting_value, {name});
    return Ref::borrow(id::empty_string);
}

const Name sql_call{"("};
const Name msg_kind{"Permission Error: {} statements are not allowed on this database"};
const Name msg_create{"Permission Error: {} {} statements are not allowed on this database"};
const Name msg_table_function{"Permission Error: table function {} is not allowed on this database"};

// "" when every statement of `query` may run, else why the first may not.
Ref refusal_of(PyObject* duckdb, PyObject* connection, PyObject* table_functions, PyObject* query) {
    TokenTypes t = token_types(duckdb);
    for (Ref statement : py::iterate(py::call_method(connection, id::extract_statements, {query}))) {
        Ref kind = py::getattr(py::getattr(statement, id::type), id::name);
        if (!in(kind.get(), allowed_kinds) && !equal(kind.get(), id::SET)) return py::format(msg_kind, {kind});
        Words words = token_words(duckdb, py::getattr(statement, id::query).get());
        if (equal(kind.get(), id::SET)) {
            Ref refusal = setting_refusal(t, words);
            if (py::truthy(refusal)) return refusal;
            continue;
        }
        if (equal(kind.get(), id::CREATE) || equal(kind.get(), id::DROP)) {
            Ref made = Ref::borrow(id::empty_string);
            for (size_t i = 1; i < words.size(); i++) {
                made = name_of(words[i]);
                if (!in(made.get(), create_prefix)) break;
            }
            if (!in(made.get(), allowed_create)) {
                // A CREATE without text of its own makes what cannot be seen.
                if (!py::truthy(made)) return py::format(msg_kind, {kind});
                return py::format(msg_create, {kind, py::call_method(made, id::upper)});
            }
        }
        if (words.empty()) {
            // Some statements DuckDB makes of one (a PIVOT's) carry no text
            // of their own: the whole text is what they were made of.
            words = token_words(duckdb, query);
        }
        for (size_t i = 0; i + 1 < words.size(); i++) {
            const Word &word = words[i], &next = words[i + 1];
            if (!equal(word.type.get(), t.identifier.get()) && !equal(word.type.get(), t.keyword.get())) continue;
            if (!equal(next.type.get(), t.operator_.get()) || !py::truthy(py::startswith(next.piece, sql_call))) {
                continue;
            }
            Ref name = name_of(word);
            if (py::contains(table_functions, name) && !in(name.get(), allowed_table_functions)) {
                return py::format(msg_table_function, {name});
            }
        }
    }
    return Ref::borrow(id::empty_string);
}

constexpr const char* sealed_freevars[] = {"duckdb"};

PyObject* sealed_init_impl(Function*, PyObject* const* args) {
    PyObject *self = args[0], *connection = args[1], *policy = args[2], *timeout = args[3];
    // The policy, not the root: a closed connection kept by a traceback must
    // not keep the database open.
    py::setattr(self, id::_connection, connection);
    py::setattr(self, id::_policy, policy);
    py::setattr(self, id::_timeout, timeout);
    Py_RETURN_NONE;
}

PyObject* sealed_check_impl(Function* f, PyObject* const* args) {
    PyObject *self = args[0], *query = args[1];
    Ref policy = py::getattr(self, id::_policy);
    Ref verdicts = py::getitem(policy, id::verdicts);
    Ref refusal = py::call_method(verdicts, id::get, {query});
    if (refusal.get() == Py_None) {
        Ref connection = py::getattr(self, id::_connection);
        Ref table_functions = py::getitem(policy, id::table_functions);
        Ref duckdb = py::cell(f, {sealed_freevars, "duckdb"});
        refusal = refusal_of(duckdb.get(), connection.get(), table_functions.get(), query);
        if (py::len(verdicts) >= max_verdicts) py::call_method(verdicts, id::clear);
        py::setitem(verdicts, query, refusal);
    }
    if (py::truthy(refusal)) {
        py::raise(py::getattr(py::cell(f, {sealed_freevars, "duckdb"}), id::PermissionException), {refusal});
    }
    Py_RETURN_NONE;
}

// self._check(query); self._watched("<method>", (query[, parameters]), {}); return self
PyObject* sealed_run(PyObject* const* args, const Name& method) {
    PyObject *self = args[0], *query = args[1], *parameters = args[2];
    py::call_method(self, id::_check, {query});
    Ref call_args = parameters == Py_None ? py::tuple({query}) : py::tuple({query, parameters});
    py::call_method(self, id::_watched, {method, call_args, py::dict()});
    return Py_NewRef(self);
}

PyObject* sealed_execute_impl(Function*, PyObject* const* args) { return sealed_run(args, id::execute); }
PyObject* sealed_executemany_impl(Function*, PyObject* const* args) { return sealed_run(args, id::executemany); }

// return self._watched("<method>", args, kwargs): DuckDB streams a result,
// so a statement's work goes on in its fetches.
template <const Name& method>
PyObject* sealed_fetch_impl(Function*, PyObject* const* args) {
    return py::call_method(args[0], id::_watched, {method, args[1], args[2]}).release();
}

const Name msg_ran_out{"INTERRUPT Error: the statement ran past its time limit of {} s"};
const Name seconds_format{"g"};
const Name msg_interrupted{"INTERRUPT Error: Interrupted!"};

// One DuckDB call of the connection, interrupted by the watchdog when it
// runs past the time limit (watchdog.cpp).
PyObject* sealed_watched_impl(Function* f, PyObject* const* args) {
    PyObject *self = args[0], *method = args[1], *call_args = args[2], *call_kwargs = args[3];
    Ref connection = py::getattr(self, id::_connection);
    Ref call = py::getattr(connection, method);
    Ref timeout = py::getattr(self, id::_timeout);
    Ref policy = py::getattr(self, id::_policy);
    double seconds = PyFloat_AsDouble(timeout.get());
    if (seconds == -1.0 && PyErr_Occurred()) pyrt::throw_error();
    watchdog::Watch watch(connection.get(), policy.get(), seconds);
    return pyrt::try_except(
               [&] {
                   // An engine disposed of runs nothing more on its connections.
                   if (py::truthy(py::call_method(policy, id::get, {id::stopped}))) {
                       py::raise(py::getattr(py::cell(f, {sealed_freevars, "duckdb"}), id::InterruptException),
                                 {msg_interrupted});
                   }
                   return py::call_star(call, call_args, call_kwargs);
               },
               [&] { return py::getattr(py::cell(f, {sealed_freevars, "duckdb"}), id::InterruptException); },
               [&](PyObject* e) -> Ref {
                   // An interrupt of its own (the engine disposed of, another
                   // thread) goes on as DuckDB raised it.
                   if (!watch.ran_out()) py::reraise(e);
                   Ref shown = py::steal(PyObject_Format(timeout.get(), seconds_format));
                   py::raise(py::getattr(py::cell(f, {sealed_freevars, "duckdb"}), id::InterruptException),
                             {py::format(msg_ran_out, {shown})});
               })
        .release();
}

const Name msg_no_attribute{"'SealedConnection' object has no attribute '{}'"};

PyObject* sealed_getattr_impl(Function*, PyObject* const* args) {
    PyObject *self = args[0], *name = args[1];
    if (in(name, attributes)) return py::getattr(py::getattr(self, id::_connection), name).release();
    py::raise(PyExc_AttributeError, {py::format(msg_no_attribute, {name})});
}

#define SEALED_QUALNAME "patch_duckdb_engine_connect_motherduck__saas_mode.<locals>.SealedConnection."

const pyrt::Param sealed_init_params[] = {
    {.name = "self"}, {.name = "connection"}, {.name = "policy"}, {.name = "timeout"}};
const pyrt::Param sealed_check_params[] = {{.name = "self"}, {.name = "query"}};
const pyrt::Param sealed_run_params[] = {
    {.name = "self"}, {.name = "query"}, {.name = "parameters", .dflt = pyrt::Default::None}};
const pyrt::Param sealed_fetch_params[] = {
    {.name = "self"},
    {.name = "args", .kind = pyrt::Kind::VarPositional},
    {.name = "kwargs", .kind = pyrt::Kind::VarKeyword},
};
const pyrt::Param sealed_watched_params[] = {
    {.name = "self"}, {.name = "method"}, {.name = "args"}, {.name = "kwargs"}};
const pyrt::Param sealed_getattr_params[] = {{.name = "self"}, {.name = "name"}};

#define SEALED_FETCH(method)                                                                                   \
    {.name = #method, .qualname = SEALED_QUALNAME #method, .doc = nullptr, .params = sealed_fetch_params,     \
     .return_annotation = nullptr, .impl = sealed_fetch_impl<id::method>}

const pyrt::FuncSpec sealed_methods[] = {
    {.name = "__init__", .qualname = SEALED_QUALNAME "__init__", .doc = nullptr, .params = sealed_init_params,
     .return_annotation = nullptr, .impl = sealed_init_impl},
    {.name = "_check", .qualname = SEALED_QUALNAME "_check", .doc = nullptr, .params = sealed_check_params,
     .return_annotation = nullptr, .impl = sealed_check_impl, .freevars = sealed_freevars},
    {.name = "execute", .qualname = SEALED_QUALNAME "execute", .doc = nullptr, .params = sealed_run_params,
     .return_annotation = nullptr, .impl = sealed_execute_impl},
    {.name = "executemany", .qualname = SEALED_QUALNAME "executemany", .doc = nullptr, .params = sealed_run_params,
     .return_annotation = nullptr, .impl = sealed_executemany_impl},
    SEALED_FETCH(fetchone),
    SEALED_FETCH(fetchmany),
    SEALED_FETCH(fetchall),
    SEALED_FETCH(fetchdf),
    SEALED_FETCH(fetch_df),
    SEALED_FETCH(df),
    SEALED_FETCH(fetchnumpy),
    SEALED_FETCH(fetch_arrow_table),
    {.name = "_watched", .qualname = SEALED_QUALNAME "_watched", .doc = nullptr, .params = sealed_watched_params,
     .return_annotation = nullptr, .impl = sealed_watched_impl, .freevars = sealed_freevars},
    {.name = "__getattr__", .qualname = SEALED_QUALNAME "__getattr__", .doc = nullptr,
     .params = sealed_getattr_params, .return_annotation = nullptr, .impl = sealed_getattr_impl},
};

// class SealedConnection: made anew each time the patch is applied, as the
// nested class statement would be.
Ref sealed_connection_class(Function* self, PyObject* duckdb) {
    Ref closure = py::closure(sealed_freevars, {{"duckdb", duckdb}});
    return py::make_class(
        self->globals, "SealedConnection",
        "patch_duckdb_engine_connect_motherduck__saas_mode.<locals>.SealedConnection", py::tuple({}).get(),
        "A DuckDB connection of a locked-down database: runs only the statements that serving it needs.",
        [&](PyObject* ns) {
            for (const pyrt::FuncSpec& method : sealed_methods) {
                PyObject* cells = method.freevars.empty() ? nullptr : closure.get();
                py::ns_set(ns, method.name, py::make_function(self, method, cells));
            }
        });
}

// -------------------------------------------------------- patched_connect --

constexpr const char* connect_freevars[] = {
    "ConnectionWrapper", "MOTHERDUCK_DB_PREFIX", "STATEMENT_TIMEOUT", "SealedConnection",
    "__version__",       "apply_config",         "check_dbname_prefix", "duckdb",
    "get_core_config",   "os",                   "root_lock",           "sqlalchemy_version",
    "supports_user_agent",
};

// The locals of patched_connect that its later steps read.
struct Connect {
    Function* self;
    PyObject* dialect;
    PyObject* cargs;
    PyObject* cparams;
    PyObject* preload_extensions;
    PyObject* ext;
    PyObject* filesystems;
    PyObject* config_items;
    PyObject* db;
    PyObject* statement_timeout;
    PyObject* key = nullptr;
    bool sealed = false;
    bool local_file = false;
};

// str(obj), with the builtin looked up as the body would.
Ref str(Function* self, py::Arg obj) { return py::call(py::global(self, id::str), {obj}); }

// d.get(key, default) on the keyword dict or its configuration; the default
// is made first, as the call's argument is.
Ref get(PyObject* d, PyObject* key, Ref dflt) {
    Ref value = py::dict_get(d, key);
    return value ? std::move(value) : std::move(dflt);
}

const Name agent_head{"duckdb_engine/"};
const Name agent_sqlalchemy{"(sqlalchemy/"};
const Name agent_tail{")"};
const Name agent_separator{" "};

// config["custom_user_agent"]: duckdb_engine's agent, then the configured one.
void set_user_agent(Function* self, PyObject* config) {
    Ref user_agent = py::add(agent_head, str(self, py::cell(self, {connect_freevars, "__version__"})));
    user_agent = py::add(user_agent, agent_sqlalchemy);
    user_agent = py::add(user_agent, str(self, py::cell(self, {connect_freevars, "sqlalchemy_version"})));
    user_agent = py::add(user_agent, agent_tail);
    if (py::contains(config, id::custom_user_agent)) {
        user_agent = py::add(user_agent, agent_separator);
        user_agent = py::add(user_agent, str(self, py::getitem(config, id::custom_user_agent)));
    }
    py::setitem(config, id::custom_user_agent, user_agent);
}

const Name sql_load{"LOAD "};

// The steps after duckdb.connect that both kinds of connection take.
void prepare_connection(const Connect& c, PyObject* conn) {
    for (Ref extension : py::iterate(c.preload_extensions)) {
        py::call_method(conn, id::execute, {py::add(sql_load, str(c.self, extension))});
    }
    for (Ref filesystem : py::iterate(c.filesystems)) py::call_method(conn, id::register_filesystem, {filesystem});
    py::call(py::cell(c.self, {connect_freevars, "apply_config"}), {c.dialect, conn, c.ext});
}

const Name query_separator{"&"};
const Name query_assign{"="};
const Name query_start{"?"};

// MotherDuck honours saas_mode only from the database string's query.
Ref connect_motherduck(const Connect& c) {
    Ref token = py::call_method(c.config_items, id::pop, {id::motherduck_token, Py_None});
    Ref saas_mode = py::call_method(c.config_items, id::pop, {id::saas_mode, Py_None});
    Ref pieces = py::list();
    const std::pair<const Name*, PyObject*> qs_params[] = {{&id::motherduck_token, token.get()},
                                                            {&id::saas_mode, saas_mode.get()}};
    for (auto [key, value] : qs_params) {
        if (!py::truthy(value)) continue;
        Ref piece = py::add(str(c.self, *key), query_assign);
        py::append(pieces, py::add(piece, str(c.self, value)));
    }
    Ref qs_string = py::steal(PyUnicode_Join(query_separator, pieces.get()));
    Ref connstr = py::add(py::add(str(c.self, c.db), query_start), qs_string);
    Ref connect = py::getattr(py::cell(c.self, {connect_freevars, "duckdb"}), id::connect);
    Ref conn = py::call(connect, {connstr, c.config_items}, py::kwnames({&id::config}));
    prepare_connection(c, conn.get());
    return py::call(py::cell(c.self, {connect_freevars, "ConnectionWrapper"}), {conn});
}

// (st.st_dev, st.st_ino) of os.stat(db)
Ref file_identity(const Connect& c) {
    Ref st = py::call(py::getattr(py::cell(c.self, {connect_freevars, "os"}), id::stat), {c.db});
    Ref st_dev = py::getattr(st, id::st_dev);
    return py::tuple({st_dev, py::getattr(st, id::st_ino)});
}

const Name msg_missing_file{"IO Error: database file '{}' does not exist"};
const Name sql_is_locked{"SELECT current_setting('lock_configuration')"};
const Name sql_disable_files{"SET disabled_filesystems='LocalFileSystem'"};
const Name sql_lock{"SET lock_configuration=true"};
const Name sql_table_functions{
    "SELECT DISTINCT lower(function_name) FROM duckdb_functions() "
    "WHERE function_type IN ('table', 'table_macro')"};

// Opens the engine's database: the root connection every connection is a
// cursor of, sealed as its configuration asks.
Ref open_root(const Connect& c) {
    if (c.local_file) {
        Ref os = py::cell(c.self, {connect_freevars, "os"});
        if (!py::truthy(py::call(py::getattr(py::getattr(os, id::path), id::isfile), {c.db}))) {
            // DuckDB would create an empty database in its place.
            Ref io_exception = py::getattr(py::cell(c.self, {connect_freevars, "duckdb"}), id::IOException);
            py::raise(io_exception, {py::format(msg_missing_file, {c.db})});
        }
    }
    // Read-only and in-memory databases need no local file once open.
    bool seal_files = c.sealed && (!c.local_file || py::compare(get(c.config_items, id::access_mode, Ref::none()),
                                                                id::READ_ONLY, Py_EQ));
    Ref lock = seal_files ? py::call_method(c.config_items, id::pop, {id::lock_configuration, Py_None}) : Ref::none();
    Ref connect = py::getattr(py::cell(c.self, {connect_freevars, "duckdb"}), id::connect);
    // ** hands the callee a dict of its own, as the interpreter does.
    Ref conn = py::steal(PyObject_Call(connect.get(), c.cargs, py::dict_of(c.cparams).get()));
    prepare_connection(c, conn.get());
    // A database this process has open already was sealed by its first root.
    if (seal_files &&
        !py::truthy(
            py::getitem(py::call_method(py::call_method(conn, id::execute, {sql_is_locked}), id::fetchone), 0))) {
        py::call_method(conn, id::execute, {sql_disable_files});
        if (py::truthy(lock)) py::call_method(conn, id::execute, {sql_lock});
    }
    Ref identity = c.local_file ? file_identity(c) : Ref::none();
    Ref policy = Ref::none();
    if (c.sealed) {
        Ref names = py::list();
        Ref rows = py::call_method(py::call_method(conn, id::execute, {sql_table_functions}), id::fetchall);
        for (Ref row : py::iterate(rows)) py::append(names, py::getitem(row, 0));
        Ref table_functions = py::steal(PyFrozenSet_New(names.get()));
        policy = py::dict({{id::table_functions, table_functions}, {id::verdicts, py::dict()}});
    }
    return py::dict({{id::key, c.key}, {id::conn, conn}, {id::file, identity}, {id::policy, policy}});
}

// The block of `with root_lock:`, binding `root` as it goes: the engine's
// root, reused while its arguments and its file stay the same.
void find_root(const Connect& c, Ref& root) {
    Ref attrs = py::getattr(c.dialect, id::dunder_dict);
    root = get(attrs.get(), id::_sealed_root, Ref::none());
    if (root.get() != Py_None && py::compare(py::getitem(root, id::key), c.key, Py_NE)) root = Ref::none();
    if (root.get() != Py_None && py::getitem(root, id::file).get() != Py_None) {
        Ref identity = pyrt::try_except(
            [&] { return file_identity(c); },
            [&] { return py::global(c.self, id::OSError); },
            [](PyObject*) { return Ref::none(); });
        // The served file is gone or replaced: its old contents are not served.
        if (py::compare(identity, py::getitem(root, id::file), Py_NE)) root = Ref::none();
    }
    if (root.get() == Py_None) {
        py::call_method(attrs, id::pop, {id::_sealed_root, Py_None});
        root = open_root(c);
        py::setattr(c.dialect, id::_sealed_root, root);
    }
}

const Name memory_prefix{":memory:"};
const Name msg_unbound_root{"cannot access local variable 'root' where it is not associated with a value"};

// One database instance per engine, kept open by a root connection: every
// connection is a cursor of it, so none waits for (or races with) a database
// start or shutdown.
Ref connect_shared(Connect& c) {
    // A copy: the configuration is changed on its way to duckdb.connect.
    Ref cparams = py::dict_of(c.cparams);
    py::setitem(cparams, id::config, py::dict_of(c.config_items));
    Ref key = py::tuple({c.cargs, cparams, c.ext});
    c.key = key.get();
    c.sealed = get(c.config_items, id::enable_external_access, Ref::borrow(Py_True)).get() == Py_False;
    c.local_file = c.sealed && PyUnicode_CheckExact(c.db) && PyUnicode_GET_LENGTH(c.db) > 0 &&
                   !py::truthy(py::startswith(c.db, memory_prefix));
    Ref root;
    Ref root_lock = py::cell(c.self, {connect_freevars, "root_lock"});
    pyrt::with(root_lock.get(), [&](PyObject*) { find_root(c, root); }, [] {});
    if (!root) py::raise(PyExc_UnboundLocalError, {msg_unbound_root});
    Ref conn = py::call_method(py::getitem(root, id::conn), id::cursor);
    Ref policy = py::getitem(root, id::policy);
    if (policy.get() != Py_None) {
        conn = py::call(py::cell(c.self, {connect_freevars, "SealedConnection"}), {conn, policy, c.statement_timeout});
    }
    return py::call(py::cell(c.self, {connect_freevars, "ConnectionWrapper"}), {conn});
}

PyObject* patched_connect_impl(Function* self, PyObject* const* args) {
    PyObject *dialect = args[0], *cargs = args[1], *cparams = args[2];
    Ref core_keys = py::call(py::cell(self, {connect_freevars, "get_core_config"}));
    Ref preload_extensions = py::call_method(cparams, id::pop, {id::preload_extensions, py::list()});
    // The bound of every statement on a locked-down connection: never an
    // argument of duckdb.connect.
    Ref timeout_given = py::call_method(
        cparams, id::pop, {id::statement_timeout, py::cell(self, {connect_freevars, "STATEMENT_TIMEOUT"})});
    Ref statement_timeout = py::call(py::global(self, id::kw_float), {timeout_given});
    // A copy: the engine's own mapping is shared by every connect.
    Ref dict = py::global(self, id::dict);
    Ref config = py::call(dict, {get(cparams, id::config, py::dict())});
    py::setitem(cparams, id::config, config);
    py::call_method(config, id::update, {py::call_method(cparams, id::pop, {id::url_config, py::dict()})});

    // Settings that are not core settings are applied after connecting.
    Ref ext = py::dict();
    for (Ref k : py::iterate(py::call(py::global(self, id::list), {config}))) {
        if (!py::contains(core_keys, k)) py::setitem(ext, k, py::call_method(config, id::pop, {k}));
    }
    if (py::truthy(py::cell(self, {connect_freevars, "supports_user_agent"}))) set_user_agent(self, config.get());

    Ref filesystems = py::call_method(cparams, id::pop, {id::register_filesystems, py::list()});
    Ref config_items = get(cparams, id::config, py::dict());
    Ref db = get(cparams, id::database, Ref::borrow(id::empty_string));
    Connect c{.self = self, .dialect = dialect, .cargs = cargs, .cparams = cparams,
              .preload_extensions = preload_extensions.get(), .ext = ext.get(), .filesystems = filesystems.get(),
              .config_items = config_items.get(), .db = db.get(), .statement_timeout = statement_timeout.get()};

    if (py::contains(config_items, id::saas_mode)) {
        Ref check_dbname_prefix = py::cell(self, {connect_freevars, "check_dbname_prefix"});
        Ref prefix = py::cell(self, {connect_freevars, "MOTHERDUCK_DB_PREFIX"});
        if (py::truthy(py::call(check_dbname_prefix, {db, prefix}))) return connect_motherduck(c).release();
    }
    return connect_shared(c).release();
}

const pyrt::Param patched_connect_params[] = {
    {.name = "self"},
    {.name = "cargs", .annotation = "Any", .kind = pyrt::Kind::VarPositional},
    {.name = "cparams", .annotation = "Any", .kind = pyrt::Kind::VarKeyword},
};

const pyrt::FuncSpec patched_connect = {
    .name = "patched_connect",
    .qualname = "patch_duckdb_engine_connect_motherduck__saas_mode.<locals>.patched_connect",
    .doc = nullptr,
    .params = patched_connect_params,
    .return_annotation = "ConnectionWrapper",
    .impl = patched_connect_impl,
    .freevars = connect_freevars,
};

// SQLAlchemy's reflection caches keep dialects alive: an engine's database is
// let go when the engine is disposed of, not when its dialect is collected.
PyObject* release_root_impl(Function*, PyObject* const* args) {
    PyObject* engine = args[0];
    Ref attrs = py::getattr(py::getattr(engine, id::dialect), id::dunder_dict);
    Ref root = py::call_method(attrs, id::pop, {id::_sealed_root, Py_None});
    if (root.get() != Py_None) {
        Ref policy = py::getitem(root, id::policy);
        // Its statements stop with it, running and later ones: a server
        // closing its databases does not wait for them.
        if (policy.get() != Py_None) {
            py::setitem(policy, id::stopped, Py_True);
            watchdog::interrupt(policy.get());
        }
    }
    Py_RETURN_NONE;
}

const pyrt::Param release_root_params[] = {{.name = "engine"}};

const pyrt::FuncSpec release_root = {
    .name = "release_root",
    .qualname = "patch_duckdb_engine_connect_motherduck__saas_mode.<locals>.release_root",
    .doc = nullptr,
    .params = release_root_params,
    .return_annotation = nullptr,
    .impl = release_root_impl,
};

// ------------------------------------------------------ the connect patch --

PyObject* patch_connect_impl(Function* self, PyObject* const*) {
    // Every import comes first: a missing one leaves Dialect.connect as it was.
    PyObject* globals = self->globals;
    py::import_from(globals, "typing", {"Any"});  // named by patched_connect's annotations
    Ref duckdb = py::import_module(globals, "duckdb");
    auto [dialect] = py::import_from(globals, "duckdb_engine", {"Dialect"});
    auto [connection_wrapper, apply_config, get_core_config, version, sqlalchemy_version, supports_user_agent] =
        py::import_from(globals, "duckdb_engine",
                        {"ConnectionWrapper", "apply_config", "get_core_config", "__version__", "sqlalchemy_version",
                         "supports_user_agent"});
    auto [check_dbname_prefix] =
        py::import_from(globals, "velmora.dbproxies.duckdb_vlm.vantrel", {"check_dbname_prefix"});
    auto [motherduck_db_prefix, statement_timeout] = py::import_from(
        globals, "velmora.dbproxies.duckdb_vlm.constants", {"MOTHERDUCK_DB_PREFIX", "STATEMENT_TIMEOUT"});
    Ref os = py::import_module(globals, "os");
    Ref threading = py::import_module(globals, "threading");
    auto [event] = py::import_from(globals, "sqlalchemy", {"event"});
    auto [engine] = py::import_from(globals, "sqlalchemy.engine", {"Engine"});

    // Guards the creation of each engine's root connection.
    Ref root_lock = py::call(py::getattr(threading, id::Lock));
    Ref sealed_connection = sealed_connection_class(self, duckdb.get());
    Ref closure = py::closure(connect_freevars, {
        {"ConnectionWrapper", connection_wrapper},
        {"MOTHERDUCK_DB_PREFIX", motherduck_db_prefix},
        {"STATEMENT_TIMEOUT", statement_timeout},
        {"SealedConnection", sealed_connection},
        {"__version__", version},
        {"apply_config", apply_config},
        {"check_dbname_prefix", check_dbname_prefix},
        {"duckdb", duckdb},
        {"get_core_config", get_core_config},
        {"os", os},
        {"root_lock", root_lock},
        {"sqlalchemy_version", sqlalchemy_version},
        {"supports_user_agent", supports_user_agent},
    });
    Ref connect = py::make_function(self, patched_connect, closure.get());
    Ref release = py::make_function(self, release_root);

    // One listener at a time: the one of the previous application goes.
    Ref previous = py::call_method(py::getattr(dialect, id::dunder_dict), id::get, {id::_sealed_release});
    if (previous.get() != Py_None &&
        py::truthy(py::call_method(event, id::contains, {engine, id::engine_disposed, previous}))) {
        py::call_method(event, id::remove, {engine, id::engine_disposed, previous});
    }
    py::setattr(dialect, id::_sealed_release, release);
    py::call_method(event, id::listen, {engine, id::engine_disposed, release});
    py::setattr(dialect, id::connect, connect);
    Py_RETURN_NONE;
}

}  // namespace

const pyrt::FuncSpec patch_duckdb = {
    .name = "patch_duckdb",
    .qualname = "patch_duckdb",
    .doc = nullptr,
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_duckdb_impl,
};

const pyrt::FuncSpec patch_duckdb_engine_connect_motherduck__saas_mode = {
    .name = "patch_duckdb_engine_connect_motherduck__saas_mode",
    .qualname = "patch_duckdb_engine_connect_motherduck__saas_mode",
    .doc = "Replace the DuckDB dialect's connect so that a MotherDuck database configured with "
           "saas_mode receives its token and saas_mode in the query string of the database string, "
           "the only place where duckdb.connect honours saas_mode.",
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_connect_impl,
};

}  // namespace patches

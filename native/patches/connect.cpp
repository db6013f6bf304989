// The patch installer and the connect patch for MotherDuck.
//
// MotherDuck honours "saas_mode" only from the query string of the database
// string given to duckdb.connect, so for a MotherDuck database configured
// with it the replacement moves the token and the SaaS mode there; every
// other connection is opened exactly as duckdb_engine's own connect does.
#include "patches/patches.hpp"

namespace patches {
namespace {

using pyrt::Function;
using pyrt::Name;
using pyrt::Ref;

const Name n_patch_duckdb_engine_connect_motherduck__saas_mode{
    "patch_duckdb_engine_connect_motherduck__saas_mode"};
const Name n_patch_get_multi_foreign_keys{"patch_get_multi_foreign_keys"};
const Name n_patch_columns_query{"patch_columns_query"};
const Name n_patch_pg_class_filter_scope_schema{"patch_pg_class_filter_scope_schema"};
const Name n_patch_foreign_key_query{"patch_foreign_key_query"};
const Name n_patch_constraint_queries{"patch_constraint_queries"};
const Name n_patch_postgresql_reflection{"patch_postgresql_reflection"};
const Name n_patch_get_multi_columns{"patch_get_multi_columns"};
const Name n_patch_reflect_type{"patch_reflect_type"};
const Name n_patch_supports_native_decimal{"patch_supports_native_decimal"};
const Name n_patch_wide_integer_types{"patch_wide_integer_types"};
const Name n_patch_backslash_escapes{"patch_backslash_escapes"};
const Name n_dunder_name{"__name__"};
const Name n_comma_blank{", "};
const Name n_debug{"debug"};
const Name msg_applied{"Applied DuckDB patches: "};

const Name n_dict{"dict"};
const Name n_list{"list"};
const Name n_str{"str"};
const Name n_pop{"pop"};
const Name n_update{"update"};
const Name n_connect{"connect"};
const Name n_execute{"execute"};
const Name n_register_filesystem{"register_filesystem"};
const Name n_preload_extensions{"preload_extensions"};
const Name n_config{"config"};
const Name n_url_config{"url_config"};
const Name n_register_filesystems{"register_filesystems"};
const Name n_database{"database"};
const Name n_custom_user_agent{"custom_user_agent"};
const Name n_saas_mode{"saas_mode"};
const Name n_motherduck_token{"motherduck_token"};
const Name n_empty{""};
const Name n_blank{" "};
const Name n_equals{"="};
const Name n_ampersand{"&"};
const Name n_question_mark{"?"};
const Name n_LOAD{"LOAD "};
const Name n_agent_head{"duckdb_engine/"};
const Name n_agent_sqlalchemy{"(sqlalchemy/"};
const Name n_agent_tail{")"};

// ---------------------------------------------------------- patch_duckdb --

PyObject* patch_duckdb_impl(Function* self, PyObject* const*) {
    // Looked up now, so a patch function replaced on the module is the one applied.
    Ref patch_functions = Ref::steal(PyList_New(0));
    if (!patch_functions) return nullptr;
    for (const Name* name : {&n_patch_duckdb_engine_connect_motherduck__saas_mode,
                             &n_patch_get_multi_foreign_keys, &n_patch_columns_query,
                             &n_patch_pg_class_filter_scope_schema, &n_patch_foreign_key_query,
                             &n_patch_constraint_queries, &n_patch_postgresql_reflection,
                             &n_patch_get_multi_columns, &n_patch_reflect_type, &n_patch_supports_native_decimal,
                             &n_patch_wide_integer_types, &n_patch_backslash_escapes}) {
        PyObject* f = pyrt::global(self, *name);
        if (!f || PyList_Append(patch_functions.get(), f) < 0) return nullptr;
    }
    add_version_patches(self, patch_functions.get());  // sqla21.cpp: SQLAlchemy 2.1's variants
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(patch_functions.get()); i++) {
        Ref done = pyrt::call(PyList_GET_ITEM(patch_functions.get(), i), {});
        if (!done) return nullptr;
    }

    Ref names = Ref::steal(PyList_New(0));
    if (!names) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(patch_functions.get()); i++) {
        Ref name = pyrt::getattr(PyList_GET_ITEM(patch_functions.get(), i), n_dunder_name);
        if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
    }
    Ref joined = Ref::steal(PyUnicode_Join(n_comma_blank, names.get()));
    if (!joined) return nullptr;
    Ref message = Ref::steal(PyUnicode_Concat(msg_applied, joined.get()));
    if (!message || !pyrt::log(self, n_debug, message.get())) return nullptr;
    Py_RETURN_NONE;
}

// -------------------------------------------------------- patched_connect --

// The closure of patched_connect: the names it uses from the patch function's
// scope, in the order of its freevars.
enum ConnectCell : Py_ssize_t {
    kConnectionWrapper,
    kMOTHERDUCK_DB_PREFIX,
    kSealedConnection,
    kVersion,
    kApplyConfig,
    kCheckDbnamePrefix,
    kDuckdb,
    kGetCoreConfig,
    kOs,
    kRootLock,
    kSqlalchemyVersion,
    kSupportsUserAgent,
};
const char* const connect_freevars[] = {
    "ConnectionWrapper", "MOTHERDUCK_DB_PREFIX", "SealedConnection", "__version__",
    "apply_config",      "check_dbname_prefix",  "duckdb",           "get_core_config",
    "os",                "root_lock",            "sqlalchemy_version", "supports_user_agent",
};

Ref cell(Function* self, ConnectCell i) { return Ref::borrow(pyrt::cell_contents(self, i)); }

// str(obj), with the builtin looked up the way the function body would.
Ref to_str(Function* self, PyObject* obj) {
    Ref str = pyrt::global_ref(self, n_str);
    return str ? pyrt::call(str.get(), {obj}) : Ref{};
}

// a + str(b)
Ref add_str(Function* self, PyObject* a, PyObject* b) {
    Ref text = to_str(self, b);
    return text ? Ref::steal(PyNumber_Add(a, text.get())) : Ref{};
}

Ref add(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }

// d.pop(key, default), the default made fresh as the call's literal would be.
Ref pop(PyObject* d, PyObject* key, Ref dflt) {
    if (!dflt) return {};
    return pyrt::call_method(d, n_pop, {key, dflt.get()});
}

Ref new_list() { return Ref::steal(PyList_New(0)); }
Ref new_dict() { return Ref::steal(PyDict_New()); }

// d.get(key, default) on the call's own keyword dict.
Ref get(PyObject* d, PyObject* key, Ref dflt) {
    if (!dflt) return {};
    PyObject* v = PyDict_GetItemWithError(d, key);
    if (v) return Ref::borrow(v);
    return PyErr_Occurred() ? Ref{} : std::move(dflt);
}

// ext = {k: config.pop(k) for k in list(config) if k not in core_keys}
Ref split_off_non_core(Function* self, PyObject* config, PyObject* core_keys) {
    Ref list = pyrt::global_ref(self, n_list);
    Ref keys = list ? pyrt::call(list.get(), {config}) : Ref{};
    if (!keys) return {};
    Ref ext = new_dict();
    if (!ext) return {};
    Ref it = Ref::steal(PyObject_GetIter(keys.get()));
    if (!it) return {};
    while (Ref k = Ref::steal(PyIter_Next(it.get()))) {
        int core = PySequence_Contains(core_keys, k.get());
        if (core < 0) return {};
        if (core) continue;
        Ref v = pyrt::call_method(config, n_pop, {k.get()});
        if (!v || PyDict_SetItem(ext.get(), k.get(), v.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return ext;
}

// config["custom_user_agent"]: duckdb_engine's agent, then the configured one.
bool set_user_agent(Function* self, PyObject* config) {
    Ref version = cell(self, kVersion);
    Ref agent = version ? add_str(self, n_agent_head, version.get()) : Ref{};
    agent = agent ? add(agent.get(), n_agent_sqlalchemy) : Ref{};
    Ref sqlalchemy_version = agent ? cell(self, kSqlalchemyVersion) : Ref{};
    agent = sqlalchemy_version ? add_str(self, agent.get(), sqlalchemy_version.get()) : Ref{};
    agent = agent ? add(agent.get(), n_agent_tail) : Ref{};
    if (!agent) return false;
    int configured = PyDict_Contains(config, n_custom_user_agent);
    if (configured < 0) return false;
    if (configured) {
        Ref own = Ref::borrow(PyDict_GetItemWithError(config, n_custom_user_agent));
        if (!own) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, n_custom_user_agent);
            return false;
        }
        agent = add(agent.get(), n_blank);
        agent = agent ? add_str(self, agent.get(), own.get()) : Ref{};
        if (!agent) return false;
    }
    return PyDict_SetItem(config, n_custom_user_agent, agent.get()) == 0;
}

// "saas_mode" in config_items and check_dbname_prefix(db, MOTHERDUCK_DB_PREFIX)
int is_motherduck(Function* self, PyObject* config_items, PyObject* db) {
    int has = PySequence_Contains(config_items, n_saas_mode);
    if (has <= 0) return has;
    Ref check = cell(self, kCheckDbnamePrefix);
    Ref prefix = check ? cell(self, kMOTHERDUCK_DB_PREFIX) : Ref{};
    Ref r = prefix ? pyrt::call(check.get(), {db, prefix.get()}) : Ref{};
    return r ? pyrt::truthy(r.get()) : -1;
}

// The token and the SaaS mode leave the configuration for the query string;
// nothing but the database string and the configuration is passed.
Ref connect_motherduck(Function* self, PyObject* config_items, PyObject* db) {
    Ref token = pop(config_items, n_motherduck_token, Ref::none());
    Ref saas_mode = token ? pop(config_items, n_saas_mode, Ref::none()) : Ref{};
    if (!saas_mode) return {};
    const std::pair<const Name*, PyObject*> qs_params[] = {
        {&n_motherduck_token, token.get()},
        {&n_saas_mode, saas_mode.get()},
    };
    Ref pieces = new_list();
    if (!pieces) return {};
    for (const auto& [key, value] : qs_params) {
        int set = pyrt::truthy(value);
        if (set < 0) return {};
        if (!set) continue;
        Ref piece = to_str(self, *key);
        piece = piece ? add(piece.get(), n_equals) : Ref{};
        piece = piece ? add_str(self, piece.get(), value) : Ref{};
        if (!piece || PyList_Append(pieces.get(), piece.get()) < 0) return {};
    }
    Ref qs_string = Ref::steal(PyUnicode_Join(n_ampersand, pieces.get()));
    Ref connstr = qs_string ? to_str(self, db) : Ref{};
    connstr = connstr ? add(connstr.get(), n_question_mark) : Ref{};
    connstr = connstr ? add(connstr.get(), qs_string.get()) : Ref{};
    if (!connstr) return {};

    Ref duckdb = cell(self, kDuckdb);
    Ref connect = duckdb ? pyrt::getattr(duckdb.get(), n_connect) : Ref{};
    if (!connect) return {};
    return pyrt::call_kw(connect.get(), {connstr.get(), config_items}, pyrt::kwnames({&n_config}));
}

// duckdb.connect(*cargs, **cparams)
Ref connect_ordinary(Function* self, PyObject* cargs, PyObject* cparams) {
    Ref duckdb = cell(self, kDuckdb);
    Ref connect = duckdb ? pyrt::getattr(duckdb.get(), n_connect) : Ref{};
    if (!connect) return {};
    // ** hands the callee a dict of its own, as the interpreter does.
    Ref kwargs = Ref::steal(PyDict_Copy(cparams));
    if (!kwargs) return {};
    return Ref::steal(PyObject_Call(connect.get(), cargs, kwargs.get()));
}

// for item in items: conn.<method>(make(item))
template <class Make>
bool for_each(PyObject* items, Make&& make) {
    Ref it = Ref::steal(PyObject_GetIter(items));
    if (!it) return false;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (!make(item.get())) return false;
    }
    return !PyErr_Occurred();
}

// ------------------------------------------------------------ the root --

const Name n_stat{"stat"};
const Name n_st_dev{"st_dev"};
const Name n_st_ino{"st_ino"};
const Name n_path{"path"};
const Name n_isfile{"isfile"};
const Name n_cursor{"cursor"};
const Name n_fetchall{"fetchall"};
const Name n_acquire{"acquire"};
const Name n_release{"release"};
const Name n_dunder_dict{"__dict__"};
const Name n_sealed_root{"_sealed_root"};
const Name n_key{"key"};
const Name n_conn{"conn"};
const Name n_file{"file"};
const Name n_policy{"policy"};
const Name n_table_functions{"table_functions"};
const Name n_verdicts{"verdicts"};
const Name n_enable_external_access{"enable_external_access"};
const Name n_access_mode{"access_mode"};
const Name n_lock_configuration{"lock_configuration"};
const Name n_READ_ONLY{"READ_ONLY"};
const Name n_memory_prefix{":memory:"};
const Name n_IOException{"IOException"};
const Name msg_missing_file{"IO Error: database file '{}' does not exist"};
const Name sql_disable_files{"SET disabled_filesystems='LocalFileSystem'"};
const Name sql_lock{"SET lock_configuration=true"};
const Name sql_is_locked{"SELECT current_setting('lock_configuration')"};
const Name n_fetchone{"fetchone"};
const Name sql_table_functions{
    "SELECT DISTINCT lower(function_name) FROM duckdb_functions() "
    "WHERE function_type IN ('table', 'table_macro')"};

// (st.st_dev, st.st_ino) of os.stat(db); None when it cannot be read.
Ref file_identity(Function* self, PyObject* db, bool missing_ok) {
    Ref os = cell(self, kOs);
    Ref stat = os ? pyrt::getattr(os.get(), n_stat) : Ref{};
    Ref st = stat ? pyrt::call(stat.get(), {db}) : Ref{};
    if (!st) {
        if (!missing_ok || !stat) return {};
        Ref caught = pyrt::catch_matching(PyExc_OSError);
        return caught ? Ref::none() : Ref{};
    }
    Ref dev = pyrt::getattr(st.get(), n_st_dev);
    Ref ino = dev ? pyrt::getattr(st.get(), n_st_ino) : Ref{};
    return ino ? Ref::steal(PyTuple_Pack(2, dev.get(), ino.get())) : Ref{};
}

// The steps after duckdb.connect that both kinds of connection take.
bool prepare_connection(Function* self, PyObject* dialect, PyObject* conn, PyObject* preload_extensions,
                        PyObject* filesystems, PyObject* ext) {
    bool loaded = for_each(preload_extensions, [&](PyObject* extension) {
        Ref sql = add_str(self, n_LOAD, extension);
        return sql && pyrt::call_method(conn, n_execute, {sql.get()});
    });
    if (!loaded) return false;
    bool registered = for_each(filesystems, [&](PyObject* filesystem) {
        return static_cast<bool>(pyrt::call_method(conn, n_register_filesystem, {filesystem}));
    });
    if (!registered) return false;
    Ref apply_config = cell(self, kApplyConfig);
    return apply_config && pyrt::call(apply_config.get(), {dialect, conn, ext});
}

struct Connect {
    Function* self;
    PyObject* dialect;
    PyObject* cargs;
    PyObject* cparams;
    PyObject* config_items;
    PyObject* db;
    PyObject* ext;
    PyObject* preload_extensions;
    PyObject* filesystems;
    PyObject* key;
    bool sealed;
    bool local_file;
};

// Opens the engine's database: the root connection every connection is a
// cursor of, sealed as its configuration asks.
Ref open_root(const Connect& c) {
    Ref os = cell(c.self, kOs);
    if (!os) return {};
    if (c.local_file) {
        Ref path = pyrt::getattr(os.get(), n_path);
        Ref isfile = path ? pyrt::getattr(path.get(), n_isfile) : Ref{};
        Ref exists = isfile ? pyrt::call(isfile.get(), {c.db}) : Ref{};
        int there = exists ? pyrt::truthy(exists.get()) : -1;
        if (there < 0) return {};
        if (!there) {
            // DuckDB would create an empty database in its place.
            Ref duckdb = cell(c.self, kDuckdb);
            Ref cls = duckdb ? pyrt::getattr(duckdb.get(), n_IOException) : Ref{};
            Ref message = cls ? pyrt::format(msg_missing_file, {c.db}) : Ref{};
            if (message) pyrt::raise(cls.get(), {message.get()});
            return {};
        }
    }
    // Read-only and in-memory databases need no local file once open.
    bool seal_files = c.sealed;
    if (seal_files && c.local_file) {
        Ref mode = get(c.config_items, n_access_mode, Ref::none());
        int ro = mode ? pyrt::compare(mode.get(), n_READ_ONLY, Py_EQ) : -1;
        if (ro < 0) return {};
        seal_files = ro;
    }
    Ref lock = seal_files ? pop(c.config_items, n_lock_configuration, Ref::none()) : Ref::none();
    if (!lock) return {};
    Ref conn = connect_ordinary(c.self, c.cargs, c.cparams);
    if (!conn || !prepare_connection(c.self, c.dialect, conn.get(), c.preload_extensions, c.filesystems, c.ext))
        return {};
    if (seal_files) {
        // A database this process has open already was sealed by its first root.
        Ref result = pyrt::call_method(conn.get(), n_execute, {sql_is_locked});
        Ref row = result ? pyrt::call_method(result.get(), n_fetchone, {}) : Ref{};
        Ref zero = row ? Ref::steal(PyLong_FromLong(0)) : Ref{};
        Ref is_locked = zero ? Ref::steal(PyObject_GetItem(row.get(), zero.get())) : Ref{};
        int sealed_already = is_locked ? pyrt::truthy(is_locked.get()) : -1;
        if (sealed_already < 0) return {};
        if (!sealed_already) {
            if (!pyrt::call_method(conn.get(), n_execute, {sql_disable_files})) return {};
            int locked = pyrt::truthy(lock.get());
            if (locked < 0 || (locked && !pyrt::call_method(conn.get(), n_execute, {sql_lock}))) return {};
        }
    }
    Ref identity = c.local_file ? file_identity(c.self, c.db, false) : Ref::none();
    if (!identity) return {};
    Ref policy = Ref::none();
    if (c.sealed) {
        Ref result = pyrt::call_method(conn.get(), n_execute, {sql_table_functions});
        Ref rows = result ? pyrt::call_method(result.get(), n_fetchall, {}) : Ref{};
        Ref names = rows ? Ref::steal(PyList_New(0)) : Ref{};
        if (!names) return {};
        bool listed = for_each(rows.get(), [&](PyObject* row) {
            Ref zero = Ref::steal(PyLong_FromLong(0));
            Ref name = zero ? Ref::steal(PyObject_GetItem(row, zero.get())) : Ref{};
            return name && PyList_Append(names.get(), name.get()) == 0;
        });
        Ref table_functions = listed ? Ref::steal(PyFrozenSet_New(names.get())) : Ref{};
        Ref verdicts = table_functions ? new_dict() : Ref{};
        policy = verdicts ? new_dict() : Ref{};
        if (!policy || PyDict_SetItem(policy.get(), n_table_functions, table_functions.get()) < 0 ||
            PyDict_SetItem(policy.get(), n_verdicts, verdicts.get()) < 0)
            return {};
    }
    Ref root = new_dict();
    if (!root || PyDict_SetItem(root.get(), n_key, c.key) < 0 || PyDict_SetItem(root.get(), n_conn, conn.get()) < 0 ||
        PyDict_SetItem(root.get(), n_file, identity.get()) < 0 ||
        PyDict_SetItem(root.get(), n_policy, policy.get()) < 0)
        return {};
    return root;
}

// The engine's root, reused while its arguments and its file stay the same.
Ref current_root(const Connect& c) {
    Ref attrs = pyrt::getattr(c.dialect, n_dunder_dict);
    if (!attrs) return {};
    Ref root = get(attrs.get(), n_sealed_root, Ref::none());
    if (!root) return {};
    if (root.get() != Py_None) {
        Ref old_key = Ref::steal(PyObject_GetItem(root.get(), n_key));
        int other = old_key ? pyrt::compare(old_key.get(), c.key, Py_NE) : -1;
        if (other < 0) return {};
        if (other) root = Ref::none();
    }
    if (root.get() != Py_None) {
        Ref file = Ref::steal(PyObject_GetItem(root.get(), n_file));
        if (!file) return {};
        if (file.get() != Py_None) {
            Ref identity = file_identity(c.self, c.db, true);
            int moved = identity ? pyrt::compare(identity.get(), file.get(), Py_NE) : -1;
            if (moved < 0) return {};
            // The served file is gone or replaced: its old contents are not served.
            if (moved) root = Ref::none();
        }
    }
    if (root.get() == Py_None) {
        if (!pop(attrs.get(), n_sealed_root, Ref::none())) return {};
        root = open_root(c);
        if (!root || PyObject_SetAttr(c.dialect, n_sealed_root, root.get()) < 0) return {};
    }
    return root;
}

// `with root_lock: return current_root(c)`
Ref locked_root(const Connect& c) {
    Ref lock = cell(c.self, kRootLock);
    if (!lock || !pyrt::call_method(lock.get(), n_acquire, {})) return {};
    Ref root = current_root(c);
    PyObject* pending = PyErr_GetRaisedException();
    Ref released = pyrt::call_method(lock.get(), n_release, {});
    if (pending) {
        PyErr_SetRaisedException(pending);
        return {};
    }
    return released ? std::move(root) : Ref{};
}

// One database instance per engine, kept open by a root connection: every
// connection is a cursor of it, so none waits for (or races with) a database
// start or shutdown.
PyObject* connect_shared(Connect& c) {
    // A copy: the configuration is changed on its way to duckdb.connect.
    Ref cparams_copy = Ref::steal(PyDict_Copy(c.cparams));
    Ref config_copy = cparams_copy ? Ref::steal(PyDict_Copy(c.config_items)) : Ref{};
    if (!config_copy || PyDict_SetItem(cparams_copy.get(), n_config, config_copy.get()) < 0) return nullptr;
    Ref key = Ref::steal(PyTuple_Pack(3, c.cargs, cparams_copy.get(), c.ext));
    if (!key) return nullptr;
    c.key = key.get();
    Ref external = get(c.config_items, n_enable_external_access, Ref::borrow(Py_True));
    if (!external) return nullptr;
    c.sealed = external.get() == Py_False;
    c.local_file = false;
    if (c.sealed && PyUnicode_CheckExact(c.db) && PyUnicode_GET_LENGTH(c.db) > 0) {
        Ref in_memory = pyrt::startswith(c.db, n_memory_prefix);
        int mem = in_memory ? pyrt::truthy(in_memory.get()) : -1;
        if (mem < 0) return nullptr;
        c.local_file = !mem;
    }
    Ref root = locked_root(c);
    if (!root) return nullptr;
    Ref conn_root = Ref::steal(PyObject_GetItem(root.get(), n_conn));
    Ref conn = conn_root ? pyrt::call_method(conn_root.get(), n_cursor, {}) : Ref{};
    Ref policy = conn ? Ref::steal(PyObject_GetItem(root.get(), n_policy)) : Ref{};
    if (!policy) return nullptr;
    if (policy.get() != Py_None) {
        Ref sealed_connection = cell(c.self, kSealedConnection);
        conn = sealed_connection ? pyrt::call(sealed_connection.get(), {conn.get(), policy.get()}) : Ref{};
        if (!conn) return nullptr;
    }
    Ref wrapper = cell(c.self, kConnectionWrapper);
    return wrapper ? pyrt::call(wrapper.get(), {conn.get()}).release() : nullptr;
}

// ------------------------------------------------------ sealed connections --

// What a connection of a locked-down database may run: statement kinds as
// DuckDB's parser names them, the objects CREATE may make and DROP may drop,
// the table functions that may be called (every other one is refused) and the
// attributes of the DuckDB connection that stay reachable.
const Name kAllowedKinds[] = {
    Name{"SELECT"}, Name{"INSERT"}, Name{"UPDATE"}, Name{"DELETE"},     Name{"MERGE_INTO"},
    Name{"CREATE"}, Name{"DROP"},   Name{"ALTER"},  Name{"TRANSACTION"},
};
const Name kCreatePrefix[] = {
    Name{"or"}, Name{"replace"}, Name{"temp"}, Name{"temporary"}, Name{"unique"}, Name{"persistent"},
};
const Name kAllowedCreate[] = {
    Name{"table"}, Name{"view"}, Name{"index"}, Name{"schema"}, Name{"sequence"}, Name{"type"},
};
const Name kAllowedTableFunctions[] = {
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
// The session settings SET, RESET and USE may change: where unqualified names
// are looked up.
const Name kAllowedSettings[] = {Name{"schema"}, Name{"search_path"}};
const Name kAttributes[] = {
    Name{"begin"},     Name{"close"},    Name{"commit"},  Name{"rollback"},   Name{"description"},
    Name{"rowcount"},  Name{"fetchone"}, Name{"fetchmany"}, Name{"fetchall"}, Name{"fetchdf"},
    Name{"fetch_df"},  Name{"df"},       Name{"fetchnumpy"}, Name{"fetch_arrow_table"},
};
constexpr Py_ssize_t kMaxVerdicts = 4096;

const Name n_extract_statements{"extract_statements"};
const Name n_type{"type"};
const Name n_name{"name"};
const Name n_query{"query"};
const Name n_tokenize{"tokenize"};
const Name n_token_type{"token_type"};
const Name n_identifier{"identifier"};
const Name n_keyword{"keyword"};
const Name n_operator{"operator"};
const Name n_strip{"strip"};
const Name n_upper{"upper"};
const Name n_get{"get"};
const Name n_clear{"clear"};
const Name n_executemany{"executemany"};
const Name n_CREATE{"CREATE"};
const Name n_SET{"SET"};
const Name n_DROP{"DROP"};
const Name n_RESET{"RESET"};
const Name n_set{"set"};
const Name n_reset{"reset"};
const Name n_use{"use"};
const Name n_session{"session"};
const Name n_to{"to"};
const Name n_semicolon{";"};
const Name n_dot{"."};
const Name n_string_const{"string_const"};
const Name n_quote{"\""};
const Name n_two_quotes{"\"\""};
const Name n_open_paren{"("};
const Name n_comment_block{"/*"};
const Name n_comment_line{"--"};
const Name n_connection_attr{"_connection"};
const Name n_policy_attr{"_policy"};
const Name n_check{"_check"};
const Name n_PermissionException{"PermissionException"};
const Name msg_kind{"Permission Error: {} statements are not allowed on this database"};
const Name msg_create{"Permission Error: {} {} statements are not allowed on this database"};
const Name msg_setting{"Permission Error: {} {} is not allowed on this database"};
const Name msg_setting_value{"Permission Error: SET {} takes one name or string on this database"};
const Name msg_use{"Permission Error: USE takes a schema name on this database"};
const Name msg_set{"Permission Error: SET statements are not allowed on this database"};
const Name msg_table_function{"Permission Error: table function {} is not allowed on this database"};
const Name msg_no_attribute{"'SealedConnection' object has no attribute '{}'"};

// `obj in {names...}` for a set of strings.
int in_names(PyObject* obj, std::span<const Name> names) {
    for (const Name& n : names) {
        int eq = PyObject_RichCompareBool(obj, n, Py_EQ);
        if (eq) return eq;
    }
    return 0;
}

// The name a tokenizer piece starts with: a quoted identifier, or the text
// before any blank or comment.
Ref token_name(PyObject* piece) {
    Ref quoted = pyrt::startswith(piece, n_quote);
    int is_quoted = quoted ? pyrt::truthy(quoted.get()) : -1;
    if (is_quoted < 0) return {};
    if (is_quoted) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        Py_ssize_t i = 1;
        while (i < n) {
            if (PyUnicode_READ_CHAR(piece, i) == '"') {
                if (i + 1 >= n || PyUnicode_READ_CHAR(piece, i + 1) != '"') break;
                i += 1;
            }
            i += 1;
        }
        Ref inner = Ref::steal(PyUnicode_Substring(piece, 1, i));
        return inner ? Ref::steal(PyUnicode_Replace(inner.get(), n_two_quotes, n_quote, -1)) : Ref{};
    }
    Ref text = Ref::borrow(piece);
    for (const Name* sep : {&n_comment_block, &n_comment_line}) {
        Ref parts = Ref::steal(PyUnicode_Split(text.get(), *sep, -1));
        if (!parts) return {};
        text = Ref::borrow(PyList_GET_ITEM(parts.get(), 0));
    }
    Ref parts = Ref::steal(PyUnicode_Split(text.get(), nullptr, -1));
    if (!parts) return {};
    return Ref::borrow(PyList_GET_SIZE(parts.get()) ? PyList_GET_ITEM(parts.get(), 0) : n_empty.get());
}

// [(token_type, text[start:end].strip()) for each token of text]
Ref token_words(PyObject* duckdb, PyObject* text) {
    Ref tokenize = pyrt::getattr(duckdb, n_tokenize);
    Ref tokens = tokenize ? pyrt::call(tokenize.get(), {text}) : Ref{};
    Ref seq = tokens ? Ref::steal(PySequence_List(tokens.get())) : Ref{};
    if (!seq) return {};
    Py_ssize_t n = PyList_GET_SIZE(seq.get());
    Ref words = Ref::steal(PyList_New(0));
    if (!words) return {};
    for (Py_ssize_t i = 0; i < n; i++) {
        Ref start, token_type;
        if (!pyrt::unpack_pair(PyList_GET_ITEM(seq.get(), i), &start, &token_type)) return {};
        Ref end;
        if (i + 1 < n) {
            Ref zero = Ref::steal(PyLong_FromLong(0));
            end = zero ? Ref::steal(PyObject_GetItem(PyList_GET_ITEM(seq.get(), i + 1), zero.get())) : Ref{};
        } else {
            end = Ref::steal(PyLong_FromSsize_t(PyObject_Length(text)));
        }
        if (!end) return {};
        Ref slice = Ref::steal(PySlice_New(start.get(), end.get(), nullptr));
        Ref piece = slice ? Ref::steal(PyObject_GetItem(text, slice.get())) : Ref{};
        piece = piece ? pyrt::call_method(piece.get(), n_strip, {}) : Ref{};
        Ref word = piece ? Ref::steal(PyTuple_Pack(2, token_type.get(), piece.get())) : Ref{};
        if (!word || PyList_Append(words.get(), word.get()) < 0) return {};
    }
    return words;
}

// The refusal of one statement's CREATE or DROP: empty when it makes or drops
// an allowed kind of object.
Ref create_refusal(PyObject* kind, PyObject* words) {
    Ref made = Ref::borrow(n_empty);
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(words); i++) {
        Ref name = token_name(PyTuple_GET_ITEM(PyList_GET_ITEM(words, i), 1));
        made = name ? pyrt::lower(name.get()) : Ref{};
        if (!made) return {};
        int skip = in_names(made.get(), kCreatePrefix);
        if (skip < 0) return {};
        if (!skip) break;
    }
    int allowed = in_names(made.get(), kAllowedCreate);
    if (allowed < 0) return {};
    if (allowed) return Ref::borrow(n_empty);
    // A CREATE without text of its own makes what cannot be seen.
    if (PyUnicode_GET_LENGTH(made.get()) == 0) return pyrt::format(msg_kind, {kind});
    Ref upper = pyrt::call_method(made.get(), n_upper, {});
    return upper ? pyrt::format(msg_create, {kind, upper.get()}) : Ref{};
}

// The refusal for the first table function called that is not allowed.
Ref table_function_refusal(PyObject* duckdb, PyObject* words, PyObject* table_functions) {
    Ref token_type = pyrt::getattr(duckdb, n_token_type);
    Ref identifier = token_type ? pyrt::getattr(token_type.get(), n_identifier) : Ref{};
    Ref keyword = identifier ? pyrt::getattr(token_type.get(), n_keyword) : Ref{};
    Ref op = keyword ? pyrt::getattr(token_type.get(), n_operator) : Ref{};
    if (!op) return {};
    for (Py_ssize_t i = 0; i + 1 < PyList_GET_SIZE(words); i++) {
        PyObject* word = PyList_GET_ITEM(words, i);
        PyObject* next = PyList_GET_ITEM(words, i + 1);
        int named = PyObject_RichCompareBool(PyTuple_GET_ITEM(word, 0), identifier.get(), Py_EQ);
        if (named == 0) named = PyObject_RichCompareBool(PyTuple_GET_ITEM(word, 0), keyword.get(), Py_EQ);
        if (named < 0) return {};
        if (!named) continue;
        int other = PyObject_RichCompareBool(PyTuple_GET_ITEM(next, 0), op.get(), Py_NE);
        if (other < 0) return {};
        if (other) continue;
        Ref call_follows = pyrt::startswith(PyTuple_GET_ITEM(next, 1), n_open_paren);
        int calls = call_follows ? pyrt::truthy(call_follows.get()) : -1;
        if (calls < 0) return {};
        if (!calls) continue;
        Ref raw = token_name(PyTuple_GET_ITEM(word, 1));
        Ref name = raw ? pyrt::lower(raw.get()) : Ref{};
        if (!name) return {};
        int known = PySequence_Contains(table_functions, name.get());
        if (known < 0) return {};
        if (!known) continue;
        int allowed = in_names(name.get(), kAllowedTableFunctions);
        if (allowed < 0) return {};
        if (!allowed) return pyrt::format(msg_table_function, {name.get()});
    }
    return Ref::borrow(n_empty);
}

// words[i]: its token type is `type` (and its name, when given, is `name`,
// letter case ignored for names and keywords).
int word_is(PyObject* words, Py_ssize_t i, PyObject* type, PyObject* name = nullptr) {
    if (i >= PyList_GET_SIZE(words)) return 0;
    PyObject* word = PyList_GET_ITEM(words, i);
    int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(word, 0), type, Py_EQ);
    if (same <= 0 || !name) return same;
    Ref raw = token_name(PyTuple_GET_ITEM(word, 1));
    Ref text = raw ? pyrt::lower(raw.get()) : Ref{};
    return text ? PyObject_RichCompareBool(text.get(), name, Py_EQ) : -1;
}

// The refusal of a SET statement: empty for the one shape allowed,
// SET [SESSION] name {= | TO} value, RESET [SESSION] name or USE name[.name],
// for a name of kAllowedSettings and a value that is one name or string.
Ref setting_refusal(PyObject* duckdb, PyObject* words) {
    Ref token_type = pyrt::getattr(duckdb, n_token_type);
    Ref identifier = token_type ? pyrt::getattr(token_type.get(), n_identifier) : Ref{};
    Ref keyword = identifier ? pyrt::getattr(token_type.get(), n_keyword) : Ref{};
    Ref op = keyword ? pyrt::getattr(token_type.get(), n_operator) : Ref{};
    Ref string_const = op ? pyrt::getattr(token_type.get(), n_string_const) : Ref{};
    if (!string_const) return {};
    Py_ssize_t n = PyList_GET_SIZE(words);
    while (n > 0) {
        int semicolon = word_is(words, n - 1, op.get(), n_semicolon);
        if (semicolon < 0) return {};
        if (!semicolon) break;
        n -= 1;
    }
    Ref kept = Ref::steal(PyList_GetSlice(words, 0, n));
    if (!kept) return {};
    words = kept.get();
    int verbs[3];
    const Name* verb_names[] = {&n_use, &n_set, &n_reset};
    for (int v = 0; v < 3; v++) {
        verbs[v] = word_is(words, 0, keyword.get(), *verb_names[v]);
        if (verbs[v] < 0) return {};
    }
    if (verbs[0]) {
        int one = n == 2 ? word_is(words, 1, identifier.get()) : 0;
        int two = n == 4 ? word_is(words, 1, identifier.get()) : 0;
        if (two > 0) two = word_is(words, 2, op.get(), n_dot);
        if (two > 0) two = word_is(words, 3, identifier.get());
        if (one < 0 || two < 0) return {};
        return Ref::borrow(one || two ? n_empty.get() : msg_use.get());
    }
    if (!verbs[1] && !verbs[2]) return Ref::borrow(msg_set);
    Py_ssize_t at = 1;
    int session = word_is(words, at, keyword.get(), n_session);
    if (session < 0) return {};
    at += session;
    Ref name = Ref::borrow(n_empty);
    int named = word_is(words, at, identifier.get());
    if (named == 0) named = word_is(words, at, keyword.get());
    if (named < 0) return {};
    if (named) {
        Ref raw = token_name(PyTuple_GET_ITEM(PyList_GET_ITEM(words, at), 1));
        name = raw ? pyrt::lower(raw.get()) : Ref{};
        if (!name) return {};
    }
    int allowed = in_names(name.get(), kAllowedSettings);
    if (allowed < 0) return {};
    if (!allowed) {
        return pyrt::format(msg_setting, {verbs[1] ? n_SET.get() : n_RESET.get(), name.get()});
    }
    int shape;
    if (verbs[2]) {
        shape = n == at + 1;
    } else {
        shape = n == at + 3;
        if (shape) {
            shape = word_is(words, at + 1, op.get(), n_equals);
            if (shape == 0) shape = word_is(words, at + 1, keyword.get(), n_to);
        }
        if (shape > 0) {
            shape = word_is(words, at + 2, identifier.get());
            if (shape == 0) shape = word_is(words, at + 2, string_const.get());
        }
        if (shape < 0) return {};
    }
    if (shape) return Ref::borrow(n_empty);
    return pyrt::format(msg_setting_value, {name.get()});
}

// "" when every statement of `query` may run, else why the first may not.
Ref refusal_of(PyObject* duckdb, PyObject* connection, PyObject* table_functions, PyObject* query) {
    Ref statements = pyrt::call_method(connection, n_extract_statements, {query});
    Ref it = statements ? Ref::steal(PyObject_GetIter(statements.get())) : Ref{};
    if (!it) return {};
    while (Ref statement = Ref::steal(PyIter_Next(it.get()))) {
        Ref type = pyrt::getattr(statement.get(), n_type);
        Ref kind = type ? pyrt::getattr(type.get(), n_name) : Ref{};
        if (!kind) return {};
        int allowed = in_names(kind.get(), kAllowedKinds);
        int setting = allowed == 0 ? PyObject_RichCompareBool(kind.get(), n_SET, Py_EQ) : 0;
        if (allowed < 0 || setting < 0) return {};
        if (!allowed && !setting) return pyrt::format(msg_kind, {kind.get()});
        Ref text = pyrt::getattr(statement.get(), n_query);
        Ref words = text ? token_words(duckdb, text.get()) : Ref{};
        if (!words) return {};
        if (setting) {
            Ref refusal = setting_refusal(duckdb, words.get());
            if (!refusal || PyUnicode_GET_LENGTH(refusal.get())) return refusal;
            continue;
        }
        int create = PyObject_RichCompareBool(kind.get(), n_CREATE, Py_EQ);
        if (create == 0) create = PyObject_RichCompareBool(kind.get(), n_DROP, Py_EQ);
        if (create < 0) return {};
        Ref refusal = create ? create_refusal(kind.get(), words.get()) : Ref::borrow(n_empty);
        if (!refusal) return {};
        if (PyUnicode_GET_LENGTH(refusal.get())) return refusal;
        if (PyList_GET_SIZE(words.get()) == 0) {
            // Some statements DuckDB makes of one (a PIVOT's) carry no text of
            // their own: the whole text is what they were made of.
            words = token_words(duckdb, query);
            if (!words) return {};
        }
        refusal = table_function_refusal(duckdb, words.get(), table_functions);
        if (!refusal || PyUnicode_GET_LENGTH(refusal.get())) return refusal;
    }
    if (PyErr_Occurred()) return {};
    return Ref::borrow(n_empty);
}

// The closure of SealedConnection's methods.
enum SealedCell : Py_ssize_t { kSealedDuckdb };
const char* const sealed_freevars[] = {"duckdb"};

PyObject* sealed_init_impl(Function*, PyObject* const* args) {
    if (PyObject_SetAttr(args[0], n_connection_attr, args[1]) < 0) return nullptr;
    if (PyObject_SetAttr(args[0], n_policy_attr, args[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* sealed_check_impl(Function* self, PyObject* const* args) {
    PyObject* query = args[1];
    Ref policy = pyrt::getattr(args[0], n_policy_attr);
    Ref verdicts = policy ? Ref::steal(PyObject_GetItem(policy.get(), n_verdicts)) : Ref{};
    Ref refusal = verdicts ? pyrt::call_method(verdicts.get(), n_get, {query}) : Ref{};
    if (!refusal) return nullptr;
    if (refusal.get() == Py_None) {
        Ref connection = pyrt::getattr(args[0], n_connection_attr);
        Ref table_functions = connection ? Ref::steal(PyObject_GetItem(policy.get(), n_table_functions)) : Ref{};
        Ref duckdb = table_functions ? Ref::borrow(pyrt::cell_contents(self, kSealedDuckdb)) : Ref{};
        refusal = duckdb ? refusal_of(duckdb.get(), connection.get(), table_functions.get(), query) : Ref{};
        if (!refusal) return nullptr;
        Py_ssize_t held = PyObject_Length(verdicts.get());
        if (held < 0) return nullptr;
        if (held >= kMaxVerdicts && !pyrt::call_method(verdicts.get(), n_clear, {})) return nullptr;
        if (PyObject_SetItem(verdicts.get(), query, refusal.get()) < 0) return nullptr;
    }
    int refused = pyrt::truthy(refusal.get());
    if (refused < 0) return nullptr;
    if (refused) {
        Ref duckdb = Ref::borrow(pyrt::cell_contents(self, kSealedDuckdb));
        Ref cls = duckdb ? pyrt::getattr(duckdb.get(), n_PermissionException) : Ref{};
        return cls ? pyrt::raise(cls.get(), {refusal.get()}) : nullptr;
    }
    Py_RETURN_NONE;
}

// self._check(query); self._connection.<method>(query[, parameters]); return self
PyObject* sealed_run(PyObject* const* args, const Name& method) {
    if (!pyrt::call_method(args[0], n_check, {args[1]})) return nullptr;
    Ref connection = pyrt::getattr(args[0], n_connection_attr);
    if (!connection) return nullptr;
    Ref done = args[2] == Py_None ? pyrt::call_method(connection.get(), method, {args[1]})
                                  : pyrt::call_method(connection.get(), method, {args[1], args[2]});
    if (!done) return nullptr;
    return Py_NewRef(args[0]);
}

PyObject* sealed_execute_impl(Function*, PyObject* const* args) { return sealed_run(args, n_execute); }
PyObject* sealed_executemany_impl(Function*, PyObject* const* args) { return sealed_run(args, n_executemany); }

PyObject* sealed_getattr_impl(Function*, PyObject* const* args) {
    int allowed = in_names(args[1], kAttributes);
    if (allowed < 0) return nullptr;
    if (allowed) {
        Ref connection = pyrt::getattr(args[0], n_connection_attr);
        return connection ? pyrt::getattr(connection.get(), args[1]).release() : nullptr;
    }
    Ref message = pyrt::format(msg_no_attribute, {args[1]});
    return message ? pyrt::raise(PyExc_AttributeError, {message.get()}) : nullptr;
}

#define SEALED_QUALNAME "patch_duckdb_engine_connect_motherduck__saas_mode.<locals>.SealedConnection."

const pyrt::Param sealed_init_params[] = {{.name = "self"}, {.name = "connection"}, {.name = "policy"}};
const pyrt::Param sealed_check_params[] = {{.name = "self"}, {.name = "query"}};
const pyrt::Param sealed_run_params[] = {
    {.name = "self"}, {.name = "query"}, {.name = "parameters", .dflt = pyrt::Default::None}};
const pyrt::Param sealed_getattr_params[] = {{.name = "self"}, {.name = "name"}};

const pyrt::FuncSpec sealed_methods[] = {
    {.name = "__init__", .qualname = SEALED_QUALNAME "__init__", .doc = nullptr, .params = sealed_init_params,
     .return_annotation = nullptr, .impl = sealed_init_impl},
    {.name = "_check", .qualname = SEALED_QUALNAME "_check", .doc = nullptr, .params = sealed_check_params,
     .return_annotation = nullptr, .impl = sealed_check_impl, .freevars = sealed_freevars},
    {.name = "execute", .qualname = SEALED_QUALNAME "execute", .doc = nullptr, .params = sealed_run_params,
     .return_annotation = nullptr, .impl = sealed_execute_impl},
    {.name = "executemany", .qualname = SEALED_QUALNAME "executemany", .doc = nullptr, .params = sealed_run_params,
     .return_annotation = nullptr, .impl = sealed_executemany_impl},
    {.name = "__getattr__", .qualname = SEALED_QUALNAME "__getattr__", .doc = nullptr,
     .params = sealed_getattr_params, .return_annotation = nullptr, .impl = sealed_getattr_impl},
};

// class SealedConnection: made anew each time the patch is applied, as the
// nested class statement would be.
Ref sealed_connection_class(Function* self, Ref* duckdb) {
    Ref bases = Ref::steal(PyTuple_New(0));
    Ref closure = bases ? make_closure({duckdb}) : Ref{};
    if (!closure) return {};
    PyTypeObject* ftype = Py_TYPE(reinterpret_cast<PyObject*>(self));
    return pyrt::make_class(
        self->globals, "SealedConnection",
        "patch_duckdb_engine_connect_motherduck__saas_mode.<locals>.SealedConnection", bases.get(),
        "A DuckDB connection of a locked-down database: runs only the statements that serving it needs.",
        [&](PyObject* ns) {
            for (const pyrt::FuncSpec& fdef : sealed_methods) {
                bool closes = !fdef.freevars.empty();
                Ref f = pyrt::make_function(ftype, fdef, self->globals, closes ? closure.get() : nullptr);
                if (!pyrt::ns_set(ns, fdef.name, std::move(f))) return false;
            }
            return true;
        });
}

PyObject* patched_connect_impl(Function* self, PyObject* const* args) {
    PyObject* dialect = args[0];
    PyObject* cargs = args[1];
    PyObject* cparams = args[2];

    Ref get_core_config = cell(self, kGetCoreConfig);
    Ref core_keys = get_core_config ? pyrt::call(get_core_config.get(), {}) : Ref{};
    if (!core_keys) return nullptr;
    Ref preload_extensions = pop(cparams, n_preload_extensions, new_list());
    if (!preload_extensions) return nullptr;

    // A copy: the engine's own mapping is shared by all its connects.
    Ref engine_config = get(cparams, n_config, new_dict());
    Ref dict = engine_config ? pyrt::global_ref(self, n_dict) : Ref{};
    Ref config = dict ? pyrt::call(dict.get(), {engine_config.get()}) : Ref{};
    if (!config || PyDict_SetItem(cparams, n_config, config.get()) < 0) return nullptr;
    // The URL's settings win over the engine's.
    Ref url_config = pop(cparams, n_url_config, new_dict());
    if (!url_config || !pyrt::call_method(config.get(), n_update, {url_config.get()})) return nullptr;

    // Settings duckdb.connect does not know are applied once connected.
    Ref ext = split_off_non_core(self, config.get(), core_keys.get());
    if (!ext) return nullptr;
    Ref supports_user_agent = cell(self, kSupportsUserAgent);
    if (!supports_user_agent) return nullptr;
    int with_agent = pyrt::truthy(supports_user_agent.get());
    if (with_agent < 0 || (with_agent && !set_user_agent(self, config.get()))) return nullptr;

    Ref filesystems = pop(cparams, n_register_filesystems, new_list());
    if (!filesystems) return nullptr;
    Ref config_items = get(cparams, n_config, new_dict());
    Ref db = config_items ? get(cparams, n_database, Ref::borrow(n_empty)) : Ref{};
    if (!db) return nullptr;

    int motherduck = is_motherduck(self, config_items.get(), db.get());
    if (motherduck < 0) return nullptr;
    if (!motherduck) {
        Connect c{.self = self, .dialect = dialect, .cargs = cargs, .cparams = cparams,
                  .config_items = config_items.get(), .db = db.get(), .ext = ext.get(),
                  .preload_extensions = preload_extensions.get(), .filesystems = filesystems.get(),
                  .key = nullptr, .sealed = false, .local_file = false};
        return connect_shared(c);
    }
    Ref conn = connect_motherduck(self, config_items.get(), db.get());
    if (!conn ||
        !prepare_connection(self, dialect, conn.get(), preload_extensions.get(), filesystems.get(), ext.get()))
        return nullptr;
    Ref wrapper = cell(self, kConnectionWrapper);
    return wrapper ? pyrt::call(wrapper.get(), {conn.get()}).release() : nullptr;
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

const Name n_Lock{"Lock"};
const Name n_dialect{"dialect"};
const Name n_contains{"contains"};
const Name n_remove{"remove"};
const Name n_listen{"listen"};
const Name n_engine_disposed{"engine_disposed"};
const Name n_sealed_release{"_sealed_release"};

// SQLAlchemy's reflection caches keep dialects alive: an engine's database is
// let go when the engine is disposed of, not when its dialect is collected.
PyObject* release_root_impl(Function*, PyObject* const* args) {
    Ref dialect = pyrt::getattr(args[0], n_dialect);
    Ref attrs = dialect ? pyrt::getattr(dialect.get(), n_dunder_dict) : Ref{};
    if (!attrs || !pop(attrs.get(), n_sealed_root, Ref::none())) return nullptr;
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
    Ref any, dialect;
    if (!pyrt::import_from(globals, "typing", 0, {"Any"}, &any)) return nullptr;
    Ref duckdb = pyrt::import_module(globals, "duckdb");
    if (!duckdb) return nullptr;
    if (!pyrt::import_from(globals, "duckdb_engine", 0, {"Dialect"}, &dialect)) return nullptr;
    Ref engine[6];  // ConnectionWrapper, apply_config, get_core_config, __version__,
                    // sqlalchemy_version, supports_user_agent
    if (!pyrt::import_from(globals, "duckdb_engine", 0,
                           {"ConnectionWrapper", "apply_config", "get_core_config", "__version__",
                            "sqlalchemy_version", "supports_user_agent"},
                           engine))
        return nullptr;
    Ref check_dbname_prefix, prefix;
    if (!pyrt::import_from(globals, "velmora.dbproxies.duckdb_vlm.vantrel", 0, {"check_dbname_prefix"},
                           &check_dbname_prefix))
        return nullptr;
    if (!pyrt::import_from(globals, "velmora.dbproxies.duckdb_vlm.constants", 0, {"MOTHERDUCK_DB_PREFIX"},
                           &prefix))
        return nullptr;

    Ref os = pyrt::import_module(globals, "os");
    if (!os) return nullptr;
    Ref threading = pyrt::import_module(globals, "threading");
    if (!threading) return nullptr;
    Ref event, engine_class;
    if (!pyrt::import_from(globals, "sqlalchemy", 0, {"event"}, &event)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy.engine", 0, {"Engine"}, &engine_class)) return nullptr;

    // Guards the creation of each engine's root connection.
    Ref lock_type = pyrt::getattr(threading.get(), n_Lock);
    Ref root_lock = lock_type ? pyrt::call(lock_type.get(), {}) : Ref{};
    Ref sealed_connection = root_lock ? sealed_connection_class(self, &duckdb) : Ref{};
    if (!sealed_connection) return nullptr;

    Ref closure = make_closure({&engine[0], &prefix, &sealed_connection, &engine[3], &engine[1],
                                &check_dbname_prefix, &duckdb, &engine[2], &os, &root_lock, &engine[4],
                                &engine[5]});
    if (!closure) return nullptr;

    // One listener at a time: the one of the previous application goes.
    Ref release = pyrt::make_function(Py_TYPE(reinterpret_cast<PyObject*>(self)), release_root, self->globals);
    Ref class_dict = release ? pyrt::getattr(dialect.get(), n_dunder_dict) : Ref{};
    Ref previous = class_dict ? pyrt::call_method(class_dict.get(), n_get, {n_sealed_release}) : Ref{};
    if (!previous) return nullptr;
    if (previous.get() != Py_None) {
        Ref contains = pyrt::call_method(event.get(), n_contains,
                                         {engine_class.get(), n_engine_disposed, previous.get()});
        int listening = contains ? pyrt::truthy(contains.get()) : -1;
        if (listening < 0) return nullptr;
        if (listening &&
            !pyrt::call_method(event.get(), n_remove, {engine_class.get(), n_engine_disposed, previous.get()}))
            return nullptr;
    }
    if (PyObject_SetAttr(dialect.get(), n_sealed_release, release.get()) < 0) return nullptr;
    if (!pyrt::call_method(event.get(), n_listen, {engine_class.get(), n_engine_disposed, release.get()}))
        return nullptr;
    if (!install(self, dialect.get(), "connect", patched_connect, closure.get())) return nullptr;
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

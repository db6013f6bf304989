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
                             &n_patch_get_multi_columns, &n_patch_reflect_type, &n_patch_supports_native_decimal,
                             &n_patch_wide_integer_types, &n_patch_backslash_escapes}) {
        PyObject* f = pyrt::global(self, *name);
        if (!f || PyList_Append(patch_functions.get(), f) < 0) return nullptr;
    }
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
    kVersion,
    kApplyConfig,
    kCheckDbnamePrefix,
    kDuckdb,
    kGetCoreConfig,
    kSqlalchemyVersion,
    kSupportsUserAgent,
};
const char* const connect_freevars[] = {
    "ConnectionWrapper", "MOTHERDUCK_DB_PREFIX", "__version__",        "apply_config",
    "check_dbname_prefix", "duckdb",             "get_core_config",    "sqlalchemy_version",
    "supports_user_agent",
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
    Ref conn = motherduck ? connect_motherduck(self, config_items.get(), db.get())
                          : connect_ordinary(self, cargs, cparams);
    if (!conn) return nullptr;

    bool loaded = for_each(preload_extensions.get(), [&](PyObject* extension) {
        Ref sql = add_str(self, n_LOAD, extension);
        return sql && pyrt::call_method(conn.get(), n_execute, {sql.get()});
    });
    if (!loaded) return nullptr;
    bool registered = for_each(filesystems.get(), [&](PyObject* filesystem) {
        return static_cast<bool>(pyrt::call_method(conn.get(), n_register_filesystem, {filesystem}));
    });
    if (!registered) return nullptr;

    Ref apply_config = cell(self, kApplyConfig);
    if (!apply_config || !pyrt::call(apply_config.get(), {dialect, conn.get(), ext.get()})) return nullptr;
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

    Ref closure = make_closure({&engine[0], &prefix, &engine[3], &engine[1], &check_dbname_prefix, &duckdb,
                                &engine[2], &engine[4], &engine[5]});
    if (!closure || !install(self, dialect.get(), "connect", patched_connect, closure.get())) return nullptr;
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

// The SQLAlchemy connection string of a DuckDB, in-memory or MotherDuck
// database definition.
#include "vantrel/vantrel.hpp"

#include <cstring>

#include <unistd.h>

namespace vantrel {
namespace {

using pyrt::Default;
using pyrt::Function;
using pyrt::Name;
using pyrt::Ref;

// Attributes of the host objects and of the class.
const Name n_db_id{"db_id"};
const Name n_db_type{"db_type"};
const Name n_db_encoding{"db_encoding"};
const Name n_db_dialect{"db_dialect"};
const Name n_db_driver{"db_driver"};
const Name n_db_name{"db_name"};
const Name n_connection{"connection"};
const Name n_get_db_credentials{"get_db_credentials"};
const Name n_get_credentials{"_get_credentials"};
const Name n_user_id{"user_id"};
const Name n_db_default_dialect{"db_default_dialect"};
const Name n_db_default_driver{"db_default_driver"};
const Name n_inmemory_db_prefix{"inmemory_db_prefix"};
const Name n_validate_credentials{"validate_credentials"};
const Name n_check_duckdb_valid_exist{"check_duckdb_valid_exist"};
const Name n_get{"get"};
const Name n_format{"format"};
const Name n_scheme{"scheme"};
const Name n_database{"database"};
const Name n_query{"query"};
const Name n_warning{"warning"};

// Module globals, looked up on each call.
const Name n_check_dbname_prefix{"check_dbname_prefix"};
const Name n_MOTHERDUCK_DB_PREFIX{"MOTHERDUCK_DB_PREFIX"};
const Name n_DB_DEFAULT_DIALECT{"DB_DEFAULT_DIALECT"};
const Name n_DatabaseConnectionError{"DatabaseConnectionError"};
const Name n_HTTPForbidden{"HTTPForbidden"};
const Name n_HTTPBadRequest{"HTTPBadRequest"};
const Name n_DuckDBVantrel{"DuckDBVantrel"};
const Name n_quote{"quote"};
const Name n_urlparse{"urlparse"};
const Name n_make_url{"make_url"};
const Name n_validate_connection_string{"validate_connection_string"};
const Name n_ValueError{"ValueError"};

// Keyword names.
const Name n_msg{"msg"};
const Name n_explanation{"explanation"};
const Name n_safe{"safe"};
const Name n_case_sensitive_db{"case_sensitive_db"};
const Name n_dbpass{"dbpass"};
const Name n_db_qs{"db_qs"};

const Name n_empty{""};
const Name n_admin{"admin"};
const Name n_duckdb{"duckdb"};
const Name n_plus{"+"};
const Name n_driver_key_head{"sqlalchemy_vlm."};
const Name n_driver_key_tail{"_driver"};
const Name n_token_field{"motherduck_token="};

const Name tmpl_plain{"{db_dialect}{db_driver}:///{db_name}"};
const Name tmpl_motherduck{"{db_dialect}{db_driver}:///{db_name}?{db_qs}"};
const Name tmpl_password{"{db_dialect}{db_driver}:///:{dbpass}@/{db_name}{db_qs}"};

const Name msg_no_motherduck_name{"MotherDuck database name not specified"};
const Name msg_missing_mapping{"Missing database mapping to database {} for user {}."};
const Name msg_missing_autoload{"Missing database credentials for autoload."};
const Name msg_other_driver{"Cannot connect to DuckDB using a different database driver"};
const Name msg_invalid_connstr{"Invalid connection string"};
const Name msg_no_identifier{"DuckDB in-memory databases must have an identifier (e.g. ':memory:db1')"};
const Name msg_option_forced{"Connection string option '{}' is not allowed"};
const Name msg_option_value{"Connection string option '{}' has a value that is not allowed"};
const Name msg_option_threads{"Connection string option '{}' must be a whole number of threads from 1 to {}"};
const Name msg_option_memory{
    "Connection string option '{}' must be a size such as 4GB, from 16MiB up to the memory of the machine ({} bytes)"};
const Name msg_option_timezone{"Connection string option '{}' must be a time zone name such as Europe/Berlin"};
const Name msg_ini_forced{"DuckDB config option '{}' for database '{}' in INI is not allowed"};
const Name msg_ini_value{"DuckDB config option '{}' for database '{}' in INI has a value that is not allowed"};
const Name msg_ini_threads{
    "DuckDB config option '{}' for database '{}' in INI must be a whole number of threads from 1 to {}"};
const Name msg_ini_memory{"DuckDB config option '{}' for database '{}' in INI must be a size such as 4GB, "
                          "from 16MiB up to the memory of the machine ({} bytes)"};
const Name msg_ini_timezone{
    "DuckDB config option '{}' for database '{}' in INI must be a time zone name such as Europe/Berlin"};

// ------------------------------------------------------------- helpers --

using pyrt::compare;
using pyrt::unpack_pair;

// `head + format(value)`, with the builtin `format` looked up as Python would.
Ref concat_formatted(Function* self, PyObject* head, PyObject* value) {
    Ref format = pyrt::global_ref(self, n_format);
    Ref text = format ? pyrt::call(format.get(), {value}) : Ref{};
    return text ? Ref::steal(PyNumber_Add(head, text.get())) : Ref{};
}


// check_dbname_prefix(name, MOTHERDUCK_DB_PREFIX), both looked up now.
int is_motherduck(Function* self, PyObject* name) {
    Ref check = pyrt::global_ref(self, n_check_dbname_prefix);
    Ref prefix = check ? pyrt::global_ref(self, n_MOTHERDUCK_DB_PREFIX) : Ref{};
    Ref r = prefix ? pyrt::call(check.get(), {name, prefix.get()}) : Ref{};
    return r ? pyrt::truthy(r.get()) : -1;
}

// check_dbname_prefix(db_name, cls.inmemory_db_prefix, case_sensitive_db=True)
int is_inmemory(Function* self, PyObject* cls, PyObject* db_name) {
    Ref check = pyrt::global_ref(self, n_check_dbname_prefix);
    if (!check) return -1;
    Ref prefix = pyrt::getattr(cls, n_inmemory_db_prefix);
    if (!prefix) return -1;
    Ref r = pyrt::call_kw(check.get(), {db_name, prefix.get(), Py_True}, pyrt::kwnames({&n_case_sensitive_db}));
    return r ? pyrt::truthy(r.get()) : -1;
}

std::nullptr_t raise_connection_error(Function* self, PyObject* message) {
    Ref cls = pyrt::global_ref(self, n_DatabaseConnectionError);
    return cls ? pyrt::raise(cls.get(), {message}) : nullptr;
}

// log.warning(message); raise HTTPForbidden(explanation=message)
std::nullptr_t refuse_credentials(Function* self, PyObject* message) {
    if (!pyrt::log(self, n_warning, message)) return nullptr;
    Ref forbidden = pyrt::global_ref(self, n_HTTPForbidden);
    return forbidden ? pyrt::raise(forbidden.get(), {message}, pyrt::kwnames({&n_explanation})) : nullptr;
}

// ---------------------------------------------------------------- steps --

// Steps 2-4: the dialect, then the driver (definition, INI setting, class
// default, nothing).
bool dialect_and_driver(Function* self, PyObject* cls, PyObject* ini_settings, PyObject* db_config, PyObject* db_type,
                        Ref* db_dialect, Ref* db_driver) {
    Ref configured = pyrt::getattr(db_config, n_db_dialect);
    if (!configured) return false;
    int has = pyrt::truthy(configured.get());
    if (has < 0) return false;
    if (has) {
        *db_dialect = pyrt::getattr(db_config, n_db_dialect);
    } else {
        Ref defaults = pyrt::getattr(cls, n_db_default_dialect);
        *db_dialect = defaults ? pyrt::call_method(defaults.get(), n_get, {db_type, db_type}) : Ref{};
    }
    if (!*db_dialect) return false;

    Ref get = pyrt::getattr(ini_settings, n_get);
    Ref key = get ? concat_formatted(self, n_driver_key_head, db_dialect->get()) : Ref{};
    key = key ? Ref::steal(PyNumber_Add(key.get(), n_driver_key_tail)) : Ref{};
    Ref ini_db_driver = key ? pyrt::call(get.get(), {key.get()}) : Ref{};
    if (!ini_db_driver) return false;

    configured = pyrt::getattr(db_config, n_db_driver);
    if (!configured) return false;
    has = pyrt::truthy(configured.get());
    if (has < 0) return false;
    if (has) {
        *db_driver = pyrt::getattr(db_config, n_db_driver);
        return static_cast<bool>(*db_driver);
    }
    has = pyrt::truthy(ini_db_driver.get());
    if (has < 0) return false;
    if (has) {
        *db_driver = std::move(ini_db_driver);
        return true;
    }
    Ref defaults = pyrt::getattr(cls, n_db_default_driver);
    if (!defaults) return false;
    int known = PySequence_Contains(defaults.get(), db_type);
    if (known < 0) return false;
    if (known) {
        defaults = pyrt::getattr(cls, n_db_default_driver);
        *db_driver = defaults ? Ref::steal(PyObject_GetItem(defaults.get(), db_type)) : Ref{};
        return static_cast<bool>(*db_driver);
    }
    *db_driver = Ref::borrow(n_empty);
    return true;
}

// Step 6: the MotherDuck token is the password of the database user,
// quoted for the query string.  Returns the quoted password.
Ref motherduck_password(Function* self, PyObject* cls, PyObject* db_config, PyObject* user_config,
                        PyObject* db_id, PyObject* db_name) {
    Ref lowered = pyrt::lower(db_name);
    Ref prefix = lowered ? pyrt::global_ref(self, n_MOTHERDUCK_DB_PREFIX) : Ref{};
    int bare = prefix ? compare(lowered.get(), prefix.get(), Py_EQ) : -1;
    if (bare < 0) return {};
    if (bare) {
        Ref error = pyrt::global_ref(self, n_DatabaseConnectionError);
        if (error) pyrt::raise(error.get(), {msg_no_motherduck_name}, pyrt::kwnames({&n_msg}));
        return {};
    }

    int use_db_mapping = pyrt::truthy(user_config);
    if (use_db_mapping < 0) return {};
    Ref db_user, db_pass;
    if (use_db_mapping) {
        Ref pair = pyrt::call_method(cls, n_get_credentials, {db_config, user_config});
        if (!pair || !unpack_pair(pair.get(), &db_user, &db_pass)) return {};
        if (db_pass.get() == Py_None) {
            Ref user_id = pyrt::getattr(user_config, n_user_id);
            int admin = user_id ? compare(user_id.get(), n_admin, Py_EQ) : -1;
            if (admin < 0) return {};
            if (admin) {
                pair = pyrt::call_method(db_config, n_get_db_credentials, {});
                if (!pair || !unpack_pair(pair.get(), &db_user, &db_pass)) return {};
            }
        }
    } else {
        Ref pair = pyrt::call_method(db_config, n_get_db_credentials, {});
        if (!pair || !unpack_pair(pair.get(), &db_user, &db_pass)) return {};
    }

    if (db_pass.get() == Py_None) {
        // An own connection string may carry the token itself.
        Ref connection = pyrt::getattr(db_config, n_connection);
        int own = connection ? pyrt::truthy(connection.get()) : -1;
        if (own < 0) return {};
        if (own) {
            db_pass = Ref::borrow(n_empty);
        } else if (use_db_mapping) {
            Ref user_id = pyrt::getattr(user_config, n_user_id);
            Ref message = user_id ? pyrt::format(msg_missing_mapping, {db_id, user_id.get()}) : Ref{};
            if (message) refuse_credentials(self, message.get());
            return {};
        } else {
            refuse_credentials(self, msg_missing_autoload);
            return {};
        }
    }

    Ref quote = pyrt::global_ref(self, n_quote);
    if (!quote) return {};
    db_pass = pyrt::call_kw(quote.get(), {db_pass.get(), n_empty}, pyrt::kwnames({&n_safe}));
    if (!db_pass) return {};
    if (db_user.get() == Py_None) db_user = Ref::borrow(n_empty);

    // Looked up on the module's class, not on cls.
    Ref vantrel_class = pyrt::global_ref(self, n_DuckDBVantrel);
    if (!vantrel_class) return {};
    Ref validated = pyrt::call_method(vantrel_class.get(), n_validate_credentials, {db_user.get(), db_pass.get()});
    if (!validated) return {};
    return db_pass;
}

// Step 7: the definition's own connection string, or the template of the
// database type.  May rewrite db_qs and db_driver.
Ref choose_template(Function* self, PyObject* db_config, PyObject* db_type, PyObject* db_name, PyObject* db_pass,
                    Ref* db_qs, Ref* db_driver) {
    Ref connection = pyrt::getattr(db_config, n_connection);
    if (!connection) return {};
    int own = pyrt::truthy(connection.get());
    if (own < 0) return {};
    if (own) {
        Ref connstr = pyrt::getattr(db_config, n_connection);
        if (!connstr) return {};
        Ref urlparse = pyrt::global_ref(self, n_urlparse);
        Ref parsed = urlparse ? pyrt::call(urlparse.get(), {connstr.get()}) : Ref{};
        Ref scheme = parsed ? pyrt::getattr(parsed.get(), n_scheme) : Ref{};
        Ref dialects = scheme ? pyrt::global_ref(self, n_DB_DEFAULT_DIALECT) : Ref{};
        Ref required = dialects ? pyrt::call_method(dialects.get(), n_get, {db_type, db_type}) : Ref{};
        int other = required ? compare(scheme.get(), required.get(), Py_NE) : -1;
        if (other < 0) return {};
        if (other) {
            Ref bad_request = pyrt::global_ref(self, n_HTTPBadRequest);
            if (bad_request) pyrt::raise(bad_request.get(), {msg_other_driver});
            return {};
        }
        return connstr;
    }

    Ref configured_type = pyrt::getattr(db_config, n_db_type);
    int duckdb = configured_type ? compare(configured_type.get(), n_duckdb, Py_EQ) : -1;
    if (duckdb < 0) return {};
    if (duckdb) {
        int motherduck = is_motherduck(self, db_name);
        if (motherduck < 0) return {};
        if (!motherduck) return Ref::borrow(tmpl_plain);
        *db_qs = concat_formatted(self, n_token_field, db_pass);
        return *db_qs ? Ref::borrow(tmpl_motherduck) : Ref{};
    }

    int has_driver = pyrt::truthy(db_driver->get());
    if (has_driver < 0) return {};
    if (has_driver) {
        *db_driver = concat_formatted(self, n_plus, db_driver->get());
        if (!*db_driver) return {};
    }
    return Ref::borrow(tmpl_password);
}

// Step 10: `make_url(connstr).database`, which must not be None; a
// ValueError becomes DatabaseConnectionError.  Returns the parsed URL too.
bool parse_connstr(Function* self, PyObject* connstr, Ref* url, Ref* database) {
    Ref make_url = pyrt::global_ref(self, n_make_url);
    *url = make_url ? pyrt::call(make_url.get(), {connstr}) : Ref{};
    *database = *url ? pyrt::getattr(url->get(), n_database) : Ref{};
    if (*database) {
        int missing = compare(database->get(), Py_None, Py_EQ);
        if (missing == 0) return true;
        if (missing > 0) {
            Ref value_error = pyrt::global_ref(self, n_ValueError);
            if (value_error) pyrt::raise_object(value_error.get());
        }
    }
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    pyrt::Handling handling(exc.get());
    Ref value_error = pyrt::global_ref(self, n_ValueError);
    if (!value_error) return false;
    if (!PyErr_GivenExceptionMatches(exc.get(), value_error.get())) {
        PyErr_SetRaisedException(exc.release());
        return false;
    }
    raise_connection_error(self, msg_invalid_connstr);
    return false;
}

// A non-empty str of ASCII letters, digits, underscores and `extra`.
bool plain_text(PyObject* text, const char* extra) {
    if (!PyUnicode_Check(text) || PyUnicode_GET_LENGTH(text) == 0) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  (c < 128 && c && std::strchr(extra, static_cast<int>(c)));
        if (!ok) return false;
    }
    return true;
}

// ------------------------------------------------------------ settings --
// The DuckDB settings a connection string or the INI configuration may
// carry: an allow-list, since every setting left out (extension repositories
// and directories, secrets, logging, file-system lists) is one that would
// reach files, the network or native code.  Names are matched as DuckDB and
// duckdb_engine spell them: duckdb_engine passes only those to DuckDB at
// start-up and would run SET for any other spelling after connecting.

enum class Bound { Threads, Memory, TimeZone, Token, User, Agent, Forced };

struct Allowed {
    const char* name;
    Bound bound;
    bool motherduck_only;
    bool from_url;  // may come from the query of a connection string
    bool from_ini;  // may come from the INI configuration
};

const Allowed allowed_settings[] = {
    {"threads", Bound::Threads, false, true, true},
    {"worker_threads", Bound::Threads, false, true, true},
    {"memory_limit", Bound::Memory, false, true, true},
    {"max_memory", Bound::Memory, false, true, true},
    {"TimeZone", Bound::TimeZone, false, true, true},
    {"custom_user_agent", Bound::Agent, false, true, true},
    // Moved into the MotherDuck database string after connecting.
    {"motherduck_token", Bound::Token, true, true, true},
    // duckdb_engine appends "?user=" and the value to the database string;
    // a local file of that name would be created.
    {"user", Bound::User, true, true, false},
    // Forced by the engine options whatever the INI gave.
    {"enable_external_access", Bound::Forced, false, false, true},
    {"lock_configuration", Bound::Forced, false, false, true},
    {"access_mode", Bound::Forced, false, false, true},
    {"saas_mode", Bound::Forced, false, false, true},
};

constexpr long long mebibyte = 1024LL * 1024;
constexpr long long min_memory = 16 * mebibyte;

// The exact str `key` spelled as `name`.
bool is_named(PyObject* key, const char* name) {
    if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_ASCII(key)) return false;
    size_t n = std::strlen(name);
    return static_cast<size_t>(PyUnicode_GET_LENGTH(key)) == n && std::memcmp(PyUnicode_1BYTE_DATA(key), name, n) == 0;
}

const Allowed* find_allowed(PyObject* key, bool motherduck, SettingsSource source) {
    for (const Allowed& a : allowed_settings) {
        if (!is_named(key, a.name)) continue;
        bool from = source == SettingsSource::Ini ? a.from_ini : a.from_url;
        return from && (motherduck || !a.motherduck_only) ? &a : nullptr;
    }
    return nullptr;
}

// The text of an exact ASCII str, or nullptr.
const char* ascii_text(PyObject* value, Py_ssize_t* n) {
    if (!PyUnicode_CheckExact(value) || !PyUnicode_IS_ASCII(value)) return nullptr;
    *n = PyUnicode_GET_LENGTH(value);
    return reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(value));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

long long cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? n : 1;
}

long long machine_memory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<long long>(pages) * page : 0;
}

// An int, or a text of at most six digits, from 1 to the number of CPUs.
bool threads_in_bounds(PyObject* value) {
    long long n = 0;
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        n = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow || (n == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
    } else {
        Py_ssize_t len;
        const char* text = ascii_text(value, &len);
        if (!text || len < 1 || len > 6) return false;
        for (Py_ssize_t i = 0; i < len; i++) {
            if (!is_digit(text[i])) return false;
            n = n * 10 + (text[i] - '0');
        }
    }
    return n >= 1 && n <= cpu_count();
}

// DuckDB's size text: digits, an optional fraction, an optional space and a
// unit (KB, MB, GB, TB powers of 1000; KiB, MiB, GiB, TiB powers of 1024, in
// any letter case), from 16MiB up to the memory of the machine.
bool memory_in_bounds(PyObject* value) {
    Py_ssize_t len;
    const char* text = ascii_text(value, &len);
    if (!text || len > 32) return false;
    Py_ssize_t i = 0;
    unsigned __int128 whole = 0, scale = 1;
    Py_ssize_t digits = 0;
    for (; i < len && is_digit(text[i]); i++, digits++) whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
    if (digits < 1 || digits > 12) return false;
    if (i < len && text[i] == '.') {
        i++;
        Py_ssize_t fraction = 0;
        for (; i < len && is_digit(text[i]); i++, fraction++) {
            whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
            scale *= 10;
        }
        if (fraction < 1 || fraction > 6) return false;
    }
    if (i < len && text[i] == ' ') i++;
    char unit[4] = {0, 0, 0, 0};
    Py_ssize_t unit_len = len - i;
    if (unit_len != 2 && unit_len != 3) return false;
    for (Py_ssize_t k = 0; k < unit_len; k++) {
        char c = text[i + k];
        if (!is_letter(c)) return false;
        unit[k] = static_cast<char>(c | 0x20);
    }
    static const char* const prefixes = "kmgt";
    const char* at = std::strchr(prefixes, unit[0]);
    if (!unit[0] || !at) return false;
    int power = static_cast<int>(at - prefixes) + 1;
    unsigned __int128 base;
    if (unit_len == 2 && unit[1] == 'b') {
        base = 1000;
    } else if (unit_len == 3 && unit[1] == 'i' && unit[2] == 'b') {
        base = 1024;
    } else {
        return false;
    }
    unsigned __int128 factor = 1;
    for (int p = 0; p < power; p++) factor *= base;
    unsigned __int128 bytes = whole * factor / scale;
    long long machine = machine_memory();
    return bytes >= static_cast<unsigned __int128>(min_memory) && bytes <= static_cast<unsigned __int128>(machine);
}

// An IANA-style zone name: "UTC", "Europe/Berlin", "Etc/GMT+5".
bool timezone_plausible(PyObject* value) {
    Py_ssize_t len;
    const char* text = ascii_text(value, &len);
    if (!text || len < 1 || len > 64 || !is_letter(text[0])) return false;
    int parts = 1;
    bool part_empty = false;
    for (Py_ssize_t i = 1; i < len; i++) {
        char c = text[i];
        if (c == '/') {
            if (part_empty || ++parts > 4) return false;
            part_empty = true;
        } else if (is_letter(c) || is_digit(c) || c == '_' || c == '+' || c == '-') {
            part_empty = false;
        } else {
            return false;
        }
    }
    return !part_empty;
}

// A MotherDuck token goes into the query of the MotherDuck database string
// decoded: printable ASCII without a character that would end the value or
// start another parameter, or encode one.
bool token_plain(PyObject* value) {
    Py_ssize_t len;
    const char* text = ascii_text(value, &len);
    if (!text || len > 4096) return false;
    for (Py_ssize_t i = 0; i < len; i++) {
        char c = text[i];
        if (c < 0x20 || c > 0x7e || std::strchr("&?#%", c)) return false;
    }
    return true;
}

bool agent_printable(PyObject* value) {
    Py_ssize_t len;
    const char* text = ascii_text(value, &len);
    if (!text || len > 256) return false;
    for (Py_ssize_t i = 0; i < len; i++) {
        if (text[i] < 0x20 || text[i] > 0x7e) return false;
    }
    return true;
}

// Raises the refusal for `key`: `url_msg.format(key, extra...)` for a
// connection string, `ini_msg.format(key, db_id, extra...)` for the INI.
bool refuse_setting(Function* self, SettingsSource source, const Name& url_msg, const Name& ini_msg, PyObject* key,
                    PyObject* db_id, PyObject* extra = nullptr) {
    Ref message;
    if (source == SettingsSource::Ini) {
        message = extra ? pyrt::format(ini_msg, {key, db_id, extra}) : pyrt::format(ini_msg, {key, db_id});
    } else {
        message = extra ? pyrt::format(url_msg, {key, extra}) : pyrt::format(url_msg, {key});
    }
    if (message) raise_connection_error(self, message.get());
    return false;
}

bool check_setting(Function* self, PyObject* key, PyObject* value, bool motherduck, SettingsSource source,
                   PyObject* db_id) {
    const Allowed* allowed = find_allowed(key, motherduck, source);
    if (!allowed) return refuse_setting(self, source, msg_option_forced, msg_ini_forced, key, db_id);
    switch (allowed->bound) {
    case Bound::Forced:
        return true;
    case Bound::Threads: {
        if (threads_in_bounds(value)) return true;
        Ref cap = Ref::steal(PyLong_FromLongLong(cpu_count()));
        return cap && refuse_setting(self, source, msg_option_threads, msg_ini_threads, key, db_id, cap.get());
    }
    case Bound::Memory: {
        if (memory_in_bounds(value)) return true;
        Ref cap = Ref::steal(PyLong_FromLongLong(machine_memory()));
        return cap && refuse_setting(self, source, msg_option_memory, msg_ini_memory, key, db_id, cap.get());
    }
    case Bound::TimeZone:
        if (timezone_plausible(value)) return true;
        return refuse_setting(self, source, msg_option_timezone, msg_ini_timezone, key, db_id);
    case Bound::Token:
        if (token_plain(value)) return true;
        break;
    case Bound::User:
        if (plain_text(value, ".@-")) return true;
        break;
    case Bound::Agent:
        if (agent_printable(value)) return true;
        break;
    }
    return refuse_setting(self, source, msg_option_value, msg_ini_value, key, db_id);
}

PyObject* get_connection_string_impl(Function* self, PyObject* const* args) {
    PyObject* cls = args[0];
    PyObject* ini_settings = args[1];
    PyObject* db_config = args[2];
    PyObject* user_config = args[3];

    Ref db_id = pyrt::getattr(db_config, n_db_id);
    if (!db_id) return nullptr;
    Ref db_type = pyrt::getattr(db_config, n_db_type);
    if (!db_type) return nullptr;
    Ref db_encoding = pyrt::getattr(db_config, n_db_encoding);
    if (!db_encoding) return nullptr;

    Ref db_dialect, db_driver;
    if (!dialect_and_driver(self, cls, ini_settings, db_config, db_type.get(), &db_dialect, &db_driver)) return nullptr;

    Ref db_qs = Ref::borrow(n_empty);
    Ref db_name = pyrt::getattr(db_config, n_db_name);
    if (!db_name) return nullptr;
    Ref db_pass = Ref::borrow(n_empty);

    int motherduck = is_motherduck(self, db_name.get());
    if (motherduck < 0) return nullptr;
    if (motherduck) {
        db_pass = motherduck_password(self, cls, db_config, user_config, db_id.get(), db_name.get());
        if (!db_pass) return nullptr;
    }

    Ref connstr = choose_template(self, db_config, db_type.get(), db_name.get(), db_pass.get(), &db_qs, &db_driver);
    if (!connstr) return nullptr;

    // A definition's own string is a user template: the real str.format.
    Ref format = pyrt::getattr(connstr.get(), n_format);
    if (!format) return nullptr;
    connstr = pyrt::call_kw(format.get(),
                            {db_type.get(), db_encoding.get(), db_dialect.get(), db_driver.get(), db_pass.get(),
                             db_name.get(), db_qs.get()},
                            pyrt::kwnames({&n_db_type, &n_db_encoding, &n_db_dialect, &n_db_driver, &n_dbpass,
                                           &n_db_name, &n_db_qs}));
    if (!connstr) return nullptr;

    Ref validate = pyrt::global_ref(self, n_validate_connection_string);
    if (!validate || !pyrt::call(validate.get(), {connstr.get(), ini_settings})) return nullptr;

    Ref url, duckdb_db_name;
    if (!parse_connstr(self, connstr.get(), &url, &duckdb_db_name)) return nullptr;
    // The query as a whole, once the string is built: text that a name
    // carried into a template counts as options too.
    int final_motherduck = is_motherduck(self, duckdb_db_name.get());
    if (final_motherduck < 0) return nullptr;
    Ref query = pyrt::getattr(url.get(), n_query);
    if (!query ||
        !check_duckdb_settings(self, query.get(), final_motherduck, SettingsSource::ConnectionString, Py_None))
        return nullptr;

    // The in-memory test uses the configured name; the others the parsed one.
    int inmemory = is_inmemory(self, cls, db_name.get());
    if (inmemory < 0) return nullptr;
    if (inmemory) {
        Ref prefix = pyrt::getattr(cls, n_inmemory_db_prefix);
        int bare = prefix ? compare(db_name.get(), prefix.get(), Py_EQ) : -1;
        if (bare < 0) return nullptr;
        if (bare) return raise_connection_error(self, msg_no_identifier);
        // An own connection string may name another database than the
        // configured in-memory one; that database gets the checks below, or
        // connecting would create a file anywhere the server may write.
        int final_inmemory = is_inmemory(self, cls, duckdb_db_name.get());
        if (final_inmemory < 0) return nullptr;
        if (final_inmemory) return connstr.release();
    }
    motherduck = is_motherduck(self, duckdb_db_name.get());
    if (motherduck < 0) return nullptr;
    if (!motherduck) {
        Ref checked = pyrt::call_method(cls, n_check_duckdb_valid_exist, {duckdb_db_name.get(), db_id.get()});
        if (!checked) return nullptr;
    }
    return connstr.release();
}

const pyrt::Param params[] = {
    {.name = "cls"}, {.name = "ini_settings"}, {.name = "db_config"}, {.name = "user_config", .dflt = Default::None},
};

}  // namespace

bool check_duckdb_settings(Function* self, PyObject* settings, bool motherduck, SettingsSource source,
                           PyObject* db_id) {
    Ref keys = Ref::steal(PySequence_List(settings));
    if (!keys) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); i++) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        Ref value = Ref::steal(PyObject_GetItem(settings, key));
        if (!value || !check_setting(self, key, value.get(), motherduck, source, db_id)) return false;
    }
    return true;
}

const pyrt::FuncSpec get_connection_string = {
    .name = "get_connection_string",
    .qualname = "DuckDBVantrel.get_connection_string",
    .doc = "Return the connection string of the database.\n\n"
           "The string is prepared for user_config when one is given, and for the\n"
           "autoload user otherwise; it is passed to SQLAlchemy's create_engine.",
    .params = params,
    .return_annotation = nullptr,
    .impl = get_connection_string_impl,
};

}  // namespace vantrel

// The SQLAlchemy connection string of a DuckDB, in-memory or MotherDuck
// database definition, and the allow-list of the DuckDB settings it and the
// INI configuration may carry.
#include "vantrel/vantrel.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace vantrel {
namespace {

using pyrt::Default;
using pyrt::Function;
using pyrt::Name;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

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

enum class Bound { Threads, Memory, TempSize, TimeZone, Token, User, Agent, Forced };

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
    // Listed to be refused with its reason: DuckDB applies the start-up
    // configuration before it loads its time-zone support (ICU, linked in),
    // so a connection given any TimeZone fails to open.
    {"TimeZone", Bound::TimeZone, false, true, true},
    // Spills of a read-write database; the engine options set a default.
    {"max_temp_directory_size", Bound::TempSize, false, false, true},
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
// any letter case), from `least` bytes up to the memory of the machine.
bool size_in_bounds(PyObject* value, long long least) {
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
    return bytes >= static_cast<unsigned __int128>(least) && bytes <= static_cast<unsigned __int128>(machine);
}

bool memory_in_bounds(PyObject* value) { return size_in_bounds(value, min_memory); }

// From nothing (no spills at all) up to the memory of the machine.
bool temp_size_in_bounds(PyObject* value) { return size_in_bounds(value, 0); }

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

const Name msg_option_forced{"Connection string option '{}' is not allowed"};
const Name msg_option_value{"Connection string option '{}' has a value that is not allowed"};
const Name msg_option_threads{"Connection string option '{}' must be a whole number of threads from 1 to {}"};
const Name msg_option_memory{
    "Connection string option '{}' must be a size such as 4GB, from 16MiB up to the memory of the machine ({} bytes)"};
const Name msg_option_timezone{"Connection string option '{}' is not supported: DuckDB cannot set a time zone "
                               "while it opens a database"};
const Name msg_ini_forced{"DuckDB config option '{}' for database '{}' in INI is not allowed"};
const Name msg_ini_value{"DuckDB config option '{}' for database '{}' in INI has a value that is not allowed"};
const Name msg_ini_threads{
    "DuckDB config option '{}' for database '{}' in INI must be a whole number of threads from 1 to {}"};
const Name msg_ini_memory{"DuckDB config option '{}' for database '{}' in INI must be a size such as 4GB, "
                          "from 16MiB up to the memory of the machine ({} bytes)"};
const Name msg_ini_temp_size{"DuckDB config option '{}' for database '{}' in INI must be a size such as 1GiB, "
                             "from 0 bytes up to the memory of the machine ({} bytes)"};
const Name msg_ini_timezone{"DuckDB config option '{}' for database '{}' in INI is not supported: DuckDB cannot set a "
                            "time zone while it opens a database"};

// How a refused setting is worded, for a connection string and for the INI.
struct Refusal {
    const Name& url;
    const Name& ini;
};
const Refusal refused_forced{msg_option_forced, msg_ini_forced};
const Refusal refused_value{msg_option_value, msg_ini_value};
const Refusal refused_threads{msg_option_threads, msg_ini_threads};
const Refusal refused_memory{msg_option_memory, msg_ini_memory};
const Refusal refused_temp_size{msg_option_forced, msg_ini_temp_size};
const Refusal refused_timezone{msg_option_timezone, msg_ini_timezone};

// The DatabaseConnectionError(<refusal>.format(key, [db_id,] *extra)) that
// refuses a setting.
Ref setting_refused(Function* self, SettingsSource source, const Refusal& refusal, PyObject* key, PyObject* db_id,
                    py::Arg extra = nullptr) {
    Ref error = py::global(self, id::DatabaseConnectionError);
    bool ini = source == SettingsSource::Ini;
    Ref message = extra ? (ini ? py::format(refusal.ini, {key, db_id, extra}) : py::format(refusal.url, {key, extra}))
                        : (ini ? py::format(refusal.ini, {key, db_id}) : py::format(refusal.url, {key}));
    return py::call(error, {message});
}

// The error that refuses the setting `key` = `value`, or an empty Ref when
// the allow-list lets it through.
Ref setting_refusal(Function* self, PyObject* key, PyObject* value, bool motherduck, SettingsSource source,
                    PyObject* db_id) {
    const Allowed* allowed = find_allowed(key, motherduck, source);
    if (!allowed) return setting_refused(self, source, refused_forced, key, db_id);
    switch (allowed->bound) {
    case Bound::Forced:
        return {};
    case Bound::Threads:
        if (threads_in_bounds(value)) return {};
        return setting_refused(self, source, refused_threads, key, db_id, py::integer(cpu_count()));
    case Bound::Memory:
        if (memory_in_bounds(value)) return {};
        return setting_refused(self, source, refused_memory, key, db_id, py::integer(machine_memory()));
    case Bound::TempSize:
        if (temp_size_in_bounds(value)) return {};
        return setting_refused(self, source, refused_temp_size, key, db_id, py::integer(machine_memory()));
    case Bound::TimeZone:
        return setting_refused(self, source, refused_timezone, key, db_id);
    case Bound::Token:
        if (token_plain(value)) return {};
        break;
    case Bound::User:
        if (plain_text(value, ".@-")) return {};
        break;
    case Bound::Agent:
        if (agent_printable(value)) return {};
        break;
    }
    return setting_refused(self, source, refused_value, key, db_id);
}

// ------------------------------------------------------------- helpers --

// log.warning(message); raise HTTPForbidden(explanation=message)
[[noreturn]] void refuse_credentials(Function* self, py::Arg message) {
    py::log(self, id::warning, message);
    py::raise(py::global(self, id::HTTPForbidden), {message}, py::kwnames({&id::explanation}));
}

// `text + format(value)`, with the builtin `format` looked up as Python would.
Ref concat_formatted(Function* self, const Name& text, py::Arg value) {
    return py::add(text, py::call(py::global(self, id::format), {value}));
}

const Name text_driver_key{"sqlalchemy_vlm."};
const Name text_token_field{"motherduck_token="};
const Name text_plus{"+"};
const Name tmpl_plain{"{db_dialect}{db_driver}:///{db_name}"};
const Name tmpl_motherduck{"{db_dialect}{db_driver}:///{db_name}?{db_qs}"};
const Name tmpl_password{"{db_dialect}{db_driver}:///:{dbpass}@/{db_name}{db_qs}"};
const Name msg_no_motherduck_name{"MotherDuck database name not specified"};
const Name msg_missing_mapping{"Missing database mapping to database {} for user {}."};
const Name msg_missing_autoload{"Missing database credentials for autoload."};
const Name msg_other_driver{"Cannot connect to DuckDB using a different database driver"};
const Name msg_invalid_connstr{"Invalid connection string"};
const Name msg_no_identifier{"DuckDB in-memory databases must have an identifier (e.g. ':memory:db1')"};
const Name msg_forbidden_prefix{"The '{}:' prefix is not allowed in a connection string"};
const Name msg_other_kind{"The definition names {} but its connection string opens {}"};
const Name msg_other_database{"The connection string of the definition opens another database than it names"};
const Name msg_other_inmemory{"The connection string of the definition opens another in-memory database than it "
                              "names; name an in-memory database with {db_name} there"};
const Name text_file_kind{"a database file"};
const Name text_inmemory_kind{"an in-memory database"};
const Name text_motherduck_kind{"a MotherDuck database"};
const Name text_tilde{"~"};

// name.partition("?")[0]: the database a name gives, without its query.
Ref database_part(py::Arg name) { return py::getitem(py::call_method(name, id::partition, {id::question_mark}), 0); }

// A database id as a part of an in-memory name: letters, digits, "_", "."
// and "-" as they are, any other character as "~" and six hex digits.  The
// part holds no ":" (it ends at the first one), no "%" that a URL parser
// decodes, and two ids never give one text.
Ref id_part(py::Arg db_id) {
    Ref text = py::str(db_id);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    int kind = PyUnicode_KIND(text.get());
    const void* data = PyUnicode_DATA(text.get());
    std::string part;
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-') {
            part.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%06x", static_cast<unsigned>(c));
            part.push_back('~');
            part.append(hex);
        }
    }
    return py::steal(PyUnicode_FromStringAndSize(part.data(), static_cast<Py_ssize_t>(part.size())));
}

// The in-memory database of a definition: DuckDB shares a named in-memory
// database with every connection in the process that names it, so the name
// it gets carries the definition's id (":memory:x" of "db1" opens
// ":memory:db1:x").  The definition's own engines share it; no other
// definition can name it.  A bare prefix stays as it is, to be refused.
Ref definition_inmemory_name(py::Arg cls, py::Arg db_id, py::Arg db_name) {
    Ref prefix = py::getattr(cls, id::inmemory_db_prefix);
    auto [base, sep, query] = py::unpack<3>(py::call_method(db_name, id::partition, {id::question_mark}));
    if (py::compare(base, prefix, Py_EQ)) return Ref::borrow(db_name);
    Ref rest = py::steal(PySequence_GetSlice(base.get(), py::len(prefix), PY_SSIZE_T_MAX));
    Ref name = py::add(py::add(prefix, id_part(db_id)), id::colon);
    return py::add(py::add(py::add(name, rest), sep), query);
}

const Name text_duckdb_root{"duckdb:///"};

// An own string that spells the configured in-memory name out, as in
// "duckdb:///:memory:x?threads=1", opens the definition's database too: the
// name is put in its place, text for text.  Anything else is left to the
// check of the parsed string.
Ref spelled_out_name(py::Arg connstr, py::Arg raw, py::Arg unique) {
    Ref spelled = py::add(text_duckdb_root, raw);
    if (!py::truthy(py::startswith(connstr, spelled))) return Ref::borrow(connstr);
    Py_ssize_t n = py::len(spelled);
    Ref next = py::steal(PySequence_GetSlice(connstr, n, n + 1));
    if (py::truthy(next) && py::compare(next, id::question_mark, Py_NE)) return Ref::borrow(connstr);
    Ref rest = py::steal(PySequence_GetSlice(connstr, n, PY_SSIZE_T_MAX));
    return py::add(py::add(text_duckdb_root, unique), rest);
}

const Name& kind_text(Function* self, py::Arg cls, py::Arg name) {
    if (dbname_has_prefix(self, name, id::MOTHERDUCK_DB_PREFIX)) return text_motherduck_kind;
    if (is_inmemory(self, cls, name)) return text_inmemory_kind;
    return text_file_kind;
}

// The engine options are made for the database the definition's name gives
// (its kind, its file's access mode); the connection string must open that
// database and no other.
void check_database_agrees(Function* self, py::Arg cls, py::Arg opened, py::Arg named) {
    if (py::compare(opened, named, Py_EQ)) return;
    const Name& named_kind = kind_text(self, cls, named);
    const Name& opened_kind = kind_text(self, cls, opened);
    Ref message;
    if (&named_kind != &opened_kind) {
        message = py::format(msg_other_kind, {named_kind, opened_kind});
    } else {
        message = Ref::borrow(&named_kind == &text_inmemory_kind ? msg_other_inmemory : msg_other_database);
    }
    py::raise(py::global(self, id::DatabaseConnectionError), {message});
}

// def get_connection_string(cls, ini_settings, db_config, user_config=None):
PyObject* get_connection_string_impl(Function* self, PyObject* const* args) {
    PyObject *cls = args[0], *ini_settings = args[1], *db_config = args[2], *user_config = args[3];
    Ref db_id = py::getattr(db_config, id::db_id);
    Ref db_type = py::getattr(db_config, id::db_type);
    Ref db_encoding = py::getattr(db_config, id::db_encoding);

    Ref db_dialect = py::truthy(py::getattr(db_config, id::db_dialect))
                         ? py::getattr(db_config, id::db_dialect)
                         : py::call_method(py::getattr(cls, id::db_default_dialect), id::get, {db_type, db_type});

    Ref get = py::getattr(ini_settings, id::get);
    Ref ini_db_driver = py::call(get, {py::add(concat_formatted(self, text_driver_key, db_dialect), id::_driver)});
    Ref db_driver;
    if (py::truthy(py::getattr(db_config, id::db_driver))) {
        db_driver = py::getattr(db_config, id::db_driver);
    } else if (py::truthy(ini_db_driver)) {
        db_driver = std::move(ini_db_driver);
    } else if (py::contains(py::getattr(cls, id::db_default_driver), db_type)) {
        db_driver = py::getitem(py::getattr(cls, id::db_default_driver), db_type);
    } else {
        db_driver = Ref::borrow(id::empty_string);
    }

    Ref db_qs = Ref::borrow(id::empty_string);
    Ref db_name = py::getattr(db_config, id::db_name);
    Ref db_pass = Ref::borrow(id::empty_string);

    if (dbname_has_prefix(self, db_name, id::MOTHERDUCK_DB_PREFIX)) {
        // The MotherDuck access token is the password of the database user.
        Ref lowered = py::lower(db_name);
        if (py::compare(lowered, py::global(self, id::MOTHERDUCK_DB_PREFIX), Py_EQ)) {
            py::raise(py::global(self, id::DatabaseConnectionError), {msg_no_motherduck_name},
                      py::kwnames({&id::msg}));
        }
        bool use_db_mapping = py::truthy(user_config);
        Ref db_user;
        auto credentials = [&](Ref pair) {  // db_user, db_pass = pair
            auto [user, pass] = py::unpack<2>(pair);
            db_user = std::move(user);
            db_pass = std::move(pass);
        };
        if (use_db_mapping) {
            credentials(py::call_method(cls, id::_get_credentials, {db_config, user_config}));
            if (db_pass.get() == Py_None && py::compare(py::getattr(user_config, id::user_id), id::admin, Py_EQ)) {
                credentials(py::call_method(db_config, id::get_db_credentials));
            }
        } else {
            credentials(py::call_method(db_config, id::get_db_credentials));
        }
        if (db_pass.get() == Py_None) {
            if (py::truthy(py::getattr(db_config, id::connection))) {
                db_pass = Ref::borrow(id::empty_string);
            } else if (use_db_mapping) {
                Ref user_id = py::getattr(user_config, id::user_id);
                refuse_credentials(self, py::format(msg_missing_mapping, {db_id, user_id}));
            } else {
                refuse_credentials(self, msg_missing_autoload);
            }
        }
        db_pass = py::call(py::global(self, id::quote), {db_pass, id::empty_string}, py::kwnames({&id::safe}));
        if (db_user.get() == Py_None) db_user = Ref::borrow(id::empty_string);
        // Looked up on the module's class, not on cls.
        py::call_method(py::global(self, id::DuckDBVantrel), id::validate_credentials, {db_user, db_pass});
    }

    Ref connstr;
    if (py::truthy(py::getattr(db_config, id::connection))) {
        connstr = py::getattr(db_config, id::connection);
        Ref scheme = py::getattr(py::call(py::global(self, id::urlparse), {connstr}), id::scheme);
        Ref required = py::call_method(py::global(self, id::DB_DEFAULT_DIALECT), id::get, {db_type, db_type});
        if (py::compare(scheme, required, Py_NE)) py::raise(py::global(self, id::HTTPBadRequest), {msg_other_driver});
    } else if (py::compare(py::getattr(db_config, id::db_type), id::duckdb, Py_EQ)) {
        connstr = Ref::borrow(tmpl_plain);
        if (dbname_has_prefix(self, db_name, id::MOTHERDUCK_DB_PREFIX)) {
            db_qs = concat_formatted(self, text_token_field, db_pass);
            connstr = Ref::borrow(tmpl_motherduck);
        }
    } else {
        connstr = Ref::borrow(tmpl_password);
        if (py::truthy(db_driver)) db_driver = concat_formatted(self, text_plus, db_driver);
    }

    Ref name_field =
        is_inmemory(self, cls, db_name) ? definition_inmemory_name(cls, db_id, db_name) : Ref::borrow(db_name.get());
    // A definition's own string is a user template: the real str.format.
    connstr = py::call(py::getattr(connstr, id::format),
                       {db_type, db_encoding, db_dialect, db_driver, db_pass, name_field, db_qs},
                       py::kwnames({&id::db_type, &id::db_encoding, &id::db_dialect, &id::db_driver, &id::dbpass,
                                    &id::db_name, &id::db_qs}));
    if (name_field.get() != db_name.get()) {
        connstr = spelled_out_name(connstr, database_part(db_name), database_part(name_field));
    }
    py::call(py::global(self, id::validate_connection_string), {connstr, ini_settings});

    Ref url, duckdb_db_name;
    pyrt::try_except(
        [&] {
            url = py::call(py::global(self, id::make_url), {connstr});
            duckdb_db_name = py::getattr(url, id::database);
            if (py::compare(duckdb_db_name, Py_None, Py_EQ)) py::raise_object(py::global(self, id::ValueError));
        },
        [&] { return py::global(self, id::ValueError); },
        [&](PyObject*) { py::raise(py::global(self, id::DatabaseConnectionError), {msg_invalid_connstr}); });

    // Only duckdb_engine's own dialect opens the database these checks are for.
    if (py::compare(py::getattr(url, id::drivername), id::duckdb, Py_NE)) {
        py::raise(py::global(self, id::HTTPBadRequest), {msg_other_driver});
    }

    // The query as a whole, once the string is built: text that a name
    // carried into a template counts as options too.  A refusal is raised
    // by returning from the body, not thrown through it: this is the error a
    // user's own connection string meets, and an unwinding costs more than
    // the rest of the refusal.
    Ref query = py::getattr(url, id::query);
    if (Ref refusal = duckdb_settings_refusal(self, query,
                                              dbname_has_prefix(self, duckdb_db_name, id::MOTHERDUCK_DB_PREFIX),
                                              SettingsSource::ConnectionString, Py_None)) {
        return pyrt::raise_object(refusal.get());
    }

    if (is_inmemory(self, cls, db_name)) {
        Ref prefix = py::getattr(cls, id::inmemory_db_prefix);
        if (py::compare(database_part(db_name), prefix, Py_EQ)) {
            py::raise(py::global(self, id::DatabaseConnectionError), {msg_no_identifier});
        }
    }
    // Such a database would be another engine's, a catalog or remote storage.
    if (dbname_has_prefix(self, duckdb_db_name, id::FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES)) {
        Ref pfx = py::getitem(py::call_method(duckdb_db_name, id::split, {id::colon}), 0);
        py::raise(py::global(self, id::DatabaseConnectionError), {py::format(msg_forbidden_prefix, {pfx})});
    }
    check_database_agrees(self, cls, duckdb_db_name, database_part(name_field));
    if (is_inmemory(self, cls, duckdb_db_name)) return connstr.release();
    if (!dbname_has_prefix(self, duckdb_db_name, id::MOTHERDUCK_DB_PREFIX)) {
        // The file's verdict (IOError for a file that is not a database) is
        // handed on by returning, like the refusals above.
        PyObject* call_args[] = {cls, duckdb_db_name.get(), db_id.get()};
        Ref checked = Ref::steal(PyObject_VectorcallMethod(id::check_duckdb_valid_exist, call_args,
                                                           3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!checked) return nullptr;
    }
    return connstr.release();
}

const pyrt::Param params[] = {
    {.name = "cls"}, {.name = "ini_settings"}, {.name = "db_config"}, {.name = "user_config", .dflt = Default::None},
};

}  // namespace

// check_dbname_prefix(db_name, <module global>), both looked up now.
bool dbname_has_prefix(Function* self, py::Arg db_name, const Name& prefix_global) {
    Ref check = py::global(self, id::check_dbname_prefix);
    return py::truthy(py::call(check, {db_name, py::global(self, prefix_global)}));
}

// check_dbname_prefix(db_name, cls.inmemory_db_prefix, case_sensitive_db=True)
bool is_inmemory(Function* self, py::Arg cls, py::Arg db_name) {
    Ref check = py::global(self, id::check_dbname_prefix);
    return py::truthy(py::call(check, {db_name, py::getattr(cls, id::inmemory_db_prefix), Py_True},
                               py::kwnames({&id::case_sensitive_db})));
}

Ref duckdb_settings_refusal(Function* self, py::Arg settings, bool motherduck, SettingsSource source,
                            PyObject* db_id) {
    // for key in list(settings): value = settings[key]
    Ref keys = py::list_of(settings);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); i++) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        if (Ref refusal = setting_refusal(self, key, py::getitem(settings, key).get(), motherduck, source, db_id)) {
            return refusal;
        }
    }
    return {};
}

void check_duckdb_settings(Function* self, py::Arg settings, bool motherduck, SettingsSource source,
                           PyObject* db_id) {
    if (Ref refusal = duckdb_settings_refusal(self, settings, motherduck, source, db_id)) py::raise_object(refusal);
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

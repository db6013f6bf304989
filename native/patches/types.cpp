// The type reflection patches: each reflected column gets the whole type
// DuckDB's own catalog gives it, and a type in DuckDB's spelling becomes the
// nearest SQLAlchemy type.
//
// pg_catalog.format_type() names a LIST, STRUCT, MAP, UNION or ENUM of any
// shape alike ("list", "struct", ...), drops time zones and precisions, and
// has nothing at all for a fixed ARRAY; duckdb_columns() has the full text.
#include "patches/patches.hpp"
#include "patches/query.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace patches {
namespace {

using pyrt::Function;
using pyrt::Name;
using pyrt::Ref;

const Name n_dict{"dict"};
const Name n_list{"list"};
const Name n_prepare_filter_names{"_prepare_filter_names"};
const Name n_columns_query{"_columns_query"};
const Name n_load_enums{"_load_enums"};
const Name n_get_columns_info{"_get_columns_info"};
const Name n_reflect_type{"_reflect_type"};
const Name n_func{"func"};
const Name n_duckdb_columns{"duckdb_columns"};
const Name n_table_valued{"table_valued"};
const Name n_table_oid{"table_oid"};
const Name n_column_index{"column_index"};
const Name n_data_type{"data_type"};
const Name n_c{"c"};
const Name n_pg_attribute{"pg_attribute"};
const Name n_attrelid{"attrelid"};
const Name n_attnum{"attnum"};
const Name n_where{"where"};
const Name n_correlate{"correlate"};
const Name n_scalar_subquery{"scalar_subquery"};
const Name n_label{"label"};
const Name n_add_columns{"add_columns"};
const Name n_execute{"execute"};
const Name n_mappings{"mappings"};
const Name n_pop{"pop"};
const Name n_get{"get"};
const Name n_items{"items"};
const Name n_values{"values"};
const Name n_duckdb_type{"duckdb_type"};
const Name n_format_type{"format_type"};
const Name n_JSON_text{"JSON"};
const Name n_info_cache{"info_cache"};
const Name n_schema{"schema"};
const Name n_star{"*"};
const Name n_name{"name"};
const Name n_visible{"visible"};
const Name n_labels{"labels"};
const Name n_dimensions{"dimensions"};
const Name n_timezone{"timezone"};
const Name n_precision{"precision"};
const Name n_Enum{"Enum"};
const Name n_JSON{"JSON"};

// format_type()'s names of the types whose DuckDB text says more.
const Name kind_names[] = {
    Name{"array"},  // DuckDB 1.5's format_type() for a fixed ARRAY, which 1.4 gives NULL
    Name{"list"},         Name{"struct"},       Name{"map"},         Name{"union"},
    Name{"enum"},         Name{"bignum"},       Name{"timestamptz"}, Name{"timetz"},
    Name{"timestamp_ns"}, Name{"timestamp_ms"}, Name{"timestamp_s"}, Name{"time_ns"},
};

// ---------------------------------------------------- get_multi_columns --

enum ColumnsCell : Py_ssize_t { kPgCatalog, kSelect, kSql };
const char* const columns_freevars[] = {"pg_catalog", "select", "sql"};

using query::call;
using query::get;
using query::method;

Ref equal(const Ref& a, const Ref& b) { return query::compare(a, b, Py_EQ); }

// select(duckdb_columns.c.data_type).where(same table, same column)
//     .correlate(pg_attribute).scalar_subquery().label("duckdb_type")
Ref duckdb_type_column(Function* self) {
    Ref pg_catalog = Ref::borrow(pyrt::cell_contents(self, kPgCatalog));
    Ref select = pg_catalog ? Ref::borrow(pyrt::cell_contents(self, kSelect)) : Ref{};
    Ref sql = select ? Ref::borrow(pyrt::cell_contents(self, kSql)) : Ref{};
    if (!sql) return {};
    Ref columns = method(method(get(sql, n_func), n_duckdb_columns, {}), n_table_valued,
                         {Ref::borrow(n_table_oid), Ref::borrow(n_column_index), Ref::borrow(n_data_type)});
    Ref c = get(columns, n_c);
    Ref pg_attribute = get(pg_catalog, n_pg_attribute);
    Ref attribute_c = get(pg_attribute, n_c);
    Ref subquery = call(select, {get(c, n_data_type)});
    subquery = method(subquery, n_where,
                      {equal(get(c, n_table_oid), get(attribute_c, n_attrelid)),
                       equal(get(c, n_column_index), get(attribute_c, n_attnum))});
    subquery = method(method(subquery, n_correlate, {pg_attribute.dup()}), n_scalar_subquery, {});
    return method(subquery, n_label, {Ref::borrow(n_duckdb_type)});
}

// format_type is None or one of kind_names, or the column is JSON.
int wants_duckdb_type(PyObject* format_type, PyObject* data_type) {
    if (format_type == Py_None) return 1;
    for (const Name& kind : kind_names) {
        if (format_type == kind.get()) return 1;
        int same = PyObject_RichCompareBool(format_type, kind, Py_EQ);
        if (same != 0) return same;
    }
    return PyObject_RichCompareBool(data_type, n_JSON_text, Py_EQ);
}

// {(name,) or (schema, name): rec for rec in self._load_enums(connection, schema="*", info_cache=...)}
Ref load_enums(PyObject* dialect, PyObject* connection, PyObject* kw) {
    Ref info_cache = pyrt::call_method(kw, n_get, {n_info_cache});
    Ref load = info_cache ? pyrt::getattr(dialect, n_load_enums) : Ref{};
    Ref records = load ? pyrt::call_kw(load.get(), {connection, n_star, info_cache.get()},
                                       pyrt::kwnames({&n_schema, &n_info_cache}))
                       : Ref{};
    if (!records) return {};
    Ref enums = Ref::steal(PyDict_New());
    Ref it = enums ? Ref::steal(PyObject_GetIter(records.get())) : Ref{};
    if (!it) return {};
    while (Ref rec = Ref::steal(PyIter_Next(it.get()))) {
        Ref visible = Ref::steal(PyObject_GetItem(rec.get(), n_visible));
        int is_visible = visible ? pyrt::truthy(visible.get()) : -1;
        if (is_visible < 0) return {};
        Ref key;
        if (is_visible) {
            Ref name = Ref::steal(PyObject_GetItem(rec.get(), n_name));
            key = name ? Ref::steal(PyTuple_Pack(1, name.get())) : Ref{};
        } else {
            Ref schema = Ref::steal(PyObject_GetItem(rec.get(), n_schema));
            Ref name = schema ? Ref::steal(PyObject_GetItem(rec.get(), n_name)) : Ref{};
            key = name ? Ref::steal(PyTuple_Pack(2, schema.get(), name.get())) : Ref{};
        }
        if (!key || PyDict_SetItem(enums.get(), key.get(), rec.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return enums;
}

PyObject* patched_get_multi_columns_impl(Function* self, PyObject* const* args) {
    PyObject* dialect = args[0];
    PyObject* connection = args[1];
    PyObject* schema = args[2];
    PyObject* kw = args[6];

    Ref prepared = pyrt::call_method(dialect, n_prepare_filter_names, {args[3]});
    Ref has_filter_names, params;
    if (!prepared || !pyrt::unpack_pair(prepared.get(), &has_filter_names, &params)) return nullptr;
    Ref query = pyrt::call_method(dialect, n_columns_query, {schema, has_filter_names.get(), args[4], args[5]});
    if (!query) return nullptr;
    Ref duckdb_type = duckdb_type_column(self);
    query = duckdb_type ? pyrt::call_method(query.get(), n_add_columns, {duckdb_type.get()}) : Ref{};
    Ref result = query ? pyrt::call_method(connection, n_execute, {query.get(), params.get()}) : Ref{};
    Ref mappings = result ? pyrt::call_method(result.get(), n_mappings, {}) : Ref{};
    Ref it = mappings ? Ref::steal(PyObject_GetIter(mappings.get())) : Ref{};
    Ref rows = it ? Ref::steal(PyList_New(0)) : Ref{};
    Ref dict = rows ? pyrt::global_ref(self, n_dict) : Ref{};
    if (!dict) return nullptr;
    while (Ref mapping = Ref::steal(PyIter_Next(it.get()))) {
        Ref row = pyrt::call(dict.get(), {mapping.get()});
        Ref data_type = row ? pyrt::call_method(row.get(), n_pop, {n_duckdb_type}) : Ref{};
        Ref format_type = data_type ? Ref::steal(PyObject_GetItem(row.get(), n_format_type)) : Ref{};
        if (!format_type) return nullptr;
        if (data_type.get() != Py_None) {
            int wanted = wants_duckdb_type(format_type.get(), data_type.get());
            if (wanted < 0) return nullptr;
            if (wanted && PyObject_SetItem(row.get(), n_format_type, data_type.get()) < 0) return nullptr;
        }
        if (PyList_Append(rows.get(), row.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;

    // DuckDB has no domains.
    Ref domains = Ref::steal(PyDict_New());
    Ref enums = domains ? load_enums(dialect, connection, kw) : Ref{};
    if (!enums) return nullptr;
    Ref columns = pyrt::call_method(dialect, n_get_columns_info, {rows.get(), domains.get(), enums.get(), schema});
    return columns ? pyrt::call_method(columns.get(), n_items, {}).release() : nullptr;
}

const pyrt::Param columns_params[] = {
    {.name = "self"},
    {.name = "connection"},
    {.name = "schema", .dflt = pyrt::Default::None},
    {.name = "filter_names", .dflt = pyrt::Default::None},
    {.name = "scope", .dflt = pyrt::Default::None},
    {.name = "kind", .dflt = pyrt::Default::None},
    {.name = "kw", .kind = pyrt::Kind::VarKeyword},
};

const pyrt::FuncSpec patched_get_multi_columns = {
    .name = "patched_get_multi_columns",
    .qualname = "patch_get_multi_columns.<locals>.patched_get_multi_columns",
    .doc = "Reflects the columns as duckdb_engine does, each with the whole type DuckDB's own catalog gives it.",
    .params = columns_params,
    .return_annotation = nullptr,
    .impl = patched_get_multi_columns_impl,
    .freevars = columns_freevars,
};

PyObject* patch_get_multi_columns_impl(Function* self, PyObject* const*) {
    // Every import comes first: a missing one changes nothing.
    PyObject* globals = self->globals;
    Ref sql_select[2], pg_catalog, dialect;
    if (!pyrt::import_from(globals, "sqlalchemy", 0, {"sql", "select"}, sql_select)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy.dialects.postgresql", 0, {"pg_catalog"}, &pg_catalog)) return nullptr;
    if (!pyrt::import_from(globals, "duckdb_engine", 0, {"Dialect"}, &dialect)) return nullptr;

    Ref closure = make_closure({&pg_catalog, &sql_select[1], &sql_select[0]});
    if (!closure || !install(self, dialect.get(), "get_multi_columns", patched_get_multi_columns, closure.get()))
        return nullptr;
    Py_RETURN_NONE;
}

// --------------------------------------------------------- reflect_type --

enum TypeCell : Py_ssize_t { kARRAY, kENUM, kMap, kPGDialect, kStruct, kTIME, kTIMESTAMP, kUnion, kVarInt, kSqltypes };
const char* const type_freevars[] = {"ARRAY", "ENUM",  "Map",   "PGDialect", "Struct",
                                     "TIME",  "TIMESTAMP", "Union", "VarInt",    "sqltypes"};

Ref type_cell(Function* self, TypeCell i) { return Ref::borrow(pyrt::cell_contents(self, i)); }

Ref text_of(std::string_view s) { return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

std::string_view strip(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// At the commas outside parentheses, brackets and quotes.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char ch = text[i];
        if (quote) {
            if (ch == quote) quote = 0;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        } else if (ch == '(' || ch == '[') {
            depth++;
        } else if (ch == ')' || ch == ']') {
            depth--;
        } else if (ch == ',' && depth == 0) {
            parts.push_back(strip(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    parts.push_back(strip(text.substr(start)));
    return parts;
}

// A quoted name or label has its quote doubled inside.
std::string unquote(std::string_view text, char quote) {
    if (text.size() < 2 || text.front() != quote || text.back() != quote) return std::string(text);
    std::string out;
    std::string_view inner = text.substr(1, text.size() - 2);
    for (size_t i = 0; i < inner.size(); i++) {
        out.push_back(inner[i]);
        if (inner[i] == quote && i + 1 < inner.size() && inner[i + 1] == quote) i++;
    }
    return out;
}

// What one call reflects with: the dialect and the arguments passed on.
struct Reflector {
    Function* self;
    PyObject* dialect;
    PyObject* domains;
    PyObject* enums;
    PyObject* type_description;
    PyObject* collation;

    // self._reflect_type(text, domains, enums, type_description, None)
    Ref reflect(std::string_view text) const {
        Ref t = text_of(text);
        return t ? pyrt::call_method(dialect, n_reflect_type, {t.get(), domains, enums, type_description, Py_None})
                 : Ref{};
    }

    Ref pg_reflect(PyObject* text, PyObject* with_collation) const {
        Ref pg_dialect = type_cell(self, kPGDialect);
        Ref reflect_type = pg_dialect ? pyrt::getattr(pg_dialect.get(), n_reflect_type) : Ref{};
        return reflect_type
                   ? pyrt::call(reflect_type.get(), {dialect, text, domains, enums, type_description, with_collation})
                   : Ref{};
    }

    // "name TYPE, ..." of a STRUCT or UNION; a quoted name may hold blanks.
    Ref fields(std::string_view text) const {
        Ref result = Ref::steal(PyDict_New());
        if (!result) return {};
        for (std::string_view part : split(text)) {
            size_t end;
            if (!part.empty() && part.front() == '"') {
                end = 1;
                while (end < part.size()) {
                    if (part[end] == '"') {
                        if (end + 1 >= part.size() || part[end + 1] != '"') break;
                        end++;
                    }
                    end++;
                }
                end++;
            } else {
                end = 0;
                while (end < part.size() && part[end] != ' ') end++;
            }
            end = std::min(end, part.size());
            Ref name = text_of(unquote(part.substr(0, end), '"'));
            Ref type = name ? reflect(strip(part.substr(end))) : Ref{};
            if (!type || PyDict_SetItem(result.get(), name.get(), type.get()) < 0) return {};
        }
        return result;
    }

    // type(*args, **{key: value})
    Ref make(TypeCell cls, PyObject* args, std::initializer_list<std::pair<const Name*, PyObject*>> kwargs) const {
        Ref type = type_cell(self, cls);
        if (!type) return {};
        Ref kw = Ref::steal(PyDict_New());
        if (!kw) return {};
        for (const auto& [key, value] : kwargs) {
            if (PyDict_SetItem(kw.get(), *key, value) < 0) return {};
        }
        Ref empty;
        if (!args) {
            empty = Ref::steal(PyTuple_New(0));
            if (!empty) return {};
            args = empty.get();
        }
        return Ref::steal(PyObject_Call(type.get(), args, kw.get()));
    }

    Ref enum_type(std::string_view inner) const {
        Ref labels = Ref::steal(PyList_New(0));
        if (!labels) return {};
        for (std::string_view label : split(inner)) {
            Ref text = text_of(unquote(label, '\''));
            if (!text || PyList_Append(labels.get(), text.get()) < 0) return {};
        }
        // DuckDB keeps no link from a column to the named type it was
        // declared with: the one type of exactly these labels is that type.
        Ref list = pyrt::global_ref(self, n_list);
        Ref records = list ? pyrt::call_method(enums, n_values, {}) : Ref{};
        Ref it = records ? Ref::steal(PyObject_GetIter(records.get())) : Ref{};
        if (!it) return {};
        Ref named = Ref::steal(PyList_New(0));
        if (!named) return {};
        while (Ref rec = Ref::steal(PyIter_Next(it.get()))) {
            Ref rec_labels = Ref::steal(PyObject_GetItem(rec.get(), n_labels));
            Ref as_list = rec_labels ? pyrt::call(list.get(), {rec_labels.get()}) : Ref{};
            int same = as_list ? PyObject_RichCompareBool(as_list.get(), labels.get(), Py_EQ) : -1;
            if (same < 0 || (same && PyList_Append(named.get(), rec.get()) < 0)) return {};
        }
        if (PyErr_Occurred()) return {};
        Ref args = Ref::steal(PyList_AsTuple(labels.get()));
        if (!args) return {};
        if (PyList_GET_SIZE(named.get()) == 1) {
            PyObject* rec = PyList_GET_ITEM(named.get(), 0);
            Ref visible = Ref::steal(PyObject_GetItem(rec, n_visible));
            int is_visible = visible ? pyrt::truthy(visible.get()) : -1;
            Ref name = is_visible >= 0 ? Ref::steal(PyObject_GetItem(rec, n_name)) : Ref{};
            if (!name) return {};
            if (is_visible) return make(kENUM, args.get(), {{&n_name, name.get()}});
            Ref schema = Ref::steal(PyObject_GetItem(rec, n_schema));
            return schema ? make(kENUM, args.get(), {{&n_name, name.get()}, {&n_schema, schema.get()}}) : Ref{};
        }
        Ref sqltypes = type_cell(self, kSqltypes);
        Ref plain_enum = sqltypes ? pyrt::getattr(sqltypes.get(), n_Enum) : Ref{};
        return plain_enum ? Ref::steal(PyObject_Call(plain_enum.get(), args.get(), nullptr)) : Ref{};
    }

    Ref precision(TypeCell cls, long digits) const {
        Ref p = Ref::steal(PyLong_FromLong(digits));
        return p ? make(cls, nullptr, {{&n_precision, p.get()}}) : Ref{};
    }

    Ref duckdb_type(std::string_view text) const {
        // T[] (LIST) and T[n] (ARRAY) nest on the right; SQLAlchemy's ARRAY
        // keeps the number of dimensions, it has no place for a fixed size.
        long dimensions = 0;
        while (!text.empty() && text.back() == ']' && text.find('[') != std::string_view::npos) {
            text = text.substr(0, text.rfind('['));
            while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
            dimensions++;
        }
        if (dimensions) {
            Ref item = reflect(text);
            Ref dims = item ? Ref::steal(PyLong_FromLong(dimensions)) : Ref{};
            Ref args = dims ? Ref::steal(PyTuple_Pack(1, item.get())) : Ref{};
            return args ? make(kARRAY, args.get(), {{&n_dimensions, dims.get()}}) : Ref{};
        }

        size_t paren = text.find('(');
        std::string_view head = text.substr(0, paren);
        std::string_view rest = paren == std::string_view::npos ? std::string_view{} : text.substr(paren + 1);
        bool has_inner = paren != std::string_view::npos && !rest.empty() && rest.back() == ')';
        std::string_view inner = has_inner ? rest.substr(0, rest.size() - 1) : std::string_view{};
        if (has_inner && (head == "STRUCT" || head == "UNION")) {
            Ref f = fields(inner);
            Ref args = f ? Ref::steal(PyTuple_Pack(1, f.get())) : Ref{};
            return args ? make(head == "STRUCT" ? kStruct : kUnion, args.get(), {}) : Ref{};
        }
        if (has_inner && head == "MAP") {
            std::vector<std::string_view> parts = split(inner);
            if (parts.size() != 2) {
                PyErr_Format(PyExc_ValueError, parts.size() < 2 ? "not enough values to unpack (expected 2, got %zd)"
                                                                : "too many values to unpack (expected 2)",
                             static_cast<Py_ssize_t>(parts.size()));
                return {};
            }
            Ref key = reflect(parts[0]);
            Ref value = key ? reflect(parts[1]) : Ref{};
            Ref args = value ? Ref::steal(PyTuple_Pack(2, key.get(), value.get())) : Ref{};
            return args ? make(kMap, args.get(), {}) : Ref{};
        }
        if (has_inner && head == "ENUM") return enum_type(inner);
        if (text == "JSON") {
            Ref sqltypes = type_cell(self, kSqltypes);
            Ref json = sqltypes ? pyrt::getattr(sqltypes.get(), n_JSON) : Ref{};
            return json ? pyrt::call(json.get(), {}) : Ref{};
        }
        if (text == "BIGNUM") return make(kVarInt, nullptr, {});
        if (text == "TIMESTAMP WITH TIME ZONE") return make(kTIMESTAMP, nullptr, {{&n_timezone, Py_True}});
        if (text == "TIME WITH TIME ZONE") return make(kTIME, nullptr, {{&n_timezone, Py_True}});
        if (text == "TIMESTAMP_NS") return precision(kTIMESTAMP, 9);
        if (text == "TIMESTAMP_MS") return precision(kTIMESTAMP, 3);
        if (text == "TIMESTAMP_S") return precision(kTIMESTAMP, 0);
        if (text == "TIME_NS") return precision(kTIME, 9);

        // Any other type by the name format_type() gives it.
        static const std::pair<std::string_view, std::string_view> pg_names[] = {
            {"BOOLEAN", "bool"},   {"SMALLINT", "int2"}, {"INTEGER", "int4"},   {"BIGINT", "int8"},
            {"FLOAT", "float4"},   {"DOUBLE", "float8"}, {"DECIMAL", "numeric"}, {"BLOB", "bytea"},
        };
        Ref name;
        for (const auto& [duck, pg] : pg_names) {
            if (head == duck) name = text_of(pg);
        }
        if (!name) {
            if (PyErr_Occurred()) return {};
            name = pyrt::lower(text_of(head).get());
        }
        if (!name) return {};
        if (paren != std::string_view::npos) {
            Ref tail = text_of(text.substr(paren));
            name = tail ? Ref::steal(PyNumber_Add(name.get(), tail.get())) : Ref{};
            if (!name) return {};
        }
        return pg_reflect(name.get(), collation);
    }
};

PyObject* patched_reflect_type_impl(Function* self, PyObject* const* args) {
    Reflector r{self, args[0], args[2], args[3], args[4], args[5]};
    PyObject* format_type = args[1];
    // format_type() writes lower case, DuckDB's catalog upper case.
    if (format_type != Py_None) {
        Ref lowered = pyrt::lower(format_type);
        int same = lowered ? PyObject_RichCompareBool(format_type, lowered.get(), Py_EQ) : -1;
        if (same < 0) return nullptr;
        if (!same) {
            Py_ssize_t size;
            const char* utf8 = PyUnicode_AsUTF8AndSize(format_type, &size);
            if (!utf8) return nullptr;
            return r.duckdb_type(std::string_view(utf8, static_cast<size_t>(size))).release();
        }
    }
    return r.pg_reflect(format_type, r.collation).release();
}

const pyrt::Param type_params[] = {
    {.name = "self"},    {.name = "format_type"},      {.name = "domains"},
    {.name = "enums"},   {.name = "type_description"}, {.name = "collation"},
};

const pyrt::FuncSpec patched_reflect_type = {
    .name = "patched_reflect_type",
    .qualname = "patch_reflect_type.<locals>.patched_reflect_type",
    .doc = "Reflects a type as the PostgreSQL dialect does, and a type in DuckDB's own spelling as the nearest "
           "SQLAlchemy type: LIST and ARRAY, STRUCT, MAP, UNION, ENUM, JSON, BIGNUM, time zones and precisions.",
    .params = type_params,
    .return_annotation = nullptr,
    .impl = patched_reflect_type_impl,
    .freevars = type_freevars,
};

PyObject* patch_reflect_type_impl(Function* self, PyObject* const*) {
    PyObject* globals = self->globals;
    Ref sqltypes, pg[4], pg_dialect, dialect, duck[4];
    if (!pyrt::import_from(globals, "sqlalchemy", 0, {"types"}, &sqltypes)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy.dialects.postgresql", 0, {"ARRAY", "ENUM", "TIME", "TIMESTAMP"}, pg))
        return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy.dialects.postgresql.base", 0, {"PGDialect"}, &pg_dialect))
        return nullptr;
    if (!pyrt::import_from(globals, "duckdb_engine", 0, {"Dialect"}, &dialect)) return nullptr;
    if (!pyrt::import_from(globals, "duckdb_engine.datatypes", 0, {"Map", "Struct", "Union", "VarInt"}, duck))
        return nullptr;

    Ref closure = make_closure({&pg[0], &pg[1], &duck[0], &pg_dialect, &duck[1], &pg[2], &pg[3], &duck[2], &duck[3],
                                &sqltypes});
    if (!closure || !install(self, dialect.get(), "_reflect_type", patched_reflect_type, closure.get()))
        return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

const pyrt::FuncSpec patch_get_multi_columns = {
    .name = "patch_get_multi_columns",
    .qualname = "patch_get_multi_columns",
    .doc = nullptr,
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_get_multi_columns_impl,
};

const pyrt::FuncSpec patch_reflect_type = {
    .name = "patch_reflect_type",
    .qualname = "patch_reflect_type",
    .doc = nullptr,
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_reflect_type_impl,
};

}  // namespace patches

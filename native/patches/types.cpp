// The type reflection patches: each reflected column gets the whole type
// DuckDB's own catalog gives it, and a type in DuckDB's spelling becomes the
// nearest SQLAlchemy type.
//
// pg_catalog.format_type() names a LIST, STRUCT, MAP, UNION or ENUM of any
// shape alike ("list", "struct", ...), drops time zones and precisions, and
// has nothing at all for a fixed ARRAY; duckdb_columns() has the full text.
#include "patches/patches.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace patches {

// The length is passed along, so the view need not end in a zero byte. steal() takes over the new
// reference.
pyrt::Ref text_of(std::string_view s) {
    return pyrt::py::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Removes spaces only, no tabs or line breaks. The result is a view into the same characters and
// lives only as long as they do. Text made of nothing but spaces becomes empty.
std::string_view strip(std::string_view s) {
    while (s.starts_with(' ')) s.remove_prefix(1);
    while (s.ends_with(' ')) s.remove_suffix(1);
    return s;
}

// At the commas outside parentheses, brackets and quotes.
std::vector<std::string_view> split(std::string_view text) {
    // The parts are views into text, not copies. There is always at least one: empty text gives a
    // single empty part. "a INTEGER, b STRUCT(x INTEGER, y INTEGER)" gives two, because the second
    // comma lies at depth 1.
    std::vector<std::string_view> parts;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char ch = text[i];
        // Within quotes only the same quote character counts, so a comma or bracket in a label or
        // name does not split. A doubled quote closes and at once reopens the quotation, which
        // leaves the state right without a special case.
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
    // The last part has no comma after it and is added here.
    parts.push_back(strip(text.substr(start)));
    return parts;
}

// A quoted name or label has its quote doubled inside.
std::string unquote(std::string_view text, char quote) {
    // Text that is not quoted on both sides comes back unchanged, so callers need not check first.
    // The length test keeps a lone quote, which is both first and last character, from making
    // size() - 2 wrap around.
    if (text.size() < 2 || text.front() != quote || text.back() != quote) return std::string(text);
    std::string out;
    std::string_view inner = text.substr(1, text.size() - 2);
    for (size_t i = 0; i < inner.size(); i++) {
        out.push_back(inner[i]);
        // Of a doubled quote one is copied and the second skipped, so 'it''s' becomes it's.
        if (inner[i] == quote && i + 1 < inner.size() && inner[i + 1] == quote) i++;
    }
    return out;
}

namespace {

using pyrt::Function;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

// ---------------------------------------------------- get_multi_columns --

constexpr const char* columns_freevars[] = {"pg_catalog", "select", "sql"};

// data_type is not None and (format_type is None or format_type in (...) or data_type == "JSON")
bool wants_duckdb_type(PyObject* format_type, PyObject* data_type) {
    // format_type()'s names of the types whose DuckDB text says more.
    static PyObject* const kinds = py::names_tuple(
        // "array": DuckDB 1.5's format_type() for a fixed ARRAY, which 1.4 gives as NULL.
        {&id::array, &id::list, &id::kw_struct, &id::map, &id::kw_union, &id::kw_enum, &id::bignum, &id::timestamptz,
         &id::timetz, &id::timestamp_ns, &id::timestamp_ms, &id::timestamp_s, &id::time_ns});
    // A missing data_type comes first and rules out the replacement, so a column that
    // duckdb_columns() did not match keeps what format_type() gave.
    return data_type != Py_None && (format_type == Py_None || py::contains(kinds, format_type) ||
                                    py::compare(data_type, id::JSON, Py_EQ));
}

// dict(((rec["name"],), rec) if rec["visible"] else ((rec["schema"], rec["name"]), rec)
//      for rec in self._load_enums(connection, schema="*", info_cache=kw.get("info_cache")))
Ref load_enums(PyObject* self, PyObject* connection, PyObject* kw) {
    // Collects the enum types of all schemas under the tuple keys the PostgreSQL dialect looks
    // them up by. info_cache is None when the caller gave none.
    Ref load = py::getattr(self, id::_load_enums);
    Ref info_cache = py::call_method(kw, id::get, {id::info_cache});
    // kwnames names the last two values, so only the connection is passed by position.
    Ref records = py::call(load, {connection, id::star, info_cache}, py::kwnames({&id::schema, &id::info_cache}));
    Ref enums = py::dict();
    for (Ref rec : py::iterate(records)) {
        // A visible type is keyed by its name alone, as ("mood",), and any other with its schema,
        // as ("other", "mood"). Types of one name in different schemas thus stay apart when the
        // search path does not reach them.
        Ref key = py::truthy(py::getitem(rec, id::visible))
                      ? py::tuple({py::getitem(rec, id::name)})
                      : py::tuple({py::getitem(rec, id::schema), py::getitem(rec, id::name)});
        py::setitem(enums, key, rec);
    }
    return enums;
}

// Runs the dialect's column query with DuckDB's type text added, corrects format_type row by row,
// and hands the rows to _get_columns_info together with the enums and an empty dict of domains.
PyObject* patched_get_multi_columns_impl(Function* f, PyObject* const* args) {
    PyObject *self = args[0], *connection = args[1], *schema = args[2], *filter_names = args[3],
             *scope = args[4], *kind = args[5], *kw = args[6];
    auto [has_filter_names, params] = py::unpack<2>(py::call_method(self, id::_prepare_filter_names, {filter_names}));
    Ref query = py::call_method(self, id::_columns_query, {schema, has_filter_names, scope, kind});
    Ref pg_catalog = py::cell(f, {columns_freevars, "pg_catalog"});
    Ref select = py::cell(f, {columns_freevars, "select"});
    Ref sql = py::cell(f, {columns_freevars, "sql"});
    // table_valued() names the columns to be read, which makes them available through c below.
    Ref duckdb_columns = py::call_method(py::call_method(py::getattr(sql, id::func), id::duckdb_columns),
                                         id::table_valued, {id::table_oid, id::column_index, id::data_type});
    Ref c = py::getattr(duckdb_columns, id::c);
    Ref pg_attribute = py::getattr(pg_catalog, id::pg_attribute);
    Ref attribute_c = py::getattr(pg_attribute, id::c);
    Ref duckdb_type = py::call(select, {py::getattr(c, id::data_type)});
    // Table oid and column position together pick the one row of duckdb_columns() that describes
    // the current pg_attribute row.
    duckdb_type = py::call_method(
        duckdb_type, id::where,
        {py::richcompare(py::getattr(c, id::table_oid), py::getattr(attribute_c, id::attrelid), Py_EQ),
         py::richcompare(py::getattr(c, id::column_index), py::getattr(attribute_c, id::attnum), Py_EQ)});
    // Tied to the outer pg_attribute, the subquery gives a single value per column of the main
    // query, and NULL if there is no match.
    duckdb_type = py::call_method(py::call_method(duckdb_type, id::correlate, {pg_attribute}), id::scalar_subquery);
    query = py::call_method(query, id::add_columns, {py::call_method(duckdb_type, id::label, {id::duckdb_type})});

    Ref rows = py::list();
    Ref result = py::call_method(py::call_method(connection, id::execute, {query, params}), id::mappings);
    Ref dict = py::global(f, id::dict);  // once, not per row
    for (Ref mapping : py::iterate(result)) {
        // The copy can be changed, unlike the result's own mapping.
        Ref row = py::call(dict, {mapping});
        // Taken out of the row whether or not it is used, so the rows keep the shape
        // _get_columns_info expects.
        Ref data_type = py::call_method(row, id::pop, {id::duckdb_type});
        Ref format_type = py::getitem(row, id::format_type);
        // "struct" thus becomes, for example, "STRUCT(a INTEGER)", from which the fields can be
        // reflected.
        if (wants_duckdb_type(format_type.get(), data_type.get())) py::setitem(row, id::format_type, data_type);
        py::append(rows, row);
    }

    // DuckDB has no domains.
    Ref domains = py::dict();
    // The enums are loaded for each call, even when no column has an enum type, because
    // _get_columns_info takes them here as a finished dict.
    Ref enums = load_enums(self, connection, kw);
    // The order of domains and enums matters, as both are plain dicts and a swap would raise no
    // error here.
    Ref columns = py::call_method(self, id::_get_columns_info, {rows, domains, enums, schema});
    return py::call_method(columns, id::items).release();
}

// kw collects the remaining keywords, and load_enums looks in it for info_cache.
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

PyObject* patch_get_multi_columns_impl(Function* f, PyObject* const*) {
    // Every import comes first: a missing one changes nothing.
    auto [sql, select] = py::import_from(f->globals, "sqlalchemy", {"sql", "select"});
    auto [pg_catalog] = py::import_from(f->globals, "sqlalchemy.dialects.postgresql", {"pg_catalog"});
    auto [Dialect] = py::import_from(f->globals, "duckdb_engine", {"Dialect"});
    // Each name in columns_freevars gets its value here, and the implementation reads it back
    // through py::cell.
    Ref closure = py::closure(columns_freevars, {{"pg_catalog", pg_catalog}, {"select", select}, {"sql", sql}});
    // Set on the class, the function binds like a method, which is why its first parameter is
    // self.
    py::setattr(Dialect, id::get_multi_columns, py::make_function(f, patched_get_multi_columns, closure.get()));
    Py_RETURN_NONE;
}

// --------------------------------------------------------- reflect_type --

// A name of the type reflection's scope as the nested functions read it:
// type("ARRAY"), checked against type_freevars when compiled.
struct TypeName : py::FreeVar {
    consteval TypeName(const char* name) : py::FreeVar(type_freevars, name) {}
};

// The names format_type() gives DuckDB's FLOAT, DOUBLE and BIT.
const pyrt::Name float4{"float4"};
// duckdb_type() turns DOUBLE into this name by its own table, so both spellings end in the same
// branch of pg_reflect().
const pyrt::Name float8{"float8"};
const pyrt::Name bit{"bit"};

// cls(key=value)
Ref with_keyword(py::Arg cls, const pyrt::Name& key, py::Arg value) {
    // kwnames names the only value, so it is passed by keyword and not by position.
    return py::call(cls, {value}, py::kwnames({&key}));
}

// One call of a line's patched_reflect_type: its arguments and the nested
// functions, which both lines share.
struct Reflector {
    // Held by reference, so a Reflector must not outlive the TypeReflection it was made from.
    const TypeReflection& line;

    Ref type(TypeName name) const { return py::cell(line.f, name); }

    // self._reflect_type(text, *pass_on)
    Ref reflect(std::string_view text) const {
        // Goes through the dialect's own attribute and not straight to duckdb_type(), so a nested
        // type passes the same choice between the lower-case and DuckDB spellings as a column's
        // type.
        Ref name = text_of(text);
        // Two slots are for self and the text, which leaves six for the line's arguments. The 2.1
        // line passes three here and the 2.0 line four, and a longer list would need a larger
        // array.
        PyObject* stack[8] = {line.self, name.get()};
        std::copy(line.pass_on.begin(), line.pass_on.end(), stack + 2);
        return py::steal(PyObject_VectorcallMethod(id::_reflect_type, stack,
                                                   2 + line.pass_on.size(),
                                                   nullptr));
    }

    // PGDialect._reflect_type(self, text, *pg_args); DuckDB's FLOAT and
    // DOUBLE as the distinct types they are (duckdb_engine names both
    // FLOAT), and its BIT, which has no fixed length.
    Ref pg_reflect(PyObject* text) const {
        // These three names are answered before the PostgreSQL dialect is asked, since its answer
        // for them would differ.
        if (py::compare(text, float4, Py_EQ)) return py::call(py::getattr(type("sqltypes"), id::REAL));
        if (py::compare(text, float8, Py_EQ)) return py::call(py::getattr(type("sqltypes"), id::DOUBLE));
        if (py::compare(text, bit, Py_EQ)) return with_keyword(type("BIT"), id::varying, Py_True);
        // Taken from PGDialect itself. Through self the call would come back to the patched method
        // and never end.
        Ref reflect_type = py::getattr(type("PGDialect"), id::_reflect_type);
        // The function comes from the class unbound, so self is passed as its first argument.
        PyObject* stack[8] = {line.self, text};
        std::copy(line.pg_args.begin(), line.pg_args.end(), stack + 2);
        return py::steal(PyObject_Vectorcall(reflect_type.get(), stack, 2 + line.pg_args.size(), nullptr));
    }

    // "name TYPE, ..." of a STRUCT or UNION; a quoted name may hold blanks.
    Ref fields(std::string_view text) const {
        // A dict keeps the order of insertion, so the fields stay in the order declared. If a name
        // came twice, the later type would replace the earlier.
        Ref result = py::dict();
        for (std::string_view part : split(text)) {
            size_t end = 0;
            if (part.starts_with('"')) {
                // Searches for the closing quote from just behind the opening one. For "a b"
                // INTEGER it is at index 4, so end becomes 5, the name is a b and the type
                // INTEGER.
                end = 1;
                while (end < part.size()) {
                    if (part[end] == '"') {
                        // A quote followed by a second one is part of the name, and the search
                        // steps over both. At the end of the text substr() gives an empty view,
                        // which ends the loop.
                        if (part.substr(end + 1, 1) != "\"") break;
                        end++;
                    }
                    end++;
                }
                // Steps past the closing quote. If there was none, end already equals the size,
                // and the limit keeps the substr() calls below from starting out of range.
                end = std::min(end + 1, part.size());
            } else {
                while (end < part.size() && part[end] != ' ') end++;
            }
            Ref name = text_of(unquote(part.substr(0, end), '"'));
            // The rest of the part is a whole type and may itself be a STRUCT or a list, which the
            // recursion resolves.
            py::setitem(result, name, reflect(strip(part.substr(end))));
        }
        return result;
    }

    // Builds the enum from its labels and gives it a name only when the known enum records settle
    // which one it is.
    Ref enum_type(std::string_view inner) const {
        Ref labels = py::list();
        // The labels are unquoted before the comparison below, since the records hold them without
        // quotes.
        for (std::string_view label : split(inner)) py::append(labels, text_of(unquote(label, '\'')));
        // DuckDB keeps no link from a column to the named type it was
        // declared with: the one type of exactly these labels is that type.
        Ref named = py::list();
        // The 2.0 line passes the dict itself and no attribute name, while the 2.1 line passes the
        // loader and the attribute to read from it.
        Ref enums = line.enums_attr ? py::getattr(line.enums, *line.enums_attr) : Ref::borrow(line.enums);
        Ref records = py::call_method(enums, id::values);
        Ref list = py::global(line.f, id::list);  // once, not per record
        for (Ref rec : py::iterate(records)) {
            // Each record's labels are turned into a list first, because a Python list never
            // equals a tuple. Order counts too: the labels a, b do not match b, a.
            if (py::compare(py::call(list, {py::getitem(rec, id::labels)}), labels, Py_EQ)) py::append(named, rec);
        }
        // ENUM(*labels, name=..., schema=...) and sqltypes.Enum(*labels)
        Ref args = py::steal(PyList_AsTuple(labels.get()));
        // With two named types of the same labels there is no telling which one the column uses,
        // so that case, like no match at all, gives the unnamed Enum below.
        if (PyList_GET_SIZE(named.get()) == 1) {
            // A borrowed reference, valid while named holds the record.
            PyObject* rec = PyList_GET_ITEM(named.get(), 0);
            bool visible = py::truthy(py::getitem(rec, id::visible));
            Ref cls = type("ENUM");
            Ref kwargs = py::dict();
            py::setitem(kwargs, id::name, py::getitem(rec, id::name));
            // The schema is given only for a type outside the search path, as a visible one is
            // found by its name alone.
            if (!visible) py::setitem(kwargs, id::schema, py::getitem(rec, id::schema));
            return py::call_star(cls, args, kwargs);
        }
        return py::call_star(py::getattr(type("sqltypes"), id::Enum), args);
    }

    // Tries the forms in order: trailing brackets, then types with an inner part, then exact
    // names, and at last the PostgreSQL name. Brackets must come first, since STRUCT(a INTEGER)[]
    // is a list and not a struct.
    Ref duckdb_type(std::string_view text) const {
        // T[] (LIST) and T[n] (ARRAY) nest on the right; SQLAlchemy's ARRAY
        // keeps the number of dimensions, it has no place for a fixed size.
        long dimensions = 0;
        while (text.ends_with(']') && text.find('[') != std::string_view::npos) {
            // Cutting at the last bracket removes one dimension per turn. INTEGER[3][] becomes
            // INTEGER[3] and then INTEGER, with dimensions at 2. Brackets inside a STRUCT stay,
            // because that text ends in a parenthesis.
            text = text.substr(0, text.rfind('['));
            while (text.ends_with(' ')) text.remove_suffix(1);
            dimensions++;
        }
        if (dimensions) {
            Ref cls = type("ARRAY");
            // All dimensions go into one ARRAY, so the element reflected here has no brackets left
            // at its end.
            return py::call(cls, {reflect(text), py::integer(dimensions)}, py::kwnames({&id::dimensions}));
        }

        // For DECIMAL(18,3) head is DECIMAL and inner is 18,3. Without a parenthesis head is the
        // whole text, as substr() accepts npos for a length.
        size_t paren = text.find('(');
        std::string_view head = text.substr(0, paren);
        std::string_view rest = paren == std::string_view::npos ? std::string_view{} : text.substr(paren + 1);
        // The text must also end in the closing parenthesis. Otherwise the nested forms are passed
        // over and it is handled by name at the end.
        bool has_inner = paren != std::string_view::npos && rest.ends_with(')');
        std::string_view inner = has_inner ? rest.substr(0, rest.size() - 1) : std::string_view{};
        if (has_inner && head == "STRUCT") return py::call(type("Struct"), {fields(inner)});
        if (has_inner && head == "UNION") return py::call(type("Union"), {fields(inner)});
        if (has_inner && head == "MAP") {
            Ref cls = type("Map");
            // split() respects nesting, so MAP(VARCHAR, DECIMAL(18,3)) gives two parts and not
            // three.
            std::vector<std::string_view> parts = split(inner);  // key, value = split(inner)
            if (parts.size() != 2) {
                // Raises the error Python's own unpacking would give, in place of reading a part
                // that is not there.
                PyErr_Format(PyExc_ValueError, parts.size() < 2 ? "not enough values to unpack (expected 2, got %zd)"
                                                                : "too many values to unpack (expected 2)",
                             static_cast<Py_ssize_t>(parts.size()));
                pyrt::throw_error();
            }
            // A braced list is evaluated from left to right, so the key is reflected before the
            // value.
            return py::call(cls, {reflect(parts[0]), reflect(parts[1])});
        }
        if (has_inner && head == "ENUM") return enum_type(inner);
        if (text == "JSON") return py::call(py::getattr(type("sqltypes"), id::JSON));
        if (text == "BIGNUM") return py::call(type("VarInt"));
        if (text == "TIMESTAMP WITH TIME ZONE") return with_keyword(type("TIMESTAMP"), id::timezone, Py_True);
        if (text == "TIME WITH TIME ZONE") return with_keyword(type("TIME"), id::timezone, Py_True);
        // precision is the number of decimal digits of a second: 9 for nanoseconds, 3 for
        // milliseconds and 0 for whole seconds.
        if (text == "TIMESTAMP_NS") return with_keyword(type("TIMESTAMP"), id::precision, py::integer(9));
        if (text == "TIMESTAMP_MS") return with_keyword(type("TIMESTAMP"), id::precision, py::integer(3));
        if (text == "TIMESTAMP_S") return with_keyword(type("TIMESTAMP"), id::precision, py::integer(0));
        if (text == "TIME_NS") return with_keyword(type("TIME"), id::precision, py::integer(9));

        // Any other type by the name format_type() gives it.
        static constexpr std::pair<std::string_view, std::string_view> pg_names[] = {
            {"BOOLEAN", "bool"},   {"SMALLINT", "int2"}, {"INTEGER", "int4"},    {"BIGINT", "int8"},
            {"FLOAT", "float4"},   {"DOUBLE", "float8"}, {"DECIMAL", "numeric"}, {"BLOB", "bytea"},
        };
        // The search compares head only, so arguments in parentheses do not hinder a match. A name
        // the table lacks is put in lower case, as VARCHAR to varchar.
        auto pg = std::find_if(std::begin(pg_names), std::end(pg_names), [&](auto& p) { return p.first == head; });
        Ref name = pg != std::end(pg_names) ? text_of(pg->second) : py::lower(text_of(head));
        // The parenthesis and all after it are put back, so DECIMAL(18,3) becomes numeric(18,3)
        // and keeps its precision and scale.
        if (paren != std::string_view::npos) name = py::add(name, text_of(text.substr(paren)));
        // Calls pg_reflect() directly, as the name is now in PostgreSQL's spelling and needs no
        // second parse.
        return pg_reflect(name.get());
    }
};

PyObject* patched_reflect_type_impl(Function* f, PyObject* const* args) {
    PyObject *self = args[0], *domains = args[2], *enums = args[3], *type_description = args[4];
    // Nested types get None in place of the column's collation, while pg_args below carries the
    // real one.
    PyObject* const pass_on[] = {domains, enums, type_description, Py_None};
    PyObject* const pg_args[] = {domains, enums, type_description, args[5]};
    // The null attribute name tells enum_type() that enums is already the dict of records.
    return reflect_type({f, self, enums, nullptr, pass_on, pg_args}, args[1]).release();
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

PyObject* patch_reflect_type_impl(Function* f, PyObject* const*) {
    PyObject* globals = f->globals;
    // All the imports come before the one setattr, so a missing name leaves the dialect's method
    // in place.
    auto [sqltypes] = py::import_from(globals, "sqlalchemy", {"types"});
    auto [ARRAY, BIT, ENUM, TIME, TIMESTAMP] =
        py::import_from(globals, "sqlalchemy.dialects.postgresql", {"ARRAY", "BIT", "ENUM", "TIME", "TIMESTAMP"});
    auto [PGDialect] = py::import_from(globals, "sqlalchemy.dialects.postgresql.base", {"PGDialect"});
    auto [Dialect] = py::import_from(globals, "duckdb_engine", {"Dialect"});
    auto [Map, Struct, Union, VarInt] =
        py::import_from(globals, "duckdb_engine.datatypes", {"Map", "Struct", "Union", "VarInt"});
    // Needs the same names as the closure of the 2.1 patch, because the same Reflector reads both.
    Ref closure = py::closure(type_freevars, {{"ARRAY", ARRAY}, {"BIT", BIT}, {"ENUM", ENUM}, {"Map", Map},
                                              {"PGDialect", PGDialect}, {"Struct", Struct}, {"TIME", TIME},
                                              {"TIMESTAMP", TIMESTAMP}, {"Union", Union}, {"VarInt", VarInt},
                                              {"sqltypes", sqltypes}});
    py::setattr(Dialect, id::_reflect_type, py::make_function(f, patched_reflect_type, closure.get()));
    Py_RETURN_NONE;
}

}  // namespace

Ref reflect_type(const TypeReflection& line, PyObject* format_type) {
    // line outlives r, since both last until this function returns.
    Reflector r{line};
    // format_type() writes lower case, DuckDB's catalog upper case.
    if (format_type == Py_None || py::compare(format_type, py::lower(format_type), Py_EQ)) {
        // "integer" equals its own lower case and goes this way, while "INTEGER[]" does not. None
        // goes this way too, so that the PostgreSQL dialect decides what a missing type becomes.
        return r.pg_reflect(format_type);
    }
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(format_type, &size);
    // Null means that Python has already set an exception, for instance for text that has no UTF-8
    // form, and it is passed on here.
    if (!utf8) pyrt::throw_error();
    // The view points into the string object's own buffer, so format_type must stay alive during
    // the call. The caller's arguments see to that.
    return r.duckdb_type(std::string_view(utf8, static_cast<size_t>(size)));
}

// The patch takes no parameters and works by its effect on duckdb_engine's Dialect class.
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

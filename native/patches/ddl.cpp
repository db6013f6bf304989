// The DDL patches: tables and types as DuckDB creates them.
//
// DuckDB has neither SERIAL nor GENERATED ... AS IDENTITY, which the
// PostgreSQL DDL underneath duckdb_engine renders for an autoincrementing
// integer key and an Identity column: each such column takes its values from
// a sequence of its own, <table>_<column>_seq, created in the text that
// creates the table (so every way a table is created creates it) and dropped
// after the table.  DuckDB's FLOAT is a 4-byte REAL where PostgreSQL's is a
// double, and its one bit string type, BIT, has no fixed length.
#include "patches/patches.hpp"

#include <algorithm>

namespace patches {
namespace {

using pyrt::Function;
using pyrt::Name;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

// ------------------------------------------------------ autoincrement keys --

constexpr const char* base_freevars[] = {"base"};
// A list of free variables works as a key between three places: the FuncSpec that names it, the
// py::closure call that fills it and the py::cell lookup that reads it. A name added here needs a
// value in the py::closure call too.
constexpr const char* sequence_freevars[] = {"Sequence"};

// Filled with the table's name and the column's: table users and column id give users_id_seq.
const Name sequence_name{"{}_{}_seq"};
const Name temp_prefix{"TEMP"};
const Name temporary_prefix{"TEMPORARY"};
const Name quote{"'"};
const Name doubled_quote{"''"};
const Name default_head{" DEFAULT nextval('"};
const Name default_tail{"')"};
const Name not_null{" NOT NULL"};
const Name create_word{"CREATE "};
const Name create_temporary{"CREATE TEMPORARY "};
const Name create_sequence{"SEQUENCE IF NOT EXISTS "};
const Name drop_sequence{"DROP SEQUENCE IF EXISTS "};
// Goes between statements and not after the last, so a table without sequences keeps the text the
// base compiler gives it.
const Name statement_separator{";\n"};
const Name increment_by{" INCREMENT BY "};
const Name start_with{" START WITH "};
const Name min_value{" MINVALUE "};
const Name max_value{" MAXVALUE "};
const Name no_min_value{" NO MINVALUE"};
const Name no_max_value{" NO MAXVALUE"};
const Name cycle_word{" CYCLE"};
const Name no_cycle{" NO CYCLE"};
const Name blank{" "};

// any(prefix.upper() in ("TEMP", "TEMPORARY") for prefix in table._prefixes)
PyObject* is_temporary_impl(Function*, PyObject* const* args) {
    // The whole prefix is compared, in upper case: "temp" and "Temporary" count, while a longer
    // prefix that merely contains the word does not.
    for (Ref prefix : py::iterate(py::getattr(args[1], id::_prefixes))) {
        Ref upper = py::call_method(prefix, id::upper);
        if (py::compare(upper, temp_prefix, Py_EQ) || py::compare(upper, temporary_prefix, Py_EQ)) Py_RETURN_TRUE;
    }
    Py_RETURN_FALSE;
}

// Goes through the Python method and not straight to is_temporary_impl, so a subclass that
// overrides is_temporary is heard here too.
bool is_temporary(py::Arg self, py::Arg table) { return py::truthy(py::call_method(self, id::is_temporary, {table})); }

// The column's sequence, <table>_<column>_seq beside its table: for an
// Identity column, and for the key the PostgreSQL DDL makes SERIAL.
PyObject* key_sequence_impl(Function* f, PyObject* const* args) {
    // The one place that decides whether a column has a sequence and what it is called. The
    // column's default, the CREATE and the DROP each work the name out afresh through here, so the
    // answer may depend on nothing that changes between them; otherwise a default would name a
    // sequence that was never created.
    PyObject *self = args[0], *column = args[1];
    Ref table = py::getattr(column, id::table);
    // An Identity column goes straight to the naming: it need not be a primary key, and a default
    // on it is not looked at.
    if (py::getattr(column, id::identity).get() == Py_None) {
        // In a composite key this picks out the one column the table itself treats as
        // autoincrementing. The columns are compared as objects, since == on SQLAlchemy columns
        // builds an SQL expression and does not answer yes or no.
        if (!py::truthy(py::getattr(column, id::primary_key)) ||
            py::getattr(table, id::_autoincrement_column).get() != column) {
            Py_RETURN_NONE;
        }
        // A key with a default of its own takes its values from there and gets no sequence here.
        // The exception is a Sequence marked optional, which gives way to the database's own
        // means. The isinstance test comes first because other kinds of default need not have an
        // "optional" attribute.
        Ref dflt = py::getattr(column, id::kw_default);
        if (dflt.get() != Py_None && !(py::isinstance(dflt, py::cell(f, {sequence_freevars, "Sequence"})) &&
                                       py::truthy(py::getattr(dflt, id::optional)))) {
            Py_RETURN_NONE;
        }
    }
    // Cut to 63 characters as PostgreSQL names a SERIAL's sequence: the
    // PostgreSQL dialect calls it by that name for a table without RETURNING.
    Ref table_name = py::getattr(table, id::name);
    Ref column_name = py::getattr(column, id::name);
    // The table's name may have 29 characters plus whatever the column's name leaves unused of its
    // own 29. With 60 characters and a column of 10, the limit is 29 + 19 = 48, and the whole name
    // has 48 + 1 + 10 + 4 = 63. With 40 characters on both sides each is cut to 29, again 63 in
    // total.
    table_name = py::steal(
        PySequence_GetSlice(table_name.get(), 0, 29 + std::max<Py_ssize_t>(0, 29 - py::len(column_name))));
    // The same the other way round: beside a table name of 5 characters the column's may have 29 +
    // 24 = 53.
    column_name = py::steal(
        PySequence_GetSlice(column_name.get(), 0, 29 + std::max<Py_ssize_t>(0, 29 - py::len(table_name))));
    Ref preparer = py::getattr(self, id::preparer);
    // Quoted after the cut and as one name, so quotation marks neither count towards the 63
    // characters nor end up in the middle of the name.
    Ref name = py::call_method(preparer, id::quote, {py::format(sequence_name, {table_name, column_name})});
    // A temporary table's sequence is temporary too, in the temporary schema.
    if (is_temporary(self, table)) return name.release();
    // Asked of the preparer, not read from table.schema, so that a schema translation in force
    // applies to the sequence as it does to the table. With no schema the name stays bare.
    Ref schema = py::call_method(preparer, id::schema_for_object, {table});
    if (py::truthy(schema)) {
        name = py::add(py::add(py::call_method(preparer, id::quote_schema, {schema}), id::dot), name);
    }
    return name.release();
}

// self.key_sequence(column), an empty Ref for None.
Ref key_sequence(py::Arg self, py::Arg column) {
    Ref sequence = py::call_method(self, id::key_sequence, {column});
    return sequence.get() == Py_None ? Ref() : std::move(sequence);
}

// str(int(value))
Ref whole(py::Arg value) { return py::str(py::steal(PyNumber_Long(value))); }

// DuckDB's sequences have no CACHE, and cannot refuse a value given for an
// ALWAYS column.
PyObject* sequence_options_impl(Function*, PyObject* const* args) {
    PyObject* identity = args[1];
    Ref options = py::list();
    // A plain autoincrementing key has no Identity: its options are empty and the sequence runs
    // with DuckDB's defaults.
    if (identity != Py_None) {
        // Each text brings its own leading blank, so the result can follow the sequence's name
        // directly: start=100 with increment=10 gives " INCREMENT BY 10 START WITH 100".
        const std::pair<const Name*, const Name*> numbers[] = {
            {&id::increment, &increment_by},
            {&id::start, &start_with},
            {&id::minvalue, &min_value},
            {&id::maxvalue, &max_value},
        };
        for (auto [attr, text] : numbers) {
            Ref value = py::getattr(identity, *attr);
            // Tested against None and not for truth, so that a zero is written: minvalue=0 gives "
            // MINVALUE 0".
            if (value.get() != Py_None) py::append(options, py::add(*text, whole(value)));
        }
        if (py::getattr(identity, id::nominvalue).get() != Py_None) py::append(options, no_min_value);
        if (py::getattr(identity, id::nomaxvalue).get() != Py_None) py::append(options, no_max_value);
        // Three cases: None leaves the choice to the database, a true value writes CYCLE, a false
        // one NO CYCLE.
        Ref cycle = py::getattr(identity, id::cycle);
        if (cycle.get() != Py_None) py::append(options, py::truthy(cycle) ? cycle_word : no_cycle);
    }
    return PyUnicode_Join(id::empty_string, options.get());
}

// base.<method>(self, element, **kw)
Ref call_base(Function* f, const Name& method, PyObject* self, PyObject* element, PyObject* kw) {
    // Does the work of super(): the method is taken from the class kept in the closure and self is
    // passed by hand. Looking it up on self would find the override again and recurse without end.
    Ref found = py::getattr(py::cell(f, {base_freevars, "base"}), method);
    return py::call_star(found, py::tuple({self, element}), kw);
}

// A column with a sequence is written here in full, as in id INTEGER DEFAULT
// nextval('users_id_seq') NOT NULL; the base compiler, which would write SERIAL or an IDENTITY
// clause, sees the other columns alone.
PyObject* get_column_specification_impl(Function* f, PyObject* const* args) {
    PyObject *self = args[0], *column = args[1], *kwargs = args[2];
    Ref sequence = key_sequence(self, column);
    if (!sequence) return call_base(f, id::get_column_specification, self, column, kwargs).release();
    Ref preparer = py::getattr(self, id::preparer);
    Ref type_compiler = py::getattr(py::getattr(self, id::dialect), id::type_compiler_instance);
    // The two names in kwnames belong to the last two values: the column is passed as
    // type_expression and the preparer as identifier_preparer, leaving the type as the positional
    // argument.
    Ref type_text = py::call(py::getattr(type_compiler, id::process),
                             {py::getattr(column, id::type), column, py::getattr(self, id::preparer)},
                             py::kwnames({&id::type_expression, &id::identifier_preparer}));
    Ref colspec = py::add(py::add(py::call_method(preparer, id::format_column, {column}), blank), type_text);
    // The name, already quoted as an identifier, now goes inside a string literal, where a single
    // quote would end the text early. The sequence "o'b_id_seq" is therefore written
    // nextval('"o''b_id_seq"').
    colspec = py::add(py::add(colspec, default_head),
                      py::call_method(sequence, id::replace, {quote, doubled_quote}));
    colspec = py::add(colspec, default_tail);
    // Follows the column's own setting, so an Identity column declared nullable is written without
    // NOT NULL.
    if (!py::truthy(py::getattr(column, id::nullable))) colspec = py::add(colspec, not_null);
    return colspec.release();
}

// The sequences first, in the same text: every way a table is created
// creates them, and a sequence left behind is used again, never reset.
PyObject* visit_create_table_impl(Function* f, PyObject* const* args) {
    PyObject *self = args[0], *create = args[1], *kw = args[2];
    Ref table = py::getattr(create, id::element);
    // The sequence has to be temporary whenever its table is, because key_sequence then gives a
    // name without a schema.
    const Name& head = is_temporary(self, table) ? create_temporary : create_word;
    Ref statements = py::list();
    for (Ref column : py::iterate(py::getattr(table, id::columns))) {
        Ref sequence = key_sequence(self, column);
        if (!sequence) continue;
        // Called for plain keys as well, with None as the identity, which gives no options.
        Ref options = py::call_method(self, id::sequence_options, {py::getattr(column, id::identity)});
        py::append(statements, py::add(py::add(py::add(head, create_sequence), sequence), options));
    }
    // The table comes last because the defaults in its text name the sequences, which must exist
    // by then.
    py::append(statements, call_base(f, id::visit_create_table, self, create, kw));
    return PyUnicode_Join(statement_separator, statements.get());
}

// A sequence cannot be dropped while its table's default uses it.
PyObject* visit_drop_table_impl(Function* f, PyObject* const* args) {
    PyObject *self = args[0], *drop = args[1], *kw = args[2];
    // Starts with the table for the reason above; the sequences follow in column order.
    Ref statements = py::list({call_base(f, id::visit_drop_table, self, drop, kw)});
    for (Ref column : py::iterate(py::getattr(py::getattr(drop, id::element), id::columns))) {
        Ref sequence = key_sequence(self, column);
        // IF EXISTS lets the drop go through for a table that was created without its sequences.
        if (sequence) py::append(statements, py::add(drop_sequence, sequence));
    }
    return PyUnicode_Join(statement_separator, statements.get());
}

// The order of these entries is the order in which the implementations read args[0], args[1] and
// so on.
const pyrt::Param table_params[] = {{.name = "self"}, {.name = "table"}};
const pyrt::Param column_params[] = {{.name = "self"}, {.name = "column"}};
const pyrt::Param identity_params[] = {{.name = "self"}, {.name = "identity"}};
// The keyword arguments arrive collected as the last value, args[2], and are handed on to the base
// compiler unopened.
const pyrt::Param column_spec_params[] = {
    {.name = "self"},
    {.name = "column"},
    {.name = "kwargs", .kind = pyrt::Kind::VarKeyword},
};
const pyrt::Param create_params[] = {
    {.name = "self"},
    {.name = "create"},
    {.name = "kw", .kind = pyrt::Kind::VarKeyword},
};
const pyrt::Param drop_params[] = {
    {.name = "self"},
    {.name = "drop"},
    {.name = "kw", .kind = pyrt::Kind::VarKeyword},
};

const pyrt::FuncSpec is_temporary_def = {
    .name = "is_temporary",
    .qualname = "patch_autoincrement_keys.<locals>.DuckDBDDLCompiler.is_temporary",
    .doc = nullptr,
    .params = table_params,
    .return_annotation = nullptr,
    .impl = is_temporary_impl,
};

// Has the Sequence class as its free variable, where the three overriding methods below have the
// base compiler; is_temporary and sequence_options need neither.
const pyrt::FuncSpec key_sequence_def = {
    .name = "key_sequence",
    .qualname = "patch_autoincrement_keys.<locals>.DuckDBDDLCompiler.key_sequence",
    .doc = nullptr,
    .params = column_params,
    .return_annotation = nullptr,
    .impl = key_sequence_impl,
    .freevars = sequence_freevars,
};

const pyrt::FuncSpec sequence_options_def = {
    .name = "sequence_options",
    .qualname = "patch_autoincrement_keys.<locals>.DuckDBDDLCompiler.sequence_options",
    .doc = nullptr,
    .params = identity_params,
    .return_annotation = nullptr,
    .impl = sequence_options_impl,
};

const pyrt::FuncSpec get_column_specification = {
    .name = "get_column_specification",
    .qualname = "patch_autoincrement_keys.<locals>.DuckDBDDLCompiler.get_column_specification",
    .doc = nullptr,
    .params = column_spec_params,
    .return_annotation = nullptr,
    .impl = get_column_specification_impl,
    .freevars = base_freevars,
};

const pyrt::FuncSpec visit_create_table = {
    .name = "visit_create_table",
    .qualname = "patch_autoincrement_keys.<locals>.DuckDBDDLCompiler.visit_create_table",
    .doc = nullptr,
    .params = create_params,
    .return_annotation = nullptr,
    .impl = visit_create_table_impl,
    .freevars = base_freevars,
};

const pyrt::FuncSpec visit_drop_table = {
    .name = "visit_drop_table",
    .qualname = "patch_autoincrement_keys.<locals>.DuckDBDDLCompiler.visit_drop_table",
    .doc = nullptr,
    .params = drop_params,
    .return_annotation = nullptr,
    .impl = visit_drop_table_impl,
    .freevars = base_freevars,
};

// vars(cls).get(name, cls): the class a patch derived from before, or cls.
Ref underlying(PyObject* cls, const Name& marker) {
    // Reads the class's own __dict__, not its attributes, so a marker inherited from a patched
    // parent does not count. On a first run there is no marker and cls itself comes back; on a
    // second, cls is the class made by the first run and the marker leads to the one beneath it,
    // so patched classes never pile up.
    return py::call_method(py::getattr(cls, id::dunder_dict), id::get, {marker, cls});
}

PyObject* patch_autoincrement_keys_impl(Function* f, PyObject* const*) {
    // Both imports come before any change, so a missing module leaves the dialect as it was.
    auto [Sequence] = py::import_from(f->globals, "sqlalchemy", {"Sequence"});
    auto [Dialect] = py::import_from(f->globals, "duckdb_engine", {"Dialect"});

    // Applied again, the patch derives from the compiler it derived from before.
    Ref base = underlying(py::getattr(Dialect, id::ddl_compiler).get(), id::_base_ddl_compiler);
    Ref base_cell = py::closure(base_freevars, {{"base", base}});
    Ref sequence_cell = py::closure(sequence_freevars, {{"Sequence", Sequence}});
    Ref compiler = py::make_class(
        f->globals, "DuckDBDDLCompiler", "patch_autoincrement_keys.<locals>.DuckDBDDLCompiler",
        py::tuple({base}).get(), "DDL as DuckDB takes it: autoincrementing keys and Identity columns through sequences.",
        [&](PyObject* ns) {
            // The marker that underlying() looks for when the patch is applied again. Without it
            // the next run would derive from this class.
            py::ns_set(ns, "_base_ddl_compiler", base.dup());
            py::ns_set(ns, "is_temporary", py::make_function(f, is_temporary_def));
            py::ns_set(ns, "key_sequence", py::make_function(f, key_sequence_def, sequence_cell.get()));
            py::ns_set(ns, "sequence_options", py::make_function(f, sequence_options_def));
            py::ns_set(ns, "get_column_specification", py::make_function(f, get_column_specification, base_cell.get()));
            py::ns_set(ns, "visit_create_table", py::make_function(f, visit_create_table, base_cell.get()));
            py::ns_set(ns, "visit_drop_table", py::make_function(f, visit_drop_table, base_cell.get()));
        });
    // Set last, on the Dialect class itself, when the new compiler is complete.
    py::setattr(Dialect, id::ddl_compiler, compiler);
    Py_RETURN_NONE;
}

// ------------------------------------------------------------ type names --

constexpr const char* type_freevars[] = {"base"};

const Name double_type{"DOUBLE"};
const Name bit_type{"BIT"};

PyObject* visit_float_impl(Function* f, PyObject* const* args) {
    PyObject *self = args[0], *type = args[1], *kw = args[2];
    // A precision of None or 0 counts as none given; with one, such as 24, the base compiler
    // writes the type. The constant is returned as a new reference, since the caller takes over
    // the one it gets.
    if (!py::truthy(py::getattr(type, id::precision))) return Ref::borrow(double_type.get()).release();
    Ref method = py::getattr(py::cell(f, {type_freevars, "base"}), id::visit_FLOAT);
    return py::call_star(method, py::tuple({self, type}), kw).release();
}

PyObject* visit_bit_impl(Function* f, PyObject* const* args) {
    PyObject *self = args[0], *type = args[1], *kw = args[2];
    // Both conditions are needed: a varying type with a length, and a type that is not varying,
    // are left to the base compiler along with their length.
    if (py::truthy(py::getattr(type, id::varying)) && py::getattr(type, id::length).get() == Py_None) {
        return Ref::borrow(bit_type.get()).release();
    }
    Ref method = py::getattr(py::cell(f, {type_freevars, "base"}), id::visit_BIT);
    return py::call_star(method, py::tuple({self, type}), kw).release();
}

const pyrt::Param visit_type_params[] = {
    {.name = "self"},
    {.name = "type_"},
    {.name = "kw", .kind = pyrt::Kind::VarKeyword},
};

const pyrt::FuncSpec visit_float = {
    .name = "visit_FLOAT",
    .qualname = "patch_type_compiler.<locals>.DuckDBTypeCompiler.visit_FLOAT",
    .doc = nullptr,
    .params = visit_type_params,
    .return_annotation = nullptr,
    .impl = visit_float_impl,
    .freevars = type_freevars,
};

const pyrt::FuncSpec visit_bit = {
    .name = "visit_BIT",
    .qualname = "patch_type_compiler.<locals>.DuckDBTypeCompiler.visit_BIT",
    .doc = nullptr,
    .params = visit_type_params,
    .return_annotation = nullptr,
    .impl = visit_bit_impl,
    .freevars = type_freevars,
};

PyObject* patch_type_compiler_impl(Function* f, PyObject* const*) {
    auto [Dialect] = py::import_from(f->globals, "duckdb_engine", {"Dialect"});

    // Applied again, the patch derives from the compiler it derived from before.
    Ref base = underlying(py::getattr(Dialect, id::type_compiler_cls).get(), id::_base_type_compiler);
    // One closure serves both methods, as they need the same base class.
    Ref closure = py::closure(type_freevars, {{"base", base}});
    Ref compiler = py::make_class(
        f->globals, "DuckDBTypeCompiler", "patch_type_compiler.<locals>.DuckDBTypeCompiler", py::tuple({base}).get(),
        "Types as DuckDB names them: DOUBLE for a Float without a precision, BIT for a bit string.",
        [&](PyObject* ns) {
            // Plays the part _base_ddl_compiler plays for the DDL compiler, under a name of its
            // own so that each patch finds its own base.
            py::ns_set(ns, "_base_type_compiler", base.dup());
            py::ns_set(ns, "visit_FLOAT", py::make_function(f, visit_float, closure.get()));
            py::ns_set(ns, "visit_BIT", py::make_function(f, visit_bit, closure.get()));
        });
    py::setattr(Dialect, id::type_compiler_cls, compiler);
    Py_RETURN_NONE;
}

}  // namespace

// Stands outside the unnamed namespace, as does the spec below, so that other files can refer to
// it; the classes and helpers above stay private to this one.
const pyrt::FuncSpec patch_autoincrement_keys = {
    .name = "patch_autoincrement_keys",
    .qualname = "patch_autoincrement_keys",
    .doc = "Autoincrementing integer keys and Identity columns as DuckDB can have them, which has neither SERIAL nor "
           "GENERATED ... AS IDENTITY: each takes its values from a sequence of its own, created before its table "
           "and dropped after it.",
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_autoincrement_keys_impl,
};

// Touches a different Dialect attribute from the patch above and reads nothing that one sets, so
// the two can be applied in either order.
const pyrt::FuncSpec patch_type_compiler = {
    .name = "patch_type_compiler",
    .qualname = "patch_type_compiler",
    .doc = "Types by the names DuckDB knows them: a Float without a precision is DOUBLE (DuckDB's FLOAT is a 4-byte "
           "REAL, PostgreSQL's a double), and a bit string of no fixed length is BIT, DuckDB's only one.",
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_type_compiler_impl,
};

}  // namespace patches

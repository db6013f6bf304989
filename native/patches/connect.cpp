// The patch installer and the connect patch for MotherDuck.
//
// MotherDuck honours "saas_mode" only from the query string of the database
// string given to duckdb.connect, so for a MotherDuck database configured
// with it the replacement moves the token and the SaaS mode there; every
// other connection is opened exactly as duckdb_engine's own connect does.
#include "patches/patches.hpp"

#include <optional>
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
        py::global(self, id::patch_autoincrement_keys),
        py::global(self, id::patch_type_compiler),
        py::global(self, id::patch_row_counts),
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
// may drop, the functions that may be called and the system views that may
// be read (every other function and system view DuckDB has is refused) and
// the attributes of the DuckDB connection that stay reachable.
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
// Scalar, aggregate, window and macro functions: none that sleeps, reads a
// setting, logs, reads a file, runs SQL text or checkpoints. Blank-separated.
const Name allowed_functions{
    "abs acos acosh add age aggregate ago alias any_value apply approx_count_distinct approx_quantile approx_top_k "
    "arbitrary arg_max arg_max_null arg_max_nulls_last arg_min arg_min_null arg_min_nulls_last argmax argmin "
    "array_agg array_aggr array_aggregate array_append array_apply array_cat array_concat array_contains "
    "array_cosine_distance array_cosine_similarity array_cross_product array_distance array_distinct "
    "array_dot_product array_extract array_filter array_grade_up array_has array_has_all array_has_any "
    "array_indexof array_inner_product array_intersect array_length array_negative_dot_product "
    "array_negative_inner_product array_pop_back array_pop_front array_position array_prepend array_push_back "
    "array_push_front array_reduce array_resize array_reverse array_reverse_sort array_select array_slice "
    "array_sort array_to_json array_to_string array_to_string_comma_default array_transform array_unique "
    "array_value array_where array_zip ascii asin asinh atan atan2 atanh avg bar base64 bin bit_and bit_count "
    "bit_length bit_or bit_position bit_xor bitstring bitstring_agg bool_and bool_or can_cast_implicitly "
    "cardinality cast_to_type cbrt ceil ceiling century char_length character_length chr col_description concat "
    "concat_ws constant_or_null contains corr cos cosh cot count count_if count_star countif covar_pop covar_samp "
    "create_sort_key cume_dist current_catalog current_connection_id current_database current_date "
    "current_localtime current_localtimestamp current_query_id current_role current_schema current_schemas "
    "current_transaction_id current_user currval damerau_levenshtein date_add date_diff date_part date_sub "
    "date_trunc datediff datepart datesub datetrunc day dayname dayofmonth dayofweek dayofyear days_in_month decade "
    "decode degrees dense_rank divide editdist3 element_at encode ends_with entropy enum_code enum_first enum_last "
    "enum_range enum_range_boundary epoch epoch_ms epoch_ns epoch_us equi_width_bins era error even exp factorial "
    "favg fdiv fill filter first first_value flatten floor fmod format format_bytes format_pg_type format_type "
    "formatreadabledecimalsize formatreadablesize from_base64 from_binary from_hex from_json from_json_strict fsum "
    "gamma gcd gen_random_uuid generate_series generate_subscripts geomean geometric_mean get_bit get_block_size "
    "get_current_time get_current_timestamp get_type grade_up greatest greatest_common_divisor group_concat hamming "
    "has_any_column_privilege has_column_privilege has_database_privilege has_foreign_data_wrapper_privilege "
    "has_function_privilege has_language_privilege has_schema_privilege has_sequence_privilege has_server_privilege "
    "has_table_privilege has_tablespace_privilege hash hex histogram histogram_exact hour icu_sort_key ilike_escape "
    "in_search_path instr is_histogram_other_bin isfinite isinf isnan isodow isoyear jaccard jaro_similarity "
    "jaro_winkler_similarity json json_array json_array_length json_contains json_exists json_extract "
    "json_extract_path json_extract_path_text json_extract_string json_group_array json_group_object "
    "json_group_structure json_keys json_merge_patch json_object json_pretty json_quote json_serialize_sql "
    "json_structure json_transform json_transform_strict json_type json_valid json_value julian kahan_sum kurtosis "
    "kurtosis_pop lag last last_day last_value lcase lcm lead least least_common_multiple left left_grapheme len "
    "length length_grapheme levenshtein lgamma like_escape list list_aggr list_aggregate list_any_value list_append "
    "list_apply list_approx_count_distinct list_avg list_bit_and list_bit_or list_bit_xor list_bool_and "
    "list_bool_or list_cat list_concat list_contains list_cosine_distance list_cosine_similarity list_count "
    "list_distance list_distinct list_dot_product list_element list_entropy list_extract list_filter list_first "
    "list_grade_up list_has list_has_all list_has_any list_histogram list_indexof list_inner_product list_intersect "
    "list_kurtosis list_kurtosis_pop list_last list_mad list_max list_median list_min list_mode "
    "list_negative_dot_product list_negative_inner_product list_pack list_position list_prepend list_product "
    "list_reduce list_resize list_reverse list_reverse_sort list_select list_sem list_skewness list_slice list_sort "
    "list_stddev_pop list_stddev_samp list_string_agg list_sum list_transform list_unique list_value list_var_pop "
    "list_var_samp list_where list_zip listagg ln log log10 log2 lower lpad ltrim mad make_date make_time "
    "make_timestamp make_timestamp_ms make_timestamp_ns make_timestamptz make_type map map_concat map_contains "
    "map_contains_entry map_contains_value map_entries map_extract map_extract_value map_from_entries map_keys "
    "map_to_pg_oid map_values max max_by md5 md5_number md5_number_lower md5_number_upper mean median microsecond "
    "millennium millisecond min min_by minute mismatches mod mode month monthname multiply nanosecond nextafter "
    "nextval nfc_normalize normalized_interval not_ilike_escape not_like_escape now nth_value ntile nullif "
    "obj_description octet_length ord parse_dirname parse_dirpath parse_filename parse_formatted_bytes parse_path "
    "percent_rank pg_collation_is_visible pg_conversion_is_visible pg_function_is_visible pg_get_constraintdef "
    "pg_get_expr pg_get_viewdef pg_has_role pg_is_other_temp_schema pg_my_temp_schema pg_opclass_is_visible "
    "pg_operator_is_visible pg_opfamily_is_visible pg_size_pretty pg_table_is_visible pg_ts_config_is_visible "
    "pg_ts_dict_is_visible pg_ts_parser_is_visible pg_ts_template_is_visible pg_type_is_visible pg_typeof pi "
    "position pow power prefix printf product quantile quantile_cont quantile_disc quarter radians random range "
    "rank rank_dense reduce regexp_escape regexp_extract regexp_extract_all regexp_full_match regexp_matches "
    "regexp_replace regexp_split_to_array regexp_split_to_table regr_avgx regr_avgy regr_count regr_intercept "
    "regr_r2 regr_slope regr_sxx regr_sxy regr_syy remap_struct repeat replace replace_type reservoir_quantile "
    "reverse right right_grapheme round round_even roundbankers row row_number row_to_json rpad rtrim second sem "
    "session_user set_bit setseed sha1 sha256 shobj_description sign signbit sin sinh skewness split split_part "
    "sqrt st_asbinary st_astext st_aswkb st_aswkt st_crs st_geomfromwkb st_intersects_extent st_setcrs starts_with "
    "stats stddev stddev_pop stddev_samp str_split str_split_regex strftime string_agg string_split "
    "string_split_regex string_to_array strip_accents strlen strpos strptime struct_concat struct_contains "
    "struct_extract struct_extract_at struct_has struct_indexof struct_insert struct_keys struct_pack "
    "struct_position struct_update struct_values substr substring substring_grapheme subtract suffix sum "
    "sum_no_overflow sumkahan switch tan tanh time_bucket timetz_byte_comparable timezone timezone_hour "
    "timezone_minute to_base to_base64 to_binary to_centuries to_days to_decades to_hex to_hours to_json "
    "to_microseconds to_millennia to_milliseconds to_minutes to_months to_quarters to_seconds to_timestamp to_weeks "
    "to_years today transaction_timestamp translate trim trunc try_strptime txid_current typeof ucase unbin unhex "
    "unicode union_extract union_tag union_value unpivot_list upper url_decode url_encode user uuid "
    "uuid_extract_timestamp uuid_extract_version uuidv4 uuidv7 var_pop var_samp variance variant_extract "
    "variant_normalize variant_to_parquet_variant variant_typeof vector_type version wavg week weekday weekofyear "
    "weighted_avg xor year yearweek "};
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
// The system views of the catalog, minus those that show paths, settings,
// logs or prepared statements.
const Name allowed_views[] = {
    Name{"character_sets"}, Name{"check_constraints"}, Name{"columns"}, Name{"constraint_column_usage"},
    Name{"constraint_table_usage"}, Name{"key_column_usage"}, Name{"referential_constraints"}, Name{"schemata"},
    Name{"table_constraints"}, Name{"tables"}, Name{"views"}, Name{"duckdb_columns"}, Name{"duckdb_constraints"},
    Name{"duckdb_indexes"}, Name{"duckdb_schemas"}, Name{"duckdb_tables"}, Name{"duckdb_types"},
    Name{"duckdb_views"}, Name{"sqlite_master"}, Name{"sqlite_schema"}, Name{"sqlite_temp_master"},
    Name{"sqlite_temp_schema"}, Name{"pg_am"}, Name{"pg_attrdef"}, Name{"pg_attribute"}, Name{"pg_class"},
    Name{"pg_collation"}, Name{"pg_constraint"}, Name{"pg_database"}, Name{"pg_depend"}, Name{"pg_description"},
    Name{"pg_enum"}, Name{"pg_index"}, Name{"pg_indexes"}, Name{"pg_namespace"}, Name{"pg_proc"},
    Name{"pg_sequence"}, Name{"pg_sequences"}, Name{"pg_tables"}, Name{"pg_tablespace"}, Name{"pg_type"},
    Name{"pg_views"},
};
// The session settings SET, RESET and USE may change: where unqualified
// names are looked up.
const Name allowed_settings[] = {Name{"schema"}, Name{"search_path"}};
const Name attributes[] = {
    Name{"begin"},     Name{"close"},    Name{"commit"},  Name{"rollback"},   Name{"description"},
    Name{"rowcount"},  Name{"fetchone"}, Name{"fetchmany"}, Name{"fetchall"}, Name{"fetchdf"},
    Name{"fetch_df"},  Name{"df"},       Name{"fetchnumpy"}, Name{"fetch_arrow_table"},
};
// Verdicts are kept for texts of at most max_verdict_length characters, at
// most max_verdicts of them and max_verdict_chars characters in all.
constexpr Py_ssize_t max_verdicts = 4096;
constexpr Py_ssize_t max_verdict_length = 16384;
constexpr Py_ssize_t max_verdict_chars = 1 << 20;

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

// The tokenizer gives UTF-8 byte offsets: the pieces are cut from the text's
// bytes. Nothing where an offset falls inside a character or out of order:
// such a text is not read at all.
std::optional<Words> token_words(PyObject* duckdb, PyObject* text) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    py::check(data != nullptr);
    Ref tokens = py::list_of(py::call(py::getattr(duckdb, id::tokenize), {text}));
    Py_ssize_t n = PyList_GET_SIZE(tokens.get());
    Words words;
    for (Py_ssize_t i = 0; i < n; i++) {
        auto [start_offset, token_type] = py::unpack<2>(PyList_GET_ITEM(tokens.get(), i));
        Ref end_offset = i + 1 < n ? py::getitem(PyList_GET_ITEM(tokens.get(), i + 1), 0) : py::integer(size);
        Py_ssize_t start = PyLong_AsSsize_t(start_offset.get());
        Py_ssize_t end = PyLong_AsSsize_t(end_offset.get());
        if (PyErr_Occurred()) pyrt::throw_error();
        if (!(0 <= start && start < end && end <= size) || (static_cast<unsigned char>(data[start]) & 0xC0) == 0x80) {
            return std::nullopt;
        }
        Ref piece = py::steal(PyUnicode_DecodeUTF8(data + start, end - start, "strict"));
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
const Name msg_unread{"Permission Error: a statement that cannot be read is not allowed on this database"};
const Name msg_view{"Permission Error: view {} is not allowed on this database"};
const Name msg_function{"Permission Error: function {} is not allowed on this database"};

// "" when every statement of `query` may run, else why the first may not.
Ref refusal_of(PyObject* duckdb, PyObject* connection, PyObject* policy, PyObject* query) {
    TokenTypes t = token_types(duckdb);
    Ref views = py::getitem(policy, id::views);
    Ref functions = py::getitem(policy, id::functions);
    for (Ref statement : py::iterate(py::call_method(connection, id::extract_statements, {query}))) {
        Ref kind = py::getattr(py::getattr(statement, id::type), id::name);
        if (!in(kind.get(), allowed_kinds) && !equal(kind.get(), id::SET)) return py::format(msg_kind, {kind});
        std::optional<Words> read = token_words(duckdb, py::getattr(statement, id::query).get());
        if (!read) return Ref::borrow(msg_unread);
        Words words = std::move(*read);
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
            read = token_words(duckdb, query);
            if (!read) return Ref::borrow(msg_unread);
            words = std::move(*read);
        }
        for (size_t i = 0; i < words.size(); i++) {
            const Word& word = words[i];
            if (!equal(word.type.get(), t.identifier.get()) && !equal(word.type.get(), t.keyword.get())) continue;
            Ref name = name_of(word);
            if (!py::truthy(name)) return Ref::borrow(msg_unread);
            if (py::contains(views, name)) return py::format(msg_view, {name});
            // A name followed by a parenthesis is a call, whatever else it may be.
            if (i + 1 == words.size() || !equal(words[i + 1].type.get(), t.operator_.get())) continue;
            if (py::truthy(py::startswith(words[i + 1].piece, sql_call)) && py::contains(functions, name)) {
                return py::format(msg_function, {name});
            }
        }
    }
    return Ref::borrow(id::empty_string);
}

// frozenset(names), for names as a class body's list gives them.
Ref frozenset_of(std::span<const Name> names) {
    Ref set = py::steal(PyFrozenSet_New(nullptr));
    for (const Name& name : names) py::check(PySet_Add(set.get(), name));
    return set;
}

const Name sql_functions{"SELECT DISTINCT lower(function_name) FROM duckdb_functions()"};
const Name sql_views{"SELECT DISTINCT lower(view_name) FROM duckdb_views() WHERE internal"};

// frozenset(row[0] for row in conn.execute(sql).fetchall())
Ref first_column(PyObject* conn, const Name& sql) {
    Ref names = py::list();
    for (Ref row : py::iterate(py::call_method(py::call_method(conn, id::execute, {sql}), id::fetchall))) {
        py::append(names, py::getitem(row, 0));
    }
    return py::steal(PyFrozenSet_New(names.get()));
}

// What the connections of a database opened as `conn` are checked against:
// every function and system view it has when it is opened that is not
// allowed is refused by name.
PyObject* sealed_policy_of_impl(Function*, PyObject* const* args) {
    PyObject* conn = args[0];
    Ref functions = first_column(conn, sql_functions);
    Ref views = first_column(conn, sql_views);
    Ref allowed = py::steal(PyFrozenSet_New(py::call_method(allowed_functions, id::split).get()));
    functions = py::steal(PyNumber_Subtract(functions.get(), allowed.get()));
    functions = py::steal(PyNumber_Subtract(functions.get(), frozenset_of(allowed_table_functions).get()));
    views = py::steal(PyNumber_Subtract(views.get(), frozenset_of(allowed_views).get()));
    return py::dict({{id::functions, functions}, {id::views, views}, {id::verdicts, py::dict()},
                     {id::verdict_chars, py::integer(0)}})
        .release();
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
        Ref duckdb = py::cell(f, {sealed_freevars, "duckdb"});
        refusal = refusal_of(duckdb.get(), connection.get(), policy.get(), query);
        // Long texts are checked each time: the table stays small.
        Ref length = py::integer(py::len(query));
        if (py::compare(length, py::integer(max_verdict_length), Py_LE)) {
            if (py::len(verdicts) >= max_verdicts ||
                py::compare(py::add(py::getitem(policy, id::verdict_chars), length), py::integer(max_verdict_chars),
                            Py_GT)) {
                py::call_method(verdicts, id::clear);
                py::setitem(policy, id::verdict_chars, py::integer(0));
            }
            py::setitem(verdicts, query, refusal);
            py::setitem(policy, id::verdict_chars, py::add(py::getitem(policy, id::verdict_chars), length));
        }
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
const pyrt::Param sealed_policy_of_params[] = {{.name = "conn"}};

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
const pyrt::FuncSpec sealed_policy_of = {
    .name = "_policy_of", .qualname = SEALED_QUALNAME "_policy_of", .doc = nullptr,
    .params = sealed_policy_of_params, .return_annotation = nullptr, .impl = sealed_policy_of_impl};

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
                if (method.impl == sealed_init_impl) {
                    Ref policy_of = py::make_function(self, sealed_policy_of);
                    py::ns_set(ns, sealed_policy_of.name, py::steal(PyStaticMethod_New(policy_of.get())));
                }
            }
        });
}

// -------------------------------------------------------- patched_connect --

constexpr const char* connect_freevars[] = {
    "ConnectionWrapper", "MOTHERDUCK_DB_PREFIX", "STATEMENT_TIMEOUT", "SealedConnection",
    "__version__",       "apply_config",         "check_dbname_prefix", "duckdb",
    "get_core_config",   "os",                   "sqlalchemy_version",  "supports_user_agent",
    "threading",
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

const Name process_fds{"/proc/self/fd"};

// Whether a descriptor of this process has the file (st_dev, st_ino) open.
// Each is looked at by number: none of the file is opened, as closing one
// would drop the locks this process holds on it.
bool file_is_open(const Connect& c, PyObject* identity) {
    Ref os = py::cell(c.self, {connect_freevars, "os"});
    for (Ref name : py::iterate(py::call(py::getattr(os, id::listdir), {process_fds}))) {
        Ref st;
        Ref fd = py::call(py::global(c.self, id::kw_int), {name});
        pyrt::try_except(
            [&] { st = py::call(py::getattr(os, id::fstat), {fd}); },
            [&] { return py::global(c.self, id::OSError); },
            [](PyObject*) {});  // closed since it was listed
        if (!st) continue;
        Ref st_dev = py::getattr(st, id::st_dev);
        if (py::compare(py::tuple({st_dev, py::getattr(st, id::st_ino)}), identity, Py_EQ)) return true;
    }
    return false;
}

const Name msg_missing_file{"IO Error: database file '{}' does not exist"};
const Name msg_wal_not_file{"IO Error: write-ahead log '{}' is not a regular file"};
const Name msg_replaced_file{
    "IO Error: database file '{}' was replaced while connections to the file it replaced are open; "
    "it is served once they are closed"};
const Name wal_suffix{".wal"};
const Name sql_checkpoint{"CHECKPOINT"};
const Name sql_is_locked{"SELECT current_setting('lock_configuration')"};
const Name sql_disable_files{"SET disabled_filesystems='LocalFileSystem'"};
const Name sql_lock{"SET lock_configuration=true"};
const Name sql_spill_bound{"SET max_temp_directory_size = current_setting('max_temp_directory_size')"};
const Name sql_no_autoload{"SET autoload_known_extensions = false"};
const Name sql_no_autoinstall{"SET autoinstall_known_extensions = false"};

// Opens the engine's database: the root connection every connection is a
// cursor of, sealed as its configuration asks.
Ref open_root(const Connect& c) {
    Ref os = py::cell(c.self, {connect_freevars, "os"});
    Ref duckdb = py::cell(c.self, {connect_freevars, "duckdb"});
    auto isfile = [&](py::Arg path) {
        return py::truthy(py::call(py::getattr(py::getattr(os, id::path), id::isfile), {path}));
    };
    Ref wal = Ref::none();
    if (c.local_file) {
        if (!isfile(c.db)) {
            // DuckDB would create an empty database in its place.
            py::raise(py::getattr(duckdb, id::IOException), {py::format(msg_missing_file, {c.db})});
        }
        wal = py::add(c.db, wal_suffix);
        if (py::truthy(py::call(py::getattr(py::getattr(os, id::path), id::lexists), {wal})) && !isfile(wal)) {
            // DuckDB would block opening a pipe, or write through a link.
            py::raise(py::getattr(duckdb, id::IOException), {py::format(msg_wal_not_file, {wal})});
        }
    }
    // Read-only and in-memory databases need no local file once open.
    bool seal_files = c.sealed && (!c.local_file || py::compare(get(c.config_items, id::access_mode, Ref::none()),
                                                                id::READ_ONLY, Py_EQ));
    // DuckDB keeps a max_temp_directory_size given at start-up without
    // enforcing it, so the bound is set again before the lock.
    Ref lock = c.sealed ? py::call_method(c.config_items, id::pop, {id::lock_configuration, Py_None}) : Ref::none();
    Ref connect = py::getattr(duckdb, id::connect);
    // ** hands the callee a dict of its own, as the interpreter does.
    Ref conn = py::steal(PyObject_Call(connect.get(), c.cargs, py::dict_of(c.cparams).get()));
    Ref identity = Ref::none();
    if (c.local_file) {
        identity = file_identity(c);
        if (!file_is_open(c, identity.get())) {
            // While any connection of a database is open, DuckDB hands out that
            // database for its path again, whatever file the path now names.
            py::call_method(conn, id::close);
            py::raise(py::getattr(duckdb, id::IOException), {py::format(msg_replaced_file, {c.db})});
        }
    }
    prepare_connection(c, conn.get());
    auto is_locked = [&] {
        return py::truthy(
            py::getitem(py::call_method(py::call_method(conn, id::execute, {sql_is_locked}), id::fetchone), 0));
    };
    // A database this process has open already was sealed by its first root.
    if (c.sealed && !is_locked()) {
        pyrt::try_except(
            [&] {
                if (seal_files) py::call_method(conn, id::execute, {sql_disable_files});
                py::call_method(conn, id::execute, {sql_spill_bound});
                // An extension loaded on first use would bring functions the
                // statement check never saw when the database was opened.
                py::call_method(conn, id::execute, {sql_no_autoload});
                py::call_method(conn, id::execute, {sql_no_autoinstall});
                if (py::truthy(lock)) py::call_method(conn, id::execute, {sql_lock});
            },
            [&] { return py::getattr(duckdb, id::Error); },
            // Another engine's root of the same database sealed it meanwhile
            // (each engine opens its root under a lock of its own); the lock
            // is its last step, so the database is sealed whole.
            [&](PyObject* err) {
                if (!is_locked()) py::reraise(err);
            });
    }
    if (c.local_file && !seal_files && isfile(wal)) {
        // A log left by a crash is replayed at open but stays; written back
        // now, it does not grow from one crash to the next.
        py::call_method(conn, id::execute, {sql_checkpoint});
    }
    Ref policy = Ref::none();
    if (c.sealed) {
        policy = py::call_method(py::cell(c.self, {connect_freevars, "SealedConnection"}), id::_policy_of, {conn});
    }
    return py::dict({{id::key, c.key}, {id::conn, conn}, {id::file, identity}, {id::policy, policy}});
}

// The engine's root, if it may serve this connection: opened with the same
// arguments, and its file still the one the path names; else None.
Ref usable_root(const Connect& c, PyObject* attrs) {
    Ref root = get(attrs, id::_sealed_root, Ref::none());
    if (root.get() != Py_None && py::compare(py::getitem(root, id::key), c.key, Py_NE)) root = Ref::none();
    if (root.get() != Py_None && py::getitem(root, id::file).get() != Py_None) {
        Ref identity = pyrt::try_except(
            [&] { return file_identity(c); },
            [&] { return py::global(c.self, id::OSError); },
            [](PyObject*) { return Ref::none(); });
        // The served file is gone or replaced: its old contents are not served.
        if (py::compare(identity, py::getitem(root, id::file), Py_NE)) root = Ref::none();
    }
    return root;
}

// The block of `with root_lock:`, binding `root` as it goes: the engine's
// root, looked at again under the lock, else a new one.
void find_root(const Connect& c, Ref& root) {
    Ref attrs = py::getattr(c.dialect, id::dunder_dict);
    root = usable_root(c, attrs.get());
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
    // A root that serves is taken without a lock: no connection waits for
    // another's look at the file (os.stat lets the interpreter lock go, and
    // a lock held meanwhile would line every connect up behind it).
    Ref attrs = py::getattr(c.dialect, id::dunder_dict);
    Ref root = usable_root(c, attrs.get());
    if (root.get() == Py_None) {
        // Each engine's root is opened under the engine's own lock, made once
        // (setdefault is atomic): a database that is slow to open holds up
        // only its own engine's connections.
        Ref root_lock = get(attrs.get(), id::_sealed_lock, Ref::none());
        if (root_lock.get() == Py_None) {
            Ref lock_type = py::getattr(py::cell(c.self, {connect_freevars, "threading"}), id::Lock);
            root_lock = py::call_method(attrs, id::setdefault, {id::_sealed_lock, py::call(lock_type)});
        }
        root = Ref();
        pyrt::with(root_lock.get(), [&](PyObject*) { find_root(c, root); }, [] {});
        if (!root) py::raise(PyExc_UnboundLocalError, {msg_unbound_root});
    }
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
        {"sqlalchemy_version", sqlalchemy_version},
        {"supports_user_agent", supports_user_agent},
        {"threading", threading},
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

"""Plain-Python reference of ``velmora.dbproxies.duckdb_vlm.patches``.

Importing it imports only logging; duckdb, duckdb_engine, SQLAlchemy and the
sibling modules are imported when a patch is applied. The annotations of
``patched_connect`` are written as strings (there is no ``__future__`` import,
which would be one more import at module import).
"""
import logging

log = logging.getLogger("velmora")


def patch_duckdb():
    patch_functions = [
        patch_duckdb_engine_connect_motherduck__saas_mode,
        patch_get_multi_foreign_keys,
        patch_columns_query,
        patch_pg_class_filter_scope_schema,
        patch_foreign_key_query,
        patch_constraint_queries,
        patch_postgresql_reflection,
        patch_get_multi_columns,
        patch_reflect_type,
        patch_supports_native_decimal,
        patch_wide_integer_types,
        patch_backslash_escapes,
        patch_autoincrement_keys,
        patch_type_compiler,
        patch_row_counts,
    ]
    import sqlalchemy

    # SQLAlchemy 2.1 changed the PostgreSQL reflection internals the patches call.
    if tuple(int(part) for part in sqlalchemy.__version__.split(".")[:2]) >= (2, 1):
        patch_functions.append(patch_sqlalchemy_21_reflection)
    for patch_function in patch_functions:
        patch_function()
    message = "Applied DuckDB patches: {}".format(", ".join(f.__name__ for f in patch_functions))
    log.debug(message)


def patch_duckdb_engine_connect_motherduck__saas_mode():
    """Replace the DuckDB dialect's connect so that a MotherDuck database configured with saas_mode receives its token and saas_mode in the query string of the database string, the only place where duckdb.connect honours saas_mode."""
    from typing import Any  # noqa: F401 - named by the annotations below
    import duckdb
    from duckdb_engine import Dialect
    from duckdb_engine import (
        ConnectionWrapper,
        apply_config,
        get_core_config,
        __version__,
        sqlalchemy_version,
        supports_user_agent,
    )
    # The compiled module takes these from its own package.
    from tests.reference.vantrel import check_dbname_prefix
    from velmora.dbproxies.duckdb_vlm.constants import MOTHERDUCK_DB_PREFIX, STATEMENT_TIMEOUT
    import os
    import threading
    from sqlalchemy import event
    from sqlalchemy.engine import Engine

    # What a connection of a locked-down database may run: statement kinds as
    # DuckDB's parser names them, the kinds of object CREATE may make and DROP
    # may drop, the functions that may be called and the system views that
    # may be read (every other function and system view DuckDB has is refused).
    allowed_kinds = frozenset(["SELECT", "INSERT", "UPDATE", "DELETE", "MERGE_INTO", "CREATE", "DROP", "ALTER",
                               "TRANSACTION"])
    create_prefix = frozenset(["or", "replace", "temp", "temporary", "unique", "persistent"])
    allowed_create = frozenset(["table", "view", "index", "schema", "sequence", "type"])
    # Scalar, aggregate, window and macro functions: none that sleeps, reads
    # a setting, logs, reads a file, runs SQL text or checkpoints.
    allowed_functions = frozenset("""
        abs acos acosh add age aggregate ago alias any_value apply approx_count_distinct approx_quantile approx_top_k
        arbitrary arg_max arg_max_null arg_max_nulls_last arg_min arg_min_null arg_min_nulls_last argmax argmin
        array_agg array_aggr array_aggregate array_append array_apply array_cat array_concat array_contains
        array_cosine_distance array_cosine_similarity array_cross_product array_distance array_distinct
        array_dot_product array_extract array_filter array_grade_up array_has array_has_all array_has_any
        array_indexof array_inner_product array_intersect array_length array_negative_dot_product
        array_negative_inner_product array_pop_back array_pop_front array_position array_prepend array_push_back
        array_push_front array_reduce array_resize array_reverse array_reverse_sort array_select array_slice
        array_sort array_to_json array_to_string array_to_string_comma_default array_transform array_unique
        array_value array_where array_zip ascii asin asinh atan atan2 atanh avg bar base64 bin bit_and bit_count
        bit_length bit_or bit_position bit_xor bitstring bitstring_agg bool_and bool_or can_cast_implicitly
        cardinality cast_to_type cbrt ceil ceiling century char_length character_length chr col_description concat
        concat_ws constant_or_null contains corr cos cosh cot count count_if count_star countif covar_pop covar_samp
        create_sort_key cume_dist current_catalog current_connection_id current_database current_date
        current_localtime current_localtimestamp current_query_id current_role current_schema current_schemas
        current_transaction_id current_user currval damerau_levenshtein date_add date_diff date_part date_sub
        date_trunc datediff datepart datesub datetrunc day dayname dayofmonth dayofweek dayofyear days_in_month decade
        decode degrees dense_rank divide editdist3 element_at encode ends_with entropy enum_code enum_first enum_last
        enum_range enum_range_boundary epoch epoch_ms epoch_ns epoch_us equi_width_bins era error even exp factorial
        favg fdiv fill filter first first_value flatten floor fmod format format_bytes format_pg_type format_type
        formatreadabledecimalsize formatreadablesize from_base64 from_binary from_hex from_json from_json_strict fsum
        gamma gcd gen_random_uuid generate_series generate_subscripts geomean geometric_mean get_bit get_block_size
        get_current_time get_current_timestamp get_type grade_up greatest greatest_common_divisor group_concat hamming
        has_any_column_privilege has_column_privilege has_database_privilege has_foreign_data_wrapper_privilege
        has_function_privilege has_language_privilege has_schema_privilege has_sequence_privilege has_server_privilege
        has_table_privilege has_tablespace_privilege hash hex histogram histogram_exact hour icu_sort_key ilike_escape
        in_search_path instr is_histogram_other_bin isfinite isinf isnan isodow isoyear jaccard jaro_similarity
        jaro_winkler_similarity json json_array json_array_length json_contains json_exists json_extract
        json_extract_path json_extract_path_text json_extract_string json_group_array json_group_object
        json_group_structure json_keys json_merge_patch json_object json_pretty json_quote json_serialize_sql
        json_structure json_transform json_transform_strict json_type json_valid json_value julian kahan_sum kurtosis
        kurtosis_pop lag last last_day last_value lcase lcm lead least least_common_multiple left left_grapheme len
        length length_grapheme levenshtein lgamma like_escape list list_aggr list_aggregate list_any_value list_append
        list_apply list_approx_count_distinct list_avg list_bit_and list_bit_or list_bit_xor list_bool_and
        list_bool_or list_cat list_concat list_contains list_cosine_distance list_cosine_similarity list_count
        list_distance list_distinct list_dot_product list_element list_entropy list_extract list_filter list_first
        list_grade_up list_has list_has_all list_has_any list_histogram list_indexof list_inner_product list_intersect
        list_kurtosis list_kurtosis_pop list_last list_mad list_max list_median list_min list_mode
        list_negative_dot_product list_negative_inner_product list_pack list_position list_prepend list_product
        list_reduce list_resize list_reverse list_reverse_sort list_select list_sem list_skewness list_slice list_sort
        list_stddev_pop list_stddev_samp list_string_agg list_sum list_transform list_unique list_value list_var_pop
        list_var_samp list_where list_zip listagg ln log log10 log2 lower lpad ltrim mad make_date make_time
        make_timestamp make_timestamp_ms make_timestamp_ns make_timestamptz make_type map map_concat map_contains
        map_contains_entry map_contains_value map_entries map_extract map_extract_value map_from_entries map_keys
        map_to_pg_oid map_values max max_by md5 md5_number md5_number_lower md5_number_upper mean median microsecond
        millennium millisecond min min_by minute mismatches mod mode month monthname multiply nanosecond nextafter
        nextval nfc_normalize normalized_interval not_ilike_escape not_like_escape now nth_value ntile nullif
        obj_description octet_length ord parse_dirname parse_dirpath parse_filename parse_formatted_bytes parse_path
        percent_rank pg_collation_is_visible pg_conversion_is_visible pg_function_is_visible pg_get_constraintdef
        pg_get_expr pg_get_viewdef pg_has_role pg_is_other_temp_schema pg_my_temp_schema pg_opclass_is_visible
        pg_operator_is_visible pg_opfamily_is_visible pg_size_pretty pg_table_is_visible pg_ts_config_is_visible
        pg_ts_dict_is_visible pg_ts_parser_is_visible pg_ts_template_is_visible pg_type_is_visible pg_typeof pi
        position pow power prefix printf product quantile quantile_cont quantile_disc quarter radians random range
        rank rank_dense reduce regexp_escape regexp_extract regexp_extract_all regexp_full_match regexp_matches
        regexp_replace regexp_split_to_array regexp_split_to_table regr_avgx regr_avgy regr_count regr_intercept
        regr_r2 regr_slope regr_sxx regr_sxy regr_syy remap_struct repeat replace replace_type reservoir_quantile
        reverse right right_grapheme round round_even roundbankers row row_number row_to_json rpad rtrim second sem
        session_user set_bit setseed sha1 sha256 shobj_description sign signbit sin sinh skewness split split_part
        sqrt st_asbinary st_astext st_aswkb st_aswkt st_crs st_geomfromwkb st_intersects_extent st_setcrs starts_with
        stats stddev stddev_pop stddev_samp str_split str_split_regex strftime string_agg string_split
        string_split_regex string_to_array strip_accents strlen strpos strptime struct_concat struct_contains
        struct_extract struct_extract_at struct_has struct_indexof struct_insert struct_keys struct_pack
        struct_position struct_update struct_values substr substring substring_grapheme subtract suffix sum
        sum_no_overflow sumkahan switch tan tanh time_bucket timetz_byte_comparable timezone timezone_hour
        timezone_minute to_base to_base64 to_binary to_centuries to_days to_decades to_hex to_hours to_json
        to_microseconds to_millennia to_milliseconds to_minutes to_months to_quarters to_seconds to_timestamp to_weeks
        to_years today transaction_timestamp translate trim trunc try_strptime txid_current typeof ucase unbin unhex
        unicode union_extract union_tag union_value unpivot_list upper url_decode url_encode user uuid
        uuid_extract_timestamp uuid_extract_version uuidv4 uuidv7 var_pop var_samp variance variant_extract
        variant_normalize variant_to_parquet_variant variant_typeof vector_type version wavg week weekday weekofyear
        weighted_avg xor year yearweek
    """.split())
    allowed_table_functions = frozenset([
        "range", "generate_series", "unnest", "pragma_table_info", "pragma_show", "pragma_version",
        "pragma_database_size", "pragma_user_agent", "pragma_platform", "duckdb_columns", "duckdb_constraints",
        "duckdb_dependencies", "duckdb_functions", "duckdb_indexes", "duckdb_keywords", "duckdb_schemas",
        "duckdb_sequences", "duckdb_tables", "duckdb_types", "duckdb_views",
    ])
    # The system views of the catalog, minus those that show paths, settings, logs or prepared statements.
    allowed_views = frozenset([
        "character_sets", "check_constraints", "columns", "constraint_column_usage", "constraint_table_usage",
        "key_column_usage", "referential_constraints", "schemata", "table_constraints", "tables", "views",
        "duckdb_columns", "duckdb_constraints", "duckdb_indexes", "duckdb_schemas", "duckdb_tables", "duckdb_types",
        "duckdb_views", "sqlite_master", "sqlite_schema", "sqlite_temp_master", "sqlite_temp_schema", "pg_am",
        "pg_attrdef", "pg_attribute", "pg_class", "pg_collation", "pg_constraint", "pg_database", "pg_depend",
        "pg_description", "pg_enum", "pg_index", "pg_indexes", "pg_namespace", "pg_proc", "pg_sequence",
        "pg_sequences", "pg_tables", "pg_tablespace", "pg_type", "pg_views",
    ])
    # The session settings SET, RESET and USE may change: where unqualified
    # names are looked up.
    allowed_settings = frozenset(["schema", "search_path"])
    attributes = frozenset(["begin", "close", "commit", "rollback", "description", "rowcount", "fetchone",
                            "fetchmany", "fetchall", "fetchdf", "fetch_df", "df", "fetchnumpy", "fetch_arrow_table"])
    # Verdicts are kept for texts of at most max_verdict_length characters,
    # at most max_verdicts of them and max_verdict_chars characters in all.
    max_verdicts = 4096
    max_verdict_length = 16384
    max_verdict_chars = 1 << 20

    def token_name(piece):
        # The name a tokenizer piece starts with: a quoted identifier, or the
        # text before any blank or comment.
        if piece.startswith('"'):
            i = 1
            while i < len(piece):
                if piece[i] == '"':
                    if piece[i + 1:i + 2] != '"':
                        break
                    i += 1
                i += 1
            return piece[1:i].replace('""', '"')
        for sep in ("/*", "--"):
            piece = piece.split(sep)[0]
        parts = piece.split()
        return parts[0] if parts else ""

    def token_words(text):
        # The tokenizer gives UTF-8 byte offsets: the pieces are cut from the
        # text's bytes. None where an offset falls inside a character or out
        # of order: such a text is not read at all.
        data = text.encode()
        tokens = duckdb.tokenize(text)
        words = []
        for i in range(len(tokens)):
            start, token_type = tokens[i]
            end = tokens[i + 1][0] if i + 1 < len(tokens) else len(data)
            if not 0 <= start < end <= len(data) or 0x80 <= data[start] < 0xC0:
                return None
            words.append((token_type, data[start:end].decode().strip()))
        return words

    def setting_refusal(words):
        # The one shape allowed: SET [SESSION] name {= | TO} value, RESET
        # [SESSION] name, USE name[.name], for a name of allowed_settings and
        # a value that is one name or string.
        names = (duckdb.token_type.identifier, duckdb.token_type.keyword)
        while words and words[-1][0] == duckdb.token_type.operator and token_name(words[-1][1]) == ";":
            words = words[:-1]
        verb = token_name(words[0][1]).lower() if words and words[0][0] == duckdb.token_type.keyword else ""
        rest = words[1:]
        if verb == "use":
            shape = [t for t, _ in rest] == [duckdb.token_type.identifier] or (
                [t for t, _ in rest] == [duckdb.token_type.identifier, duckdb.token_type.operator,
                                         duckdb.token_type.identifier] and token_name(rest[1][1]) == ".")
            return "" if shape else "Permission Error: USE takes a schema name on this database"
        if verb not in ("set", "reset"):
            return "Permission Error: SET statements are not allowed on this database"
        if rest and rest[0][0] == duckdb.token_type.keyword and token_name(rest[0][1]).lower() == "session":
            rest = rest[1:]
        name = token_name(rest[0][1]).lower() if rest and rest[0][0] in names else ""
        if name not in allowed_settings:
            return "Permission Error: {} {} is not allowed on this database".format(verb.upper(), name)
        if verb == "reset":
            shape = len(rest) == 1
        else:
            shape = (len(rest) == 3
                     and (rest[1][0], token_name(rest[1][1]).lower()) in (
                         (duckdb.token_type.operator, "="), (duckdb.token_type.keyword, "to"))
                     and rest[2][0] in (duckdb.token_type.identifier, duckdb.token_type.string_const))
        if not shape:
            return "Permission Error: SET {} takes one name or string on this database".format(name)
        return ""

    def refusal_of(connection, policy, query):
        unread = "Permission Error: a statement that cannot be read is not allowed on this database"
        views, functions = policy["views"], policy["functions"]
        for statement in connection.extract_statements(query):
            kind = statement.type.name
            if kind not in allowed_kinds and kind != "SET":
                return "Permission Error: {} statements are not allowed on this database".format(kind)
            text = statement.query
            words = token_words(text)
            if words is None:
                return unread
            if kind == "SET":
                refusal = setting_refusal(words)
                if refusal:
                    return refusal
                continue
            if kind in ("CREATE", "DROP"):
                made = ""
                for token_type, piece in words[1:]:
                    made = token_name(piece).lower()
                    if made not in create_prefix:
                        break
                if made not in allowed_create:
                    # A CREATE without text of its own makes what cannot be seen.
                    return "Permission Error: {} {}statements are not allowed on this database".format(
                        kind, made.upper() + " " if made else "")
            if not words:
                # Some statements DuckDB makes of one (a PIVOT's) carry no text
                # of their own: the whole text is what they were made of.
                words = token_words(query)
                if words is None:
                    return unread
            for i in range(len(words)):
                token_type, piece = words[i]
                if token_type not in (duckdb.token_type.identifier, duckdb.token_type.keyword):
                    continue
                name = token_name(piece).lower()
                if not name:
                    return unread
                if name in views:
                    return "Permission Error: view {} is not allowed on this database".format(name)
                # A name followed by a parenthesis is a call, whatever else it may be.
                if i + 1 == len(words) or words[i + 1][0] != duckdb.token_type.operator:
                    continue
                if words[i + 1][1].startswith("(") and name in functions:
                    return "Permission Error: function {} is not allowed on this database".format(name)
        return ""

    class SealedConnection:
        """A DuckDB connection of a locked-down database: runs only the statements that serving it needs."""

        def __init__(self, connection, policy, timeout):
            # The policy, not the root: a closed connection kept by a
            # traceback must not keep the database open.
            self._connection = connection
            self._policy = policy
            self._timeout = timeout

        @staticmethod
        def _policy_of(conn):
            # What the connections of a database opened as `conn` are checked
            # against: every function and system view it has when it is opened
            # that is not allowed is refused by name.
            functions = frozenset(row[0] for row in conn.execute(
                "SELECT DISTINCT lower(function_name) FROM duckdb_functions()").fetchall())
            views = frozenset(row[0] for row in conn.execute(
                "SELECT DISTINCT lower(view_name) FROM duckdb_views() WHERE internal").fetchall())
            return {"functions": functions - allowed_functions - allowed_table_functions,
                    "views": views - allowed_views, "verdicts": {}, "verdict_chars": 0}

        def _check(self, query):
            policy = self._policy
            verdicts = policy["verdicts"]
            refusal = verdicts.get(query)
            if refusal is None:
                refusal = refusal_of(self._connection, policy, query)
                # Long texts are checked each time: the table stays small.
                if len(query) <= max_verdict_length:
                    if len(verdicts) >= max_verdicts or policy["verdict_chars"] + len(query) > max_verdict_chars:
                        verdicts.clear()
                        policy["verdict_chars"] = 0
                    verdicts[query] = refusal
                    policy["verdict_chars"] += len(query)
            if refusal:
                raise duckdb.PermissionException(refusal)

        def execute(self, query, parameters=None):
            self._check(query)
            if parameters is None:
                self._watched("execute", (query,), {})
            else:
                self._watched("execute", (query, parameters), {})
            return self

        def executemany(self, query, parameters=None):
            self._check(query)
            if parameters is None:
                self._watched("executemany", (query,), {})
            else:
                self._watched("executemany", (query, parameters), {})
            return self

        # DuckDB streams a result, so a statement's work goes on in its fetches.
        def fetchone(self, *args, **kwargs):
            return self._watched("fetchone", args, kwargs)

        def fetchmany(self, *args, **kwargs):
            return self._watched("fetchmany", args, kwargs)

        def fetchall(self, *args, **kwargs):
            return self._watched("fetchall", args, kwargs)

        def fetchdf(self, *args, **kwargs):
            return self._watched("fetchdf", args, kwargs)

        def fetch_df(self, *args, **kwargs):
            return self._watched("fetch_df", args, kwargs)

        def df(self, *args, **kwargs):
            return self._watched("df", args, kwargs)

        def fetchnumpy(self, *args, **kwargs):
            return self._watched("fetchnumpy", args, kwargs)

        def fetch_arrow_table(self, *args, **kwargs):
            return self._watched("fetch_arrow_table", args, kwargs)

        def _watched(self, method, args, kwargs):
            # One DuckDB call of the connection, interrupted by the watchdog
            # when it runs past the time limit.
            connection = self._connection
            call = getattr(connection, method)
            timeout = self._timeout
            policy = self._policy
            watch = _watchdog().watch(connection, policy, timeout)
            try:
                # An engine disposed of runs nothing more on its connections.
                if policy.get("stopped"):
                    raise duckdb.InterruptException("INTERRUPT Error: Interrupted!")
                return call(*args, **kwargs)
            except duckdb.InterruptException:
                # An interrupt of its own (the engine disposed of, another
                # thread) goes on as DuckDB raised it.
                if watch.state != _TIMED_OUT:
                    raise
                raise duckdb.InterruptException(
                    "INTERRUPT Error: the statement ran past its time limit of {} s".format(format(timeout, "g")))
            finally:
                _watchdog().done(watch)

        def __getattr__(self, name):
            if name in attributes:
                return getattr(self._connection, name)
            raise AttributeError("'SealedConnection' object has no attribute '{}'".format(name))

    def patched_connect(self, *cargs: "Any", **cparams: "Any") -> "ConnectionWrapper":
        core_keys = get_core_config()
        preload_extensions = cparams.pop("preload_extensions", [])
        # The bound of every statement on a locked-down connection: never an
        # argument of duckdb.connect.
        statement_timeout = float(cparams.pop("statement_timeout", STATEMENT_TIMEOUT))
        # A copy: the engine's own mapping is shared by every connect.
        config = dict(cparams.get("config", {}))
        cparams["config"] = config
        config.update(cparams.pop("url_config", {}))

        # Settings that are not core settings are applied after connecting.
        ext = {k: config.pop(k) for k in list(config) if k not in core_keys}
        if supports_user_agent:
            user_agent = "duckdb_engine/" + str(__version__) + "(sqlalchemy/" + str(sqlalchemy_version) + ")"
            if "custom_user_agent" in config:
                user_agent = user_agent + " " + str(config["custom_user_agent"])
            config["custom_user_agent"] = user_agent

        filesystems = cparams.pop("register_filesystems", [])
        config_items = cparams.get("config", {})
        db = cparams.get("database", "")

        if "saas_mode" in config_items and check_dbname_prefix(db, MOTHERDUCK_DB_PREFIX):
            # MotherDuck honours saas_mode only from the database string's query.
            qs_params = {
                "motherduck_token": config_items.pop("motherduck_token", None),
                "saas_mode": config_items.pop("saas_mode", None),
            }
            qs_string = "&".join(str(key) + "=" + str(value) for key, value in qs_params.items() if value)
            connstr = str(db) + "?" + qs_string
            conn = duckdb.connect(connstr, config=config_items)
            for extension in preload_extensions:
                conn.execute("LOAD " + str(extension))
            for filesystem in filesystems:
                conn.register_filesystem(filesystem)
            apply_config(self, conn, ext)
            return ConnectionWrapper(conn)

        # One database instance per engine, kept open by a root connection:
        # every connection is a cursor of it, so none waits for (or races with)
        # a database start or shutdown.
        # A copy: the configuration is changed on its way to duckdb.connect.
        key = (cargs, dict(cparams, config=dict(config_items)), ext)
        sealed = config_items.get("enable_external_access", True) is False
        local_file = sealed and type(db) is str and db != "" and not db.startswith(":memory:")
        # A root that serves is taken without a lock: no connection waits for
        # another's look at the file (os.stat lets the interpreter lock go,
        # and a lock held meanwhile would line every connect up behind it).
        root = _usable_root(self, key, db)
        if root is None:
            # Each engine's root is opened under the engine's own lock, made
            # once (setdefault is atomic): a database that is slow to open
            # holds up only its own engine's connections.
            root_lock = vars(self).get("_sealed_lock")
            if root_lock is None:
                root_lock = vars(self).setdefault("_sealed_lock", threading.Lock())
            with root_lock:
                # Looked at again under the lock.
                root = _usable_root(self, key, db)
                if root is None:
                    vars(self).pop("_sealed_root", None)
                    wal = None
                    if local_file:
                        if not os.path.isfile(db):
                            # DuckDB would create an empty database in its place.
                            raise duckdb.IOException("IO Error: database file '{}' does not exist".format(db))
                        wal = db + ".wal"
                        if os.path.lexists(wal) and not os.path.isfile(wal):
                            # DuckDB would block opening a pipe, or write through a link.
                            raise duckdb.IOException(
                                "IO Error: write-ahead log '{}' is not a regular file".format(wal))
                    # Read-only and in-memory databases need no local file once open.
                    seal_files = sealed and (not local_file or config_items.get("access_mode") == "READ_ONLY")
                    # DuckDB keeps a max_temp_directory_size given at start-up
                    # without enforcing it, so the bound is set again before the lock.
                    lock = config_items.pop("lock_configuration", None) if sealed else None
                    conn = duckdb.connect(*cargs, **cparams)
                    identity = None
                    if local_file:
                        st = os.stat(db)
                        identity = (st.st_dev, st.st_ino)
                        # Whether a descriptor of this process has that file open. Each is
                        # looked at by number: none of the file is opened, as closing one
                        # would drop the locks this process holds on it.
                        is_open = False
                        for name in os.listdir("/proc/self/fd"):
                            try:
                                st = os.fstat(int(name))
                            except OSError:
                                continue  # closed since it was listed
                            if (st.st_dev, st.st_ino) == identity:
                                is_open = True
                                break
                        if not is_open:
                            # While any connection of a database is open, DuckDB hands out that
                            # database for its path again, whatever file the path now names.
                            conn.close()
                            raise duckdb.IOException(
                                "IO Error: database file '{}' was replaced while connections to the file it "
                                "replaced are open; it is served once they are closed".format(db))
                    for extension in preload_extensions:
                        conn.execute("LOAD " + str(extension))
                    for filesystem in filesystems:
                        conn.register_filesystem(filesystem)
                    apply_config(self, conn, ext)
                    # A database this process has open already was sealed by its first root.
                    if sealed and not conn.execute("SELECT current_setting('lock_configuration')").fetchone()[0]:
                        try:
                            if seal_files:
                                conn.execute("SET disabled_filesystems='LocalFileSystem'")
                            conn.execute("SET max_temp_directory_size = current_setting('max_temp_directory_size')")
                            # An extension loaded on first use would bring functions
                            # the statement check never saw when the database was opened.
                            conn.execute("SET autoload_known_extensions = false")
                            conn.execute("SET autoinstall_known_extensions = false")
                            if lock:
                                conn.execute("SET lock_configuration=true")
                        except duckdb.Error:
                            # Another engine's root of the same database sealed it
                            # meanwhile (each engine opens its root under a lock of
                            # its own); the lock is its last step, so the database
                            # is sealed whole.
                            if not conn.execute("SELECT current_setting('lock_configuration')").fetchone()[0]:
                                raise
                    if local_file and not seal_files and os.path.isfile(wal):
                        # A log left by a crash is replayed at open but stays; written
                        # back now, it does not grow from one crash to the next.
                        conn.execute("CHECKPOINT")
                    policy = None
                    if sealed:
                        policy = SealedConnection._policy_of(conn)
                    root = {"key": key, "conn": conn, "file": identity, "policy": policy}
                    self._sealed_root = root
        conn = root["conn"].cursor()
        if root["policy"] is not None:
            conn = SealedConnection(conn, root["policy"], statement_timeout)
        return ConnectionWrapper(conn)

    def release_root(engine):
        # SQLAlchemy's reflection caches keep dialects alive: an engine's
        # database is let go when the engine is disposed of, not when its
        # dialect is collected.
        root = vars(engine.dialect).pop("_sealed_root", None)
        if root is not None:
            policy = root["policy"]
            # Its statements stop with it, running and later ones: a server
            # closing its databases does not wait for them.
            if policy is not None:
                policy["stopped"] = True
                _interrupt_watched(policy)

    previous = vars(Dialect).get("_sealed_release")
    if previous is not None and event.contains(Engine, "engine_disposed", previous):
        event.remove(Engine, "engine_disposed", previous)
    Dialect._sealed_release = release_root
    event.listen(Engine, "engine_disposed", release_root)
    Dialect.connect = patched_connect


def patch_get_multi_foreign_keys():
    """
    ************************************************************************
    Fixes an issue of the DuckDB dialect, which uses the PostgreSQL dialect
    underneath. Stands in for get_multi_foreign_keys of class
    PGDialect_psycopg2 in sqlalchemy.dialects.postgresql.psycopg2.
    ************************************************************************
    """
    from collections import defaultdict
    from sqlalchemy.engine.reflection import ReflectionDefaults
    from duckdb_engine import Dialect

    def patched_get_multi_foreign_keys(
        self,
        connection,
        schema,
        filter_names,
        scope,
        kind,
        postgresql_ignore_search_path=False,
        **kw,
    ):
        """
        ************************************************************************
        Fixes an issue of the DuckDB dialect, which uses the PostgreSQL dialect
        underneath. Stands in for get_multi_foreign_keys of class
        PGDialect_psycopg2 in sqlalchemy.dialects.postgresql.psycopg2.
        ************************************************************************
        """
        has_filter_names, params = self._prepare_filter_names(filter_names)
        query = self._foreing_key_query(schema, has_filter_names, scope, kind)
        result = connection.execute(query, params)

        fkeys = defaultdict(list)
        default = ReflectionDefaults.foreign_keys
        # A dialect whose database keeps no constraint comments gives none.
        keep_comments = self.supports_constraint_comments
        # The column lists come as DuckDB keeps them, not as definition text:
        # quoted names, commas inside names and self references read as they are.
        for table_name, conname, constrained_columns, conschema, referred_table, referred_columns, comment in result:
            # A table without foreign keys comes as one row without a name.
            if conname == None or conname == "":  # noqa: E711 - an equality test
                fkeys[(schema, table_name)] = default()
                continue
            table_fks = fkeys[(schema, table_name)]
            # DuckDB's foreign keys refer to a table of their own schema.
            if postgresql_ignore_search_path and conschema != self.default_schema_name:
                referred_schema = conschema
            else:
                referred_schema = schema
            fkey_d = {
                "name": conname,
                "constrained_columns": list(constrained_columns),
                "referred_schema": referred_schema,
                "referred_table": referred_table,
                "referred_columns": list(referred_columns),
                # DuckDB has no ON DELETE / ON UPDATE actions, MATCH or deferrable keys.
                "options": {},
            }
            if keep_comments:
                fkey_d["comment"] = comment
            table_fks.append(fkey_d)
        return fkeys.items()

    Dialect.get_multi_foreign_keys = patched_get_multi_foreign_keys
    # The rows it reads are those of the dialect's foreign-key query.
    patch_foreign_key_query()


def patch_columns_query():
    from duckdb_engine import Dialect
    from sqlalchemy.dialects.postgresql.types import REGCLASS, OID
    from sqlalchemy import sql, select
    from sqlalchemy import types as sqltypes
    from sqlalchemy.sql import bindparam

    def _columns_query(self, schema, has_filter_names, scope, kind):
        # Like the PostgreSQL dialect's query, without pg_collation, which
        # DuckDB's catalog does not have; the collation is always NULL.
        from sqlalchemy.dialects.postgresql import pg_catalog

        if self.server_version_info >= (12,):
            generated = pg_catalog.pg_attribute.c.attgenerated.label("generated")
        else:
            generated = sql.null().label("generated")

        if self.server_version_info >= (10,):
            identity = sql.case(
                (
                    pg_catalog.pg_attribute.c.attidentity != "",
                    select(
                        sql.func.json_build_object(
                            "always",
                            pg_catalog.pg_attribute.c.attidentity == "a",
                            "start",
                            pg_catalog.pg_sequence.c.seqstart,
                            "increment",
                            pg_catalog.pg_sequence.c.seqincrement,
                            "minvalue",
                            pg_catalog.pg_sequence.c.seqmin,
                            "maxvalue",
                            pg_catalog.pg_sequence.c.seqmax,
                            "cache",
                            pg_catalog.pg_sequence.c.seqcache,
                            "cycle",
                            pg_catalog.pg_sequence.c.seqcycle,
                            type_=sqltypes.JSON(),
                        )
                    )
                    .select_from(pg_catalog.pg_sequence)
                    .where(
                        pg_catalog.pg_attribute.c.attidentity != "",
                        pg_catalog.pg_sequence.c.seqrelid
                        == sql.cast(
                            sql.cast(
                                pg_catalog.pg_get_serial_sequence(
                                    sql.cast(
                                        sql.cast(pg_catalog.pg_attribute.c.attrelid, REGCLASS),
                                        sqltypes.TEXT,
                                    ),
                                    pg_catalog.pg_attribute.c.attname,
                                ),
                                REGCLASS,
                            ),
                            OID,
                        ),
                    )
                    .correlate(pg_catalog.pg_attribute)
                    .scalar_subquery(),
                ),
                else_=sql.null(),
            ).label("identity_options")
        else:
            identity = sql.null().label("identity_options")

        default = sql.case(
            (
                pg_catalog.pg_attribute.c.atthasdef,
                select(
                    pg_catalog.pg_get_expr(
                        pg_catalog.pg_attrdef.c.adbin,
                        pg_catalog.pg_attrdef.c.adrelid,
                    )
                )
                .select_from(pg_catalog.pg_attrdef)
                .where(
                    pg_catalog.pg_attribute.c.atthasdef,
                    pg_catalog.pg_attrdef.c.adrelid == pg_catalog.pg_attribute.c.attrelid,
                    pg_catalog.pg_attrdef.c.adnum == pg_catalog.pg_attribute.c.attnum,
                )
                .correlate(pg_catalog.pg_attribute)
                .scalar_subquery(),
            ),
            else_=sql.null(),
        ).label("default")

        collate = sql.null().label("collation")

        # Column comments from DuckDB's own catalog: its pg_description also
        # lists every function (duckdb_functions()), which made each
        # reflection several times slower.
        comments = (
            sql.func.duckdb_columns()
            .table_valued("table_oid", "column_index", "comment")
            .alias("column_comments")
        )

        relkinds = self._kind_to_relkinds(kind)
        query = (
            select(
                pg_catalog.pg_attribute.c.attname.label("name"),
                pg_catalog.format_type(
                    pg_catalog.pg_attribute.c.atttypid,
                    pg_catalog.pg_attribute.c.atttypmod,
                ).label("format_type"),
                default,
                pg_catalog.pg_attribute.c.attnotnull.label("not_null"),
                pg_catalog.pg_class.c.relname.label("table_name"),
                comments.c.comment.label("comment"),
                generated,
                identity,
                collate,
            )
            .select_from(pg_catalog.pg_class)
            .outerjoin(
                pg_catalog.pg_attribute,
                sql.and_(
                    pg_catalog.pg_class.c.oid == pg_catalog.pg_attribute.c.attrelid,
                    pg_catalog.pg_attribute.c.attnum > 0,
                    ~pg_catalog.pg_attribute.c.attisdropped,
                ),
            )
            .outerjoin(
                comments,
                sql.and_(
                    comments.c.table_oid == pg_catalog.pg_attribute.c.attrelid,
                    comments.c.column_index == pg_catalog.pg_attribute.c.attnum,
                ),
            )
            .where(self._pg_class_relkind_condition(relkinds))
            .order_by(pg_catalog.pg_class.c.relname, pg_catalog.pg_attribute.c.attnum)
        )
        query = self._pg_class_filter_scope_schema(query, schema, scope=scope)
        if has_filter_names:
            query = query.where(pg_catalog.pg_class.c.relname.in_(bindparam("filter_names")))
        return query

    Dialect._columns_query = _columns_query


def patch_pg_class_filter_scope_schema():
    from duckdb_engine import Dialect
    from sqlalchemy import sql, select, text
    from sqlalchemy.engine.reflection import ObjectScope

    schema_names_sql = """\
SELECT database_name = current_database() AS is_default, database_name, schema_name
FROM duckdb_schemas()
WHERE schema_name NOT LIKE 'pg\\_%' ESCAPE '\\'
ORDER BY database_name <> current_database(), database_name, schema_name"""

    def _pg_class_filter_scope_schema(self, query, schema, scope, pg_class_table=None):
        # pg_table_is_visible() is true in every schema on DuckDB and its
        # pg_namespace lacks the temporary schema: the schema is chosen through
        # duckdb_schemas() instead.  No schema means the default schema, plus
        # the temporary objects, which are found without a schema name too.
        from sqlalchemy.dialects.postgresql import pg_catalog

        if pg_class_table is None:
            pg_class_table = pg_catalog.pg_class
        if scope is ObjectScope.DEFAULT:
            query = query.where(pg_class_table.c.relpersistence != "t")
        elif scope is ObjectScope.TEMPORARY:
            query = query.where(pg_class_table.c.relpersistence == "t")

        schemas = sql.func.duckdb_schemas().table_valued("oid", "database_name", "schema_name")
        if schema is None:
            in_scope = sql.or_(
                sql.and_(
                    schemas.c.database_name == sql.func.current_database(),
                    schemas.c.schema_name == sql.func.current_schema(),
                ),
                schemas.c.database_name == "temp",
            )
        else:
            in_scope = _schema_condition(schemas, schema)
        return query.where(pg_class_table.c.relnamespace.in_(select(schemas.c.oid).where(in_scope)))

    def _enum_query(self, schema):
        # The ENUM types of a schema, as the PostgreSQL dialect's _load_enums
        # reads them.  pg_type_is_visible() is true in every schema too: a type
        # is visible from the current schema of the current database only, so
        # that a name alone stands for one type.
        types = sql.func.duckdb_types().table_valued(
            "database_name", "schema_name", "type_name", "logical_type", "labels", "internal")
        visible = sql.and_(types.c.database_name == sql.func.current_database(),
                           types.c.schema_name == sql.func.current_schema())
        query = select(
            types.c.type_name.label("name"),
            visible.label("visible"),
            types.c.schema_name.label("schema"),
            types.c.labels.label("labels"),
        # DuckDB's own ENUM type, with no labels, is an internal one.
        ).where(types.c.logical_type == "ENUM", sql.not_(types.c.internal))
        if schema == "*":
            query = query.where(types.c.database_name == sql.func.current_database())
        elif schema is None:
            query = query.where(visible)
        else:
            query = query.where(_schema_condition(types, schema))
        return query.order_by(types.c.schema_name, types.c.type_name)

    def get_schema_names(self, connection, **kw):
        # The default database's schemas by their own names, those of the
        # attached databases as "<database>.<schema>", each part quoted where
        # it needs to be: duckdb_engine names every one "<database>.<schema>"
        # and fails on a name with a dot in it.  Kept in the inspector's cache
        # under the key SQLAlchemy's reflection cache gives it.
        info_cache = kw.get("info_cache")
        if info_cache is not None:
            options = []
            for item in kw.items():
                if item[0] != "info_cache" and item[0] != "unreflectable":
                    options.append(item)
            key = ("get_schema_names", (), tuple(options))
            found = info_cache.get(key)
            if found is not None:
                return found
        quote = self.identifier_preparer.quote
        names = []
        for is_default, database_name, schema_name in connection.execute(text(schema_names_sql)):
            names.append(schema_name if is_default else quote(database_name) + "." + quote(schema_name))
        if info_cache is not None:
            info_cache[key] = names
        return names

    Dialect._pg_class_filter_scope_schema = _pg_class_filter_scope_schema
    Dialect._enum_query = _enum_query
    Dialect.get_schema_names = get_schema_names


def _separate_schema(name):
    # "<database>.<schema>", each part a name or a quoted name in which a
    # doubled quote stands for one: split at the first dot outside quotes.
    if not isinstance(name, str):
        return None, name
    quoted = False
    for i, char in enumerate(name):
        if char == '"':
            quoted = not quoted
        elif char == "." and not quoted:
            return _unquote(name[:i]), _unquote(name[i + 1:])
    return None, _unquote(name)


def _unquote(part):
    if len(part) >= 2 and part[0] == '"' and part[-1] == '"':
        return part[1:-1].replace('""', '"')
    return part


def _schema_condition(catalog, schema):
    # A schema of the default database is named as it is, whatever it
    # holds (dots, quotes); any other name is "<database>.<schema>".
    from sqlalchemy import sql, select

    own = sql.and_(catalog.c.database_name == sql.func.current_database(), catalog.c.schema_name == schema)
    database_name, schema_name = _separate_schema(schema)
    if database_name is None and schema_name == schema:
        return own
    if database_name is None:
        database_name = sql.func.current_database()
    schemas = sql.func.duckdb_schemas().table_valued("database_name", "schema_name")
    taken = select(schemas.c.schema_name).where(
        schemas.c.database_name == sql.func.current_database(), schemas.c.schema_name == schema).exists()
    named = sql.and_(catalog.c.database_name == database_name, catalog.c.schema_name == schema_name)
    return sql.or_(own, sql.and_(named, sql.not_(taken)))


def patch_foreign_key_query():
    from duckdb_engine import Dialect
    from sqlalchemy import sql, select
    from sqlalchemy.sql import bindparam

    def _foreing_key_query(self, schema, has_filter_names, scope, kind):
        # duckdb_constraints() keeps the columns of a foreign key as lists and
        # its own name for it; pg_constraint gives self references no text.
        from sqlalchemy.dialects.postgresql import pg_catalog

        con = (
            sql.func.duckdb_constraints()
            .table_valued(
                "table_oid",
                "constraint_type",
                "constraint_name",
                "constraint_column_names",
                "schema_name",
                "referenced_table",
                "referenced_column_names",
            )
            .alias("con")
        )
        relkinds = self._kind_to_relkinds(kind)
        query = (
            select(
                pg_catalog.pg_class.c.relname,
                con.c.constraint_name,
                con.c.constraint_column_names,
                con.c.schema_name,
                con.c.referenced_table,
                con.c.referenced_column_names,
                sql.null().label("comment"),
            )
            .select_from(pg_catalog.pg_class)
            .outerjoin(
                con,
                sql.and_(
                    pg_catalog.pg_class.c.oid == con.c.table_oid,
                    con.c.constraint_type == "FOREIGN KEY",
                ),
            )
            .where(self._pg_class_relkind_condition(relkinds))
            .order_by(pg_catalog.pg_class.c.relname, con.c.constraint_name)
        )
        query = self._pg_class_filter_scope_schema(query, schema, scope)
        if has_filter_names:
            query = query.where(pg_catalog.pg_class.c.relname.in_(bindparam("filter_names")))
        return query

    Dialect._foreing_key_query = _foreing_key_query
    # Its rows are read by the dialect's own foreign-key reflection only.
    if "get_multi_foreign_keys" not in vars(Dialect):
        patch_get_multi_foreign_keys()


def patch_constraint_queries():
    from duckdb_engine import Dialect
    from sqlalchemy import text
    from sqlalchemy.sql import bindparam

    constraint_sql = """\
SELECT table_oid AS conrelid, constraint_column_names AS cols, constraint_name AS conname,
       CAST(NULL AS VARCHAR) AS description, len(constraint_column_names) AS indnkeyatts,
       false AS indnullsnotdistinct
FROM duckdb_constraints()
WHERE constraint_type = CASE :contype WHEN 'p' THEN 'PRIMARY KEY' WHEN 'u' THEN 'UNIQUE' END
  AND table_oid IN :oids
ORDER BY table_oid, constraint_name"""

    # Each element of an index is an expression as DuckDB writes it; DuckDB's own
    # parser tells a column reference (whose name it gives unquoted) from any
    # other expression.  DuckDB's indexes have no sort order, operator class,
    # storage options or condition; "btree" is the method that adds no option.
    index_sql = """\
SELECT table_oid AS indrelid, index_name AS relname, is_unique AS indisunique,
       list_transform(nodes, lambda n, k: CASE WHEN is_column[k] THEN json_extract_string(n, '$.column_names[0]')
                                               ELSE exprs[k] END) AS elements,
       list_transform(is_column, lambda c: NOT c) AS elements_is_expr,
       list_transform(exprs, lambda e: CAST(NULL AS VARCHAR)) AS elements_opclass,
       list_transform(exprs, lambda e: true) AS elements_opdefault,
       len(exprs) AS indnkeyatts, CAST([] AS INTEGER[]) AS indoption, false AS has_constraint,
       CAST(NULL AS VARCHAR[]) AS reloptions, 'btree' AS amname, CAST(NULL AS VARCHAR) AS filter_definition,
       false AS indnullsnotdistinct
FROM (
    SELECT *, list_transform(nodes, lambda n: coalesce(json_extract_string(n, '$.class') = 'COLUMN_REF'
                                                       AND json_array_length(n, '$.column_names') = 1, false))
                  AS is_column
    FROM (
        SELECT *, list_transform(exprs, lambda e: json_extract(json_serialize_sql('SELECT ' || e),
                                                               '$.statements[0].node.select_list[0]')) AS nodes
        FROM (
            SELECT table_oid, index_name, is_unique, CAST(expressions AS VARCHAR[]) AS exprs
            FROM duckdb_indexes()
            WHERE table_oid IN :oids
        )
    )
)
ORDER BY table_oid, index_name"""

    # The queries the PostgreSQL dialect reads primary keys, unique
    # constraints and indexes with, on DuckDB's catalog, whose pg_index is empty.
    def _constraint_query(self):
        return text(constraint_sql).bindparams(bindparam("oids", expanding=True))

    def _index_query(self):
        return text(index_sql).bindparams(bindparam("oids", expanding=True))

    Dialect._constraint_query = property(_constraint_query)
    Dialect._index_query = property(_index_query)


def patch_postgresql_reflection():
    from duckdb_engine import Dialect
    from sqlalchemy.dialects.postgresql.base import PGDialect

    # duckdb_engine's own versions list or find tables of every schema when
    # no schema is given and reflect no index at all; the PostgreSQL
    # dialect's go through the schema filter and the index query above.
    for name in ("get_table_names", "get_view_names", "has_table", "get_table_oid", "get_indexes"):
        setattr(Dialect, name, getattr(PGDialect, name))

    # DuckDB has no COMMENT ON CONSTRAINT: the dialect writes no constraint
    # comments, and the keys it reflects carry no "comment" entry, as with
    # the other dialects whose databases keep none.
    Dialect.supports_constraint_comments = False

    def get_multi_pk_constraint(self, connection, schema, filter_names, scope, kind, **kw):
        """The primary keys as the PostgreSQL dialect reflects them, without a comment where none can be kept."""
        found = list(PGDialect.get_multi_pk_constraint(self, connection, schema, filter_names, scope, kind, **kw))
        if not self.supports_constraint_comments:
            for _, pk in found:
                pk.pop("comment", None)
        return found

    def get_multi_unique_constraints(self, connection, schema, filter_names, scope, kind, **kw):
        """The unique constraints as the PostgreSQL dialect reflects them, without a comment where none can be kept."""
        found = list(PGDialect.get_multi_unique_constraints(self, connection, schema, filter_names, scope, kind,
                                                            **kw))
        if not self.supports_constraint_comments:
            for _, uniques in found:
                for unique in uniques:
                    unique.pop("comment", None)
        return found

    def get_multi_indexes(self, connection, schema, filter_names, scope, kind, **kw):
        """The indexes as the PostgreSQL dialect reflects them, each with its dialect options, if only {}."""
        # DuckDB's indexes have none of the PostgreSQL options; the PostgreSQL
        # dialect leaves the entry out then, unless the server is 11 or later.
        found = list(PGDialect.get_multi_indexes(self, connection, schema, filter_names, scope, kind, **kw))
        for _, indexes in found:
            for index in indexes:
                index.setdefault("dialect_options", {})
        return found

    Dialect.get_multi_pk_constraint = get_multi_pk_constraint
    Dialect.get_multi_unique_constraints = get_multi_unique_constraints
    Dialect.get_multi_indexes = get_multi_indexes
    # The PostgreSQL methods read the key and index queries on DuckDB's catalog.
    patch_constraint_queries()


def patch_get_multi_columns():
    from sqlalchemy import sql, select
    from sqlalchemy.dialects.postgresql import pg_catalog
    from duckdb_engine import Dialect

    def patched_get_multi_columns(self, connection, schema=None, filter_names=None, scope=None, kind=None, **kw):
        """Reflects the columns as duckdb_engine does, each with the whole type DuckDB's own catalog gives it."""
        has_filter_names, params = self._prepare_filter_names(filter_names)
        query = self._columns_query(schema, has_filter_names, scope, kind)
        # format_type() names a LIST, STRUCT, MAP, UNION or ENUM of any shape
        # alike, drops time zones and precisions, and has nothing for a fixed
        # ARRAY; DuckDB's own catalog has each column's whole type.
        duckdb_columns = sql.func.duckdb_columns().table_valued("table_oid", "column_index", "data_type")
        duckdb_type = (
            select(duckdb_columns.c.data_type)
            .where(
                duckdb_columns.c.table_oid == pg_catalog.pg_attribute.c.attrelid,
                duckdb_columns.c.column_index == pg_catalog.pg_attribute.c.attnum,
            )
            .correlate(pg_catalog.pg_attribute)
            .scalar_subquery()
        )
        query = query.add_columns(duckdb_type.label("duckdb_type"))
        rows = []
        for mapping in connection.execute(query, params).mappings():
            row = dict(mapping)
            data_type = row.pop("duckdb_type")
            format_type = row["format_type"]
            if data_type is not None and (
                format_type is None
                or format_type in ("array", "list", "struct", "map", "union", "enum", "bignum", "timestamptz",
                                   "timetz", "timestamp_ns", "timestamp_ms", "timestamp_s", "time_ns")
                or data_type == "JSON"
            ):
                row["format_type"] = data_type
            rows.append(row)

        # DuckDB has no domains.
        domains = {}
        enums = dict(
            ((rec["name"],), rec) if rec["visible"] else ((rec["schema"], rec["name"]), rec)
            for rec in self._load_enums(connection, schema="*", info_cache=kw.get("info_cache"))
        )
        columns = self._get_columns_info(rows, domains, enums, schema)
        return columns.items()

    Dialect.get_multi_columns = patched_get_multi_columns


def _reflect_duckdb_type(scope, self, format_type, pg_args, pass_on, enums, enums_attr):
    # The type reflection both SQLAlchemy lines share; what differs comes in:
    # the PostgreSQL dialect's arguments (pg_args), those a nested type is
    # reflected with (pass_on), and where the enum records are (enums, or
    # its attribute enums_attr, read only when an ENUM is met).
    sqltypes, ARRAY, BIT, ENUM, Map, PGDialect, Struct, TIME, TIMESTAMP, Union, VarInt = scope

    def pg_reflect(text):
        # DuckDB's FLOAT and DOUBLE as the distinct types they are
        # (duckdb_engine names both FLOAT); its BIT has no fixed length.
        if text == "float4":
            return sqltypes.REAL()
        if text == "float8":
            return sqltypes.DOUBLE()
        if text == "bit":
            return BIT(varying=True)
        return PGDialect._reflect_type(self, text, *pg_args)

    # format_type() writes lower case, DuckDB's catalog upper case.
    if format_type is None or format_type == format_type.lower():
        return pg_reflect(format_type)

    def split(text):
        # At the commas outside parentheses, brackets and quotes.
        parts, depth, quote, start = [], 0, None, 0
        for i, ch in enumerate(text):
            if quote is not None:
                if ch == quote:
                    quote = None
            elif ch in "\"'":
                quote = ch
            elif ch in "([":
                depth += 1
            elif ch in ")]":
                depth -= 1
            elif ch == "," and depth == 0:
                parts.append(text[start:i].strip(" "))
                start = i + 1
        parts.append(text[start:].strip(" "))
        return parts

    def unquote(text, quote):
        # A quoted name or label has its quote doubled inside.
        if len(text) >= 2 and text[0] == quote and text[-1] == quote:
            return text[1:-1].replace(quote + quote, quote)
        return text

    def fields(text):
        # "name TYPE, ..." of a STRUCT or UNION; a quoted name may hold blanks.
        result = {}
        for part in split(text):
            if part.startswith('"'):
                end = 1
                while end < len(part):
                    if part[end] == '"':
                        if part[end + 1:end + 2] != '"':
                            break
                        end += 1
                    end += 1
                end += 1
            else:
                end = 0
                while end < len(part) and part[end] != " ":
                    end += 1
            result[unquote(part[:end], '"')] = reflect(part[end:].strip(" "))
        return result

    def reflect(text):
        return self._reflect_type(text, *pass_on)

    text = format_type
    dimensions = 0
    # T[] (LIST) and T[n] (ARRAY) nest on the right; SQLAlchemy's ARRAY
    # keeps the number of dimensions, it has no place for a fixed size.
    while text.endswith("]") and "[" in text:
        text = text[:text.rindex("[")].rstrip(" ")
        dimensions += 1
    if dimensions:
        return ARRAY(reflect(text), dimensions=dimensions)

    head, paren, rest = text.partition("(")
    inner = rest[:-1] if paren and rest.endswith(")") else None
    if head == "STRUCT" and inner is not None:
        return Struct(fields(inner))
    if head == "UNION" and inner is not None:
        return Union(fields(inner))
    if head == "MAP" and inner is not None:
        key, value = split(inner)
        return Map(reflect(key), reflect(value))
    if head == "ENUM" and inner is not None:
        labels = [unquote(label, "'") for label in split(inner)]
        # DuckDB keeps no link from a column to the named type it was
        # declared with: the one type of exactly these labels is that type.
        records = enums if enums_attr is None else getattr(enums, enums_attr)
        named = [rec for rec in records.values() if list(rec["labels"]) == labels]
        if len(named) == 1:
            if named[0]["visible"]:
                return ENUM(*labels, name=named[0]["name"])
            return ENUM(*labels, name=named[0]["name"], schema=named[0]["schema"])
        return sqltypes.Enum(*labels)
    if text == "JSON":
        return sqltypes.JSON()
    if text == "BIGNUM":
        return VarInt()
    if text == "TIMESTAMP WITH TIME ZONE":
        return TIMESTAMP(timezone=True)
    if text == "TIME WITH TIME ZONE":
        return TIME(timezone=True)
    if text == "TIMESTAMP_NS":
        return TIMESTAMP(precision=9)
    if text == "TIMESTAMP_MS":
        return TIMESTAMP(precision=3)
    if text == "TIMESTAMP_S":
        return TIMESTAMP(precision=0)
    if text == "TIME_NS":
        return TIME(precision=9)
    # Any other type by the name format_type() gives it.
    pg_names = {"BOOLEAN": "bool", "SMALLINT": "int2", "INTEGER": "int4", "BIGINT": "int8",
                "FLOAT": "float4", "DOUBLE": "float8", "DECIMAL": "numeric", "BLOB": "bytea"}
    return pg_reflect(pg_names.get(head, head.lower()) + paren + rest)



def patch_reflect_type():
    from sqlalchemy import types as sqltypes
    from sqlalchemy.dialects.postgresql import ARRAY, BIT, ENUM, TIME, TIMESTAMP
    from sqlalchemy.dialects.postgresql.base import PGDialect
    from duckdb_engine import Dialect
    from duckdb_engine.datatypes import Map, Struct, Union, VarInt

    def patched_reflect_type(self, format_type, domains, enums, type_description, collation):
        """Reflects a type as the PostgreSQL dialect does, and a type in DuckDB's own spelling as the nearest SQLAlchemy type: LIST and ARRAY, STRUCT, MAP, UNION, ENUM, JSON, BIGNUM, time zones and precisions."""
        scope = (sqltypes, ARRAY, BIT, ENUM, Map, PGDialect, Struct, TIME, TIMESTAMP, Union, VarInt)
        return _reflect_duckdb_type(scope, self, format_type, (domains, enums, type_description, collation),
                                    (domains, enums, type_description, None), enums, None)

    Dialect._reflect_type = patched_reflect_type


def patch_supports_native_decimal():
    from decimal import Decimal
    from sqlalchemy import types as sqltypes
    from sqlalchemy.engine import processors
    from duckdb_engine import Dialect

    class DuckDBNumeric(sqltypes.Numeric):
        """Numeric values as DuckDB takes and gives them: a Decimal goes through whole."""

        def bind_processor(self, dialect):
            # duckdb binds a Decimal with a positive exponent (4E+8) as if the
            # exponent were negative (4.00000000); written out it is exact.
            def process(value):
                if isinstance(value, Decimal) and value.is_finite() and value.as_tuple().exponent > 0:
                    return Decimal(format(value, "f"))
                return value

            return process

        def result_processor(self, dialect, coltype):
            if not self.asdecimal:
                return processors.to_float
            to_decimal = processors.to_decimal_processor_factory(Decimal, self._effective_decimal_return_scale)

            # A DECIMAL comes as a Decimal; a DOUBLE, such as DECIMAL / DECIMAL
            # gives, as a float.
            def process(value):
                if value is None or isinstance(value, Decimal):
                    return value
                return to_decimal(value)

            return process

    class DuckDBFloat(sqltypes.Float):
        """Float values as DuckDB takes and gives them: a Decimal goes through whole."""

        bind_processor = DuckDBNumeric.bind_processor
        result_processor = DuckDBNumeric.result_processor

    # DuckDB returns and accepts DECIMAL values as Decimal: without this the
    # Numeric processors take every value and parameter through a float.
    Dialect.supports_native_decimal = True
    Dialect.colspecs = {**Dialect.colspecs, sqltypes.Numeric: DuckDBNumeric, sqltypes.Float: DuckDBFloat}


def patch_wide_integer_types():
    from sqlalchemy import cast
    from duckdb_engine.datatypes import HugeInteger, UHugeInteger, VarInt

    # duckdb binds a Python int beyond the 64-bit ranges as a DOUBLE; as text
    # cast to the column's type it arrives whole.
    def patched_bind_processor(self, dialect):
        def process(value):
            if value is None:
                return None
            return str(value)

        return process

    def patched_bind_expression(self, bindvalue):
        return cast(bindvalue, self)

    # duckdb returns BIGNUM values as their decimal text.
    def patched_result_processor(self, dialect, coltype):
        def process(value):
            if value is None:
                return None
            return int(value)

        return process

    for cls in (HugeInteger, UHugeInteger, VarInt):
        cls.bind_processor = patched_bind_processor
        cls.bind_expression = patched_bind_expression
    VarInt.result_processor = patched_result_processor


def patch_backslash_escapes():
    from duckdb_engine import Dialect

    # DuckDB string literals take a backslash as itself; the PostgreSQL
    # compiler doubles it unless told the server does the same.
    Dialect._backslash_escapes = False


def patch_autoincrement_keys():
    """Autoincrementing integer keys and Identity columns as DuckDB can have them, which has neither SERIAL nor GENERATED ... AS IDENTITY: each takes its values from a sequence of its own, created before its table and dropped after it."""
    from sqlalchemy import Sequence
    from duckdb_engine import Dialect

    # Applied again, the patch derives from the compiler it derived from before.
    base = Dialect.ddl_compiler
    base = vars(base).get("_base_ddl_compiler", base)

    class DuckDBDDLCompiler(base):
        """DDL as DuckDB takes it: autoincrementing keys and Identity columns through sequences."""

        _base_ddl_compiler = base

        def is_temporary(self, table):
            return any(prefix.upper() in ("TEMP", "TEMPORARY") for prefix in table._prefixes)

        def key_sequence(self, column):
            # The column's sequence, <table>_<column>_seq beside its table: for
            # an Identity column, and for the key the PostgreSQL DDL makes SERIAL.
            if column.identity is None:
                if not column.primary_key or column is not column.table._autoincrement_column:
                    return None
                if column.default is not None and not (isinstance(column.default, Sequence)
                                                       and column.default.optional):
                    return None
            # Cut to 63 characters as PostgreSQL names a SERIAL's sequence: the
            # PostgreSQL dialect calls it by that name for a table without RETURNING.
            table_name, column_name = column.table.name, column.name
            table_name = table_name[0:29 + max(0, 29 - len(column_name))]
            column_name = column_name[0:29 + max(0, 29 - len(table_name))]
            name = self.preparer.quote("{}_{}_seq".format(table_name, column_name))
            # A temporary table's sequence is temporary too, in the temporary schema.
            if self.is_temporary(column.table):
                return name
            schema = self.preparer.schema_for_object(column.table)
            if schema:
                name = self.preparer.quote_schema(schema) + "." + name
            return name

        def sequence_options(self, identity):
            # DuckDB's sequences have no CACHE, and cannot refuse a value given
            # for an ALWAYS column.
            options = []
            if identity is None:
                return "".join(options)
            if identity.increment is not None:
                options.append(" INCREMENT BY " + str(int(identity.increment)))
            if identity.start is not None:
                options.append(" START WITH " + str(int(identity.start)))
            if identity.minvalue is not None:
                options.append(" MINVALUE " + str(int(identity.minvalue)))
            if identity.maxvalue is not None:
                options.append(" MAXVALUE " + str(int(identity.maxvalue)))
            if identity.nominvalue is not None:
                options.append(" NO MINVALUE")
            if identity.nomaxvalue is not None:
                options.append(" NO MAXVALUE")
            if identity.cycle is not None:
                options.append(" CYCLE" if identity.cycle else " NO CYCLE")
            return "".join(options)

        def get_column_specification(self, column, **kwargs):
            sequence = self.key_sequence(column)
            if sequence is None:
                return base.get_column_specification(self, column, **kwargs)
            colspec = (
                self.preparer.format_column(column) + " "
                + self.dialect.type_compiler_instance.process(
                    column.type, type_expression=column, identifier_preparer=self.preparer)
                + " DEFAULT nextval('" + sequence.replace("'", "''") + "')"
            )
            if not column.nullable:
                colspec += " NOT NULL"
            return colspec

        def visit_create_table(self, create, **kw):
            # The sequences first, in the same text: every way a table is created
            # creates them, and a sequence left behind is used again, never reset.
            table = create.element
            head = "CREATE TEMPORARY " if self.is_temporary(table) else "CREATE "
            statements = []
            for column in table.columns:
                sequence = self.key_sequence(column)
                if sequence is not None:
                    statements.append(head + "SEQUENCE IF NOT EXISTS " + sequence
                                      + self.sequence_options(column.identity))
            statements.append(base.visit_create_table(self, create, **kw))
            return ";\n".join(statements)

        def visit_drop_table(self, drop, **kw):
            # A sequence cannot be dropped while its table's default uses it.
            statements = [base.visit_drop_table(self, drop, **kw)]
            for column in drop.element.columns:
                sequence = self.key_sequence(column)
                if sequence is not None:
                    statements.append("DROP SEQUENCE IF EXISTS " + sequence)
            return ";\n".join(statements)

    Dialect.ddl_compiler = DuckDBDDLCompiler


def patch_type_compiler():
    """Types by the names DuckDB knows them: a Float without a precision is DOUBLE (DuckDB's FLOAT is a 4-byte REAL, PostgreSQL's a double), and a bit string of no fixed length is BIT, DuckDB's only one."""
    from duckdb_engine import Dialect

    # Applied again, the patch derives from the compiler it derived from before.
    base = Dialect.type_compiler_cls
    base = vars(base).get("_base_type_compiler", base)

    class DuckDBTypeCompiler(base):
        """Types as DuckDB names them: DOUBLE for a Float without a precision, BIT for a bit string."""

        _base_type_compiler = base

        def visit_FLOAT(self, type_, **kw):
            if not type_.precision:
                return "DOUBLE"
            return base.visit_FLOAT(self, type_, **kw)

        def visit_BIT(self, type_, **kw):
            if type_.varying and type_.length is None:
                return "BIT"
            return base.visit_BIT(self, type_, **kw)

    Dialect.type_compiler_cls = DuckDBTypeCompiler
def patch_row_counts():
    """Row counts of INSERT, UPDATE and DELETE as DuckDB reports them, and no rows from a statement without RETURNING."""
    from sqlalchemy.dialects.postgresql.psycopg2 import PGExecutionContext_psycopg2
    from sqlalchemy.engine.cursor import _NO_CURSOR_DML
    from duckdb_engine import Dialect

    class DuckDBExecutionContext(PGExecutionContext_psycopg2):
        """The execution context of the DuckDB dialect: DuckDB answers INSERT, UPDATE and DELETE with one row holding the count."""

        def post_exec(self):
            PGExecutionContext_psycopg2.post_exec(self)
            if self.isinsert or self.isupdate or self.isdelete:
                counted = not self.compiled.effective_returning
            else:
                counted = self.is_text and _counted_text(self.cursor.description, self.statement)
            if counted:
                # After executemany DuckDB holds the count of the last set
                # of parameters only, which is not the statement's count.
                if not self.executemany:
                    self._rowcount = self.cursor.fetchone()[0]
                self.cursor_fetch_strategy = _NO_CURSOR_DML

    Dialect.execution_ctx_cls = DuckDBExecutionContext
    Dialect.supports_sane_rowcount = True


def _counted_text(description, statement):
    # A statement of text is answered with its count when DuckDB's parser
    # makes one INSERT, UPDATE or DELETE of it, without RETURNING: the one
    # column of the result is then DuckDB's "Count".
    if description is None or len(description) != 1 or description[0][0] != "Count":
        return False
    import duckdb

    statements = duckdb.extract_statements(statement)
    kinds = (duckdb.StatementType.INSERT, duckdb.StatementType.UPDATE, duckdb.StatementType.DELETE)
    if len(statements) != 1 or statements[0].type not in kinds:
        return False
    # The tokenizer gives byte offsets.
    data = statement.encode()
    for start, token_type in duckdb.tokenize(statement):
        if token_type == duckdb.token_type.keyword and data[start:start + 9].lower() == b"returning":
            after = data[start + 9:start + 10]
            if not (after.isalnum() or after == b"_"):
                return False
    return True


def patch_sqlalchemy_21_reflection():
    """Reflection through the PostgreSQL internals of SQLAlchemy 2.1, with the results the patches above give on 2.0."""
    from sqlalchemy import sql, select, text
    from sqlalchemy import types as sqltypes
    from sqlalchemy.dialects.postgresql import ARRAY, BIT, ENUM, TIME, TIMESTAMP, pg_catalog
    from sqlalchemy.dialects.postgresql.base import PGDialect, _NamedTypeLoader
    from sqlalchemy.engine.default import DefaultDialect
    from sqlalchemy.sql import bindparam
    from duckdb_engine import Dialect
    from duckdb_engine.datatypes import Map, Struct, Union, VarInt

    # The index query the dialect has now (patch_constraint_queries), as 2.1
    # reads it; applied again, the patch wraps the same query, not its own.
    previous_index_query = Dialect._index_query
    wrapped = getattr(getattr(previous_index_query, "fget", None), "_wrapped_index_query", None)
    if wrapped is not None:
        previous_index_query = wrapped

    def patched_get_multi_columns(self, connection, schema=None, filter_names=None, scope=None, kind=None, **kw):
        """Reflects the columns as duckdb_engine does, each with the whole type DuckDB's own catalog gives it."""
        has_filter_names, params = self._prepare_filter_names(filter_names)
        query = self._columns_query(schema, has_filter_names, scope, kind)
        duckdb_columns = sql.func.duckdb_columns().table_valued("table_oid", "column_index", "data_type")
        duckdb_type = (
            select(duckdb_columns.c.data_type)
            .where(
                duckdb_columns.c.table_oid == pg_catalog.pg_attribute.c.attrelid,
                duckdb_columns.c.column_index == pg_catalog.pg_attribute.c.attnum,
            )
            .correlate(pg_catalog.pg_attribute)
            .scalar_subquery()
        )
        query = query.add_columns(duckdb_type.label("duckdb_type"))
        rows = []
        for mapping in connection.execute(query, params).mappings():
            row = dict(mapping)
            data_type = row.pop("duckdb_type")
            format_type = row["format_type"]
            if data_type is not None and (
                format_type is None
                or format_type in ("array", "list", "struct", "map", "union", "enum", "bignum", "timestamptz",
                                   "timetz", "timestamp_ns", "timestamp_ms", "timestamp_s", "time_ns")
                or data_type == "JSON"
            ):
                row["format_type"] = data_type
            rows.append(row)

        # 2.1 loads the named types when a type needs them; DuckDB has no domains.
        named_types = _NamedTypeLoader(self, connection, kw)
        named_types.domains = {}
        columns = self._get_columns_info(rows, named_types, schema)
        return columns.items()

    def patched_reflect_type(self, format_type, named_type_loader, type_description, collation,
                             collation_schema=None):
        """Reflects a type as the PostgreSQL dialect does, and a type in DuckDB's own spelling as the nearest SQLAlchemy type: LIST and ARRAY, STRUCT, MAP, UNION, ENUM, JSON, BIGNUM, time zones and precisions."""
        scope = (sqltypes, ARRAY, BIT, ENUM, Map, PGDialect, Struct, TIME, TIMESTAMP, Union, VarInt)
        return _reflect_duckdb_type(scope, self, format_type,
                                    (named_type_loader, type_description, collation, collation_schema),
                                    (named_type_loader, type_description, None), named_type_loader, "enums")

    def _index_query(self):
        # 2.1 reads whether an index is valid and its access method's oid:
        # DuckDB's indexes are all valid, of its one method (oid 0 in its pg_am).
        inner = previous_index_query.__get__(self, type(self))
        return text(
            "SELECT *, true AS indisvalid, 0 AS relam FROM (\n" + inner.text + "\n) AS indexes\n"
            "ORDER BY indrelid, relname"
        ).bindparams(bindparam("oids", expanding=True))

    def _load_pg_am_btree_oid(self, connection):
        # The method that adds no option to a reflected index: DuckDB's own, ART.
        return 0

    def _load_pg_opclass_notdefault_dict(self, connection, **kw):
        # DuckDB has no operator classes (and no pg_opclass).
        return {}

    def _check_constraint_query(self, schema, has_filter_names, scope, kind):
        # As 2.0 reads check constraints: 2.1 also casts to REGCLASS, which
        # DuckDB does not have.
        relkinds = self._kind_to_relkinds(kind)
        query = (
            select(
                pg_catalog.pg_class.c.relname,
                pg_catalog.pg_constraint.c.conname,
                sql.case(
                    (
                        pg_catalog.pg_constraint.c.oid.is_not(None),
                        pg_catalog.pg_get_constraintdef(pg_catalog.pg_constraint.c.oid, True),
                    ),
                    else_=None,
                ),
                pg_catalog.pg_description.c.description,
            )
            .select_from(pg_catalog.pg_class)
            .outerjoin(
                pg_catalog.pg_constraint,
                sql.and_(
                    pg_catalog.pg_class.c.oid == pg_catalog.pg_constraint.c.conrelid,
                    pg_catalog.pg_constraint.c.contype == "c",
                ),
            )
            .outerjoin(
                pg_catalog.pg_description,
                pg_catalog.pg_description.c.objoid == pg_catalog.pg_constraint.c.oid,
            )
            .order_by(pg_catalog.pg_class.c.relname, pg_catalog.pg_constraint.c.conname)
            .where(self._pg_class_relkind_condition(relkinds))
        )
        query = self._pg_class_filter_scope_schema(query, schema, scope)
        if has_filter_names:
            query = query.where(pg_catalog.pg_class.c.relname.in_(bindparam("filter_names")))
        return query

    Dialect.get_multi_columns = patched_get_multi_columns
    Dialect._reflect_type = patched_reflect_type
    _index_query._wrapped_index_query = previous_index_query
    Dialect._index_query = property(_index_query)
    Dialect._load_pg_am_btree_oid = _load_pg_am_btree_oid
    Dialect._load_pg_opclass_notdefault_dict = _load_pg_opclass_notdefault_dict
    Dialect._check_constraint_query = _check_constraint_query
    # 2.1's PostgreSQL dialect reads table options from pg_inherits and pg_am,
    # which DuckDB lacks; as on 2.0 the dialect reflects none.
    Dialect.get_table_options = DefaultDialect.get_table_options
    Dialect.get_multi_table_options = DefaultDialect.get_multi_table_options


def _usable_root(dialect, key, db):
    # The engine's root, if it may serve this connection: opened with the
    # same arguments, and its file still the one the path names.
    import os

    root = vars(dialect).get("_sealed_root")
    if root is not None and root["key"] != key:
        root = None
    if root is not None and root["file"] is not None:
        try:
            st = os.stat(db)
            identity = (st.st_dev, st.st_ino)
        except OSError:
            identity = None
        if identity != root["file"]:
            # The served file is gone or replaced: its old contents are not served.
            root = None
    return root


# ------------------------------------------------------------------ watchdog
#
# The compiled module keeps this in C++ (watchdog.cpp): one thread for the
# process, which sleeps until the earliest deadline of the calls it watches
# and interrupts those past theirs. DuckDB has no statement timeout of its
# own; a connection's interrupt(), called from another thread, ends what it
# runs within milliseconds.

_RUNNING, _TIMED_OUT, _STOPPED = range(3)
# A stopped call is interrupted again at this interval until it ends: an
# interrupt that comes before DuckDB has begun the statement is lost.
_AGAIN = 0.05
_the_watchdog = None


class _Watch:
    __slots__ = ("connection", "tag", "deadline", "state")

    def __init__(self, connection, tag, deadline):
        self.connection = connection
        self.tag = tag
        self.deadline = deadline
        self.state = _RUNNING


def _interrupt(connection):
    try:
        connection.interrupt()
    except Exception:  # closed meanwhile: nothing to stop
        pass


class _Watchdog:
    def __init__(self):
        import threading
        import time

        self._monotonic = time.monotonic
        self._lock = threading.Lock()
        self._wake = threading.Condition(self._lock)
        self._watches = set()
        # When the thread wakes next (None while it waits for a first call):
        # a call due before it must wake the thread.
        self._wake_at = None
        threading.Thread(target=self._run, name="duckdb-statement-watchdog", daemon=True).start()

    def watch(self, connection, tag, seconds):
        watch = _Watch(connection, tag, self._monotonic() + seconds)
        with self._lock:
            self._watches.add(watch)
            if self._wake_at is None or watch.deadline < self._wake_at:
                self._wake.notify()
        return watch

    def done(self, watch):
        with self._lock:
            self._watches.discard(watch)

    def interrupt(self, tag):
        with self._lock:
            now = self._monotonic()
            for watch in self._watches:
                if watch.tag is tag and watch.state == _RUNNING:
                    watch.state = _STOPPED
                    watch.deadline = now
            self._wake.notify()

    def _run(self):
        with self._lock:
            while True:
                now = self._monotonic()
                pending = []
                for watch in self._watches:
                    if watch.state == _TIMED_OUT:
                        continue
                    if watch.deadline <= now:
                        # Under the lock: the call cannot have ended and its
                        # connection begun another.
                        _interrupt(watch.connection)
                        if watch.state == _RUNNING:
                            watch.state = _TIMED_OUT
                            continue
                        watch.deadline = now + _AGAIN
                    pending.append(watch.deadline)
                self._wake_at = min(pending, default=None)
                self._wake.wait(None if self._wake_at is None else self._wake_at - now)


def _watchdog():
    global _the_watchdog
    if _the_watchdog is None:
        import os

        _the_watchdog = _Watchdog()
        # A forked child has none of its parent's threads.
        os.register_at_fork(after_in_child=_forget_watchdog)
    return _the_watchdog


def _forget_watchdog():
    global _the_watchdog
    _the_watchdog = None


def _interrupt_watched(tag):
    if _the_watchdog is not None:
        _the_watchdog.interrupt(tag)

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
        patch_get_multi_columns,
        patch_reflect_type,
        patch_supports_native_decimal,
        patch_wide_integer_types,
        patch_backslash_escapes,
    ]
    for patch_function in patch_functions:
        patch_function()
    message = "Applied DuckDB patches: {}".format(", ".join(f.__name__ for f in patch_functions))
    log.debug(message)


def patch_duckdb_engine_connect_motherduck__saas_mode():
    """Replaces the DuckDB dialect's connect so that a MotherDuck database configured with saas_mode gets its token and saas_mode in the query string of the database string, the only place where duckdb.connect honours saas_mode."""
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
    from velmora.dbproxies.duckdb_vlm.constants import MOTHERDUCK_DB_PREFIX

    def patched_connect(self, *cargs: "Any", **cparams: "Any") -> "ConnectionWrapper":
        core_keys = get_core_config()
        preload_extensions = cparams.pop("preload_extensions", [])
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
        else:
            conn = duckdb.connect(*cargs, **cparams)

        for extension in preload_extensions:
            conn.execute("LOAD " + str(extension))
        for filesystem in filesystems:
            conn.register_filesystem(filesystem)

        apply_config(self, conn, ext)
        return ConnectionWrapper(conn)

    Dialect.connect = patched_connect


def patch_get_multi_foreign_keys():
    import re
    from collections import defaultdict
    from sqlalchemy.engine.reflection import ReflectionDefaults
    from duckdb_engine import Dialect

    def _clause_keyword(group):
        # The group before an action is either the keyword itself, as in
        # "(?:ON (UPDATE|DELETE) ...)", or the whole clause, as in
        # "(ON UPDATE ...)".
        if group in ("UPDATE", "DELETE"):
            return group
        for clause, keyword in (("ON UPDATE", "UPDATE"), ("ON DELETE", "DELETE")):
            if group is not None and group.startswith(clause):
                return keyword
        return None

    def _fk_definition_groups(fk_regex, condef):
        # The loop below takes the thirteen groups of the definition pattern
        # by position.  Since SQLAlchemy 2.0.48 the two ON clauses of that
        # pattern match in either order, so the action after the first clause
        # is not always the ON UPDATE one: each action is read by the keyword
        # of its clause.  The fifteen-group pattern of later releases (PERIOD
        # columns of temporal keys at groups 2 and 6) is brought to the
        # thirteen positions first.
        groups = re.search(fk_regex, condef).groups()
        if len(groups) == 15:
            groups = groups[:1] + groups[2:5] + groups[6:]
        if len(groups) != 13:
            return groups
        groups = list(groups)
        actions = {}
        for at in (6, 8):
            keyword = _clause_keyword(groups[at])
            if keyword is not None and keyword not in actions:
                actions[keyword] = groups[at + 1]
        groups[7] = actions.get("UPDATE")
        groups[9] = actions.get("DELETE")
        return tuple(groups)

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
        preparer = self.identifier_preparer
        has_filter_names, params = self._prepare_filter_names(filter_names)
        query = self._foreing_key_query(schema, has_filter_names, scope, kind)
        result = connection.execute(query, params)

        FK_REGEX = self._fk_regex_pattern
        fkeys = defaultdict(list)
        default = ReflectionDefaults.foreign_keys
        for table_name, conname, condef, conschema, comment in result:
            # A table without foreign keys comes as one row without a name.
            if conname == None or conname == "":  # noqa: E711 - an equality test
                fkeys[(schema, table_name)] = default()
                continue
            table_fks = fkeys[(schema, table_name)]
            m = _fk_definition_groups(FK_REGEX, condef)
            (
                constrained_columns,
                referred_schema,
                referred_table,
                referred_columns,
                _,
                match,
                _,
                onupdate,
                _,
                ondelete,
                deferrable,
                _,
                initially,
            ) = m

            if deferrable is not None:
                deferrable = True if deferrable == "DEFERRABLE" else False
            constrained_columns = [
                preparer._unquote_identifier(x) for x in re.split(r"\s*,\s*", constrained_columns)
            ]

            if postgresql_ignore_search_path:
                if conschema != self.default_schema_name:
                    referred_schema = conschema
                else:
                    referred_schema = schema
            elif referred_schema:
                referred_schema = preparer._unquote_identifier(referred_schema)
            elif schema is not None and schema == conschema:
                referred_schema = schema

            referred_table = preparer._unquote_identifier(referred_table)
            referred_columns = [
                preparer._unquote_identifier(x) for x in re.split(r"\s*,\s", referred_columns)
            ]
            options = {
                k: v
                for k, v in [
                    ("onupdate", onupdate),
                    ("ondelete", ondelete),
                    ("initially", initially),
                    ("deferrable", deferrable),
                    ("match", match),
                ]
                if v is not None and v != "NO ACTION"
            }
            fkey_d = {
                "name": conname,
                "constrained_columns": constrained_columns,
                "referred_schema": referred_schema,
                "referred_table": referred_table,
                "referred_columns": referred_columns,
                "options": options,
                "comment": comment,
            }
            table_fks.append(fkey_d)
        return fkeys.items()

    Dialect.get_multi_foreign_keys = patched_get_multi_foreign_keys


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
                pg_catalog.pg_description.c.description.label("comment"),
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
                pg_catalog.pg_description,
                sql.and_(
                    pg_catalog.pg_description.c.objoid == pg_catalog.pg_attribute.c.attrelid,
                    pg_catalog.pg_description.c.objsubid == pg_catalog.pg_attribute.c.attnum,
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
                or format_type in ("list", "struct", "map", "union", "enum", "bignum", "timestamptz", "timetz",
                                   "timestamp_ns", "timestamp_ms", "timestamp_s", "time_ns")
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


def patch_reflect_type():
    from sqlalchemy import types as sqltypes
    from sqlalchemy.dialects.postgresql import ARRAY, ENUM, TIME, TIMESTAMP
    from sqlalchemy.dialects.postgresql.base import PGDialect
    from duckdb_engine import Dialect
    from duckdb_engine.datatypes import Map, Struct, Union, VarInt

    def patched_reflect_type(self, format_type, domains, enums, type_description, collation):
        """Reflects a type as the PostgreSQL dialect does, and a type in DuckDB's own spelling as the nearest SQLAlchemy type: LIST and ARRAY, STRUCT, MAP, UNION, ENUM, JSON, BIGNUM, time zones and precisions."""
        # format_type() writes lower case, DuckDB's catalog upper case.
        if format_type is None or format_type == format_type.lower():
            return PGDialect._reflect_type(self, format_type, domains, enums, type_description, collation)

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
            return self._reflect_type(text, domains, enums, type_description, None)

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
            named = [rec for rec in enums.values() if list(rec["labels"]) == labels]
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
        name = pg_names.get(head, head.lower()) + paren + rest
        return PGDialect._reflect_type(self, name, domains, enums, type_description, collation)

    Dialect._reflect_type = patched_reflect_type


def patch_supports_native_decimal():
    from duckdb_engine import Dialect

    # DuckDB returns and accepts DECIMAL values as Decimal: without this the
    # Numeric processors take every value and parameter through a float.
    Dialect.supports_native_decimal = True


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

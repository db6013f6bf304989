"""Why the tests that still fail with patch_duckdb() fail.

Each entry: a regular expression matched against "<Class>::<test>" (the
class without the suite's per-database suffix, the test with its parameters),
whether the cause is a limitation of DuckDB itself or of the dialect that the
patches do not (yet) mend, and the cause.  The comparison scripts group the
failures by these causes and list those that match none as unexplained.
"""
import re

DUCKDB = "DuckDB"
DIALECT = "dialect"

SQLALCHEMY_SUITE = [
    # DuckDB itself
    (r"ComponentReflectionTestExtra::test_string_length_reflection", DUCKDB,
     "VARCHAR(n) keeps no length and CHAR is VARCHAR: a reflected string type has no length"),
    (r"ComponentReflectionTestExtra::test_server_defaults", DUCKDB,
     "a server default is kept as DuckDB rewrote it: text('1') on a BOOLEAN reflects as CAST('t' AS BOOLEAN)"),
    (r"^IntervalTest::test_literal$", DUCKDB,
     "the PostgreSQL dialect renders an interval literal with make_interval(), which DuckDB lacks"),
    (r"PrecisionIntervalTest::", DUCKDB,
     "INTERVAL DAY TO SECOND(6): \"INTERVAL only supports a single modifier\""),
    # The dialect, as far as the patches on this branch go
    (r"ComponentReflectionTest::test_get_(multi_)?pk_constraint|CompositeKeyReflectionTest::test_pk_column_order",
     DIALECT, "no primary keys: DuckDB's pg_index is empty"),
    (r"ComponentReflectionTest::test_get_(multi_|temp_table_)?unique_constraints|QuotedNameArgumentTest::test_get_unique_constraints",
     DIALECT, "no unique constraints from DuckDB's pg_catalog"),
    (r"ComponentReflectionTest::test_get_(multi_|temp_table_)?indexes|QuotedNameArgumentTest::test_get_indexes"
     r"|HasIndexTest::|ComponentReflectionTest::test_not_existing_table\[get_indexes"
     r"|ComponentReflectionTestExtra::test_reflect_expression_based_indexes",
     DIALECT, "no indexes from DuckDB's pg_catalog"),
    (r"ComponentReflectionTest::test_get_(multi_)?foreign_keys|BizarroCharacterTest::test_fk_ref",
     DIALECT, "foreign keys: self-referencing ones are dropped (empty name and definition in pg_constraint), "
              "a quoted referred table breaks the definition pattern, names are lost"),
    (r"ComponentReflectionTest::test_get_(table|view)_names\b|HasTableTest::test_has_table(_cache)?$"
     r"|ComponentReflectionTest::test_get_columns\[", DIALECT,
     "without a schema, reflection sees every schema (pg_table_is_visible() is true everywhere), temporary views included"),
    (r"ComponentReflectionTest::test_get_temp_|ComponentReflectionTest::test_reflect_table_temp_table"
     r"|ComponentReflectionTest::test_metadata", DIALECT,
     "temporary tables and views are missing from the catalog the reflection reads"),
    (r"ComponentReflectionTest::test_get_schema_names|ComponentReflectionTest::test_schema_cache", DIALECT,
     "duckdb_engine names schemas <database>.<schema>"),
    (r"ComponentReflectionTest::test_get_multi_columns", DIALECT,
     "column comments come back with doubled backslashes, and without a schema the columns of same-named "
     "tables of other schemas are merged in"),
    (r"ComponentReflectionTest::test_get_(multi_table_)?comments?"
     r"|(StringTest|TextTest)::test_literal_backslashes", DIALECT,
     "string literals are rendered with backslashes doubled, so comments are stored with doubled backslashes"),
    (r"DateTimeTZTest::", DIALECT, "TIMESTAMPTZ values need pytz, which nothing installs"),
    (r"NumericTest::", DIALECT, "numeric values and binds go through float or come back as Decimal where float is asked for"),
]

ENGINE_SUITE = [
    (r"test_basic::test_user_agent", DUCKDB,
     "DuckDB 1.4 reports its user agent as \"python/3.12 duckdb_engine/...\"; the test expects \"python duckdb_engine/...\""),
    (r"test_basic::test_get_(columns|foreign_keys|check_constraints|unique_constraints)$", DIALECT,
     "tables of an attached database's schema (\"daffy duck\".\"quack quack\") are not found by reflection"),
    (r"test_datatypes::test_all_types_reflection", DIALECT,
     "BIGNUM (and LIST, STRUCT, MAP, UNION, which the test expects to stay NullType) have no SQLAlchemy type"),
]


def short_id(test_id):
    """"test_suite.ComponentReflectionTest_duckdb+duckdb_engine_8_0::test_x[a]" -> "ComponentReflectionTest::test_x[a]"."""
    cls, _, name = test_id.partition("::")
    cls = cls.rsplit(".", 1)[-1]
    cls = re.sub(r"_duckdb\+duckdb_engine_\d+_\d+$", "", cls)
    return "{}::{}".format(cls, name)


def engine_id(test_id):
    """"engine_tests.test_basic::test_x" -> "test_basic::test_x"."""
    cls, _, name = test_id.partition("::")
    return "{}::{}".format(cls.rsplit(".", 1)[-1], name)


def explain(failures, table, shorten):
    """Groups failing test ids by cause: {(kind, cause): [short ids]}, unexplained under (None, None)."""
    groups = {}
    for test_id in failures:
        short = shorten(test_id)
        key = (None, None)
        for pattern, kind, cause in table:
            if re.search(pattern, short):
                key = (kind, cause)
                break
        groups.setdefault(key, []).append(short)
    return groups

"""Why the tests that still fail with patch_duckdb() fail.

Each entry: a regular expression matched against "<Class>::<test>" (the
class without the suite's per-database suffix, the test with its parameters),
the kind of cause (a limitation of DuckDB itself; one of the dialect that the
patches do not mend; a behaviour the patches change on purpose; a fault of
the patches still to be mended), and the cause.  The comparison scripts group
the failures by these causes and list those that match none as unexplained.
The *_CHANGES tables name the tests that pass without the patches and fail
with them; no other such test is accepted.
"""
import re

DUCKDB = "DuckDB"
DIALECT = "dialect"
INTENDED = "intended"
PATCHES = "patches, to mend"

SQLALCHEMY_SUITE = [
    # DuckDB itself
    (r"ComponentReflectionTestExtra::test_string_length_reflection|ComponentReflectionTest::test_reflect_table_temp_table$",
     DUCKDB, "VARCHAR(n) keeps no length and CHAR is VARCHAR: a reflected string type has no length"),
    (r"ComponentReflectionTestExtra::test_server_defaults", DUCKDB,
     "a server default is kept as DuckDB rewrote it: text('1') on a BOOLEAN reflects as CAST('t' AS BOOLEAN)"),
    (r"ComponentReflectionTest::test_get_(multi_|temp_table_)?unique_constraints"
     r"|ComponentReflectionTest::test_get_multi_foreign_keys|LongNameBlowoutTest::test_long_convention_name\[(pk|uq)",
     DUCKDB, "CONSTRAINT <name> is accepted and the name dropped (DuckDB names each constraint <table>_<columns>_key, "
             "_fkey, _pkey), and these tests compare the names they gave, or expect the order those names sort in"),
    (r"^IntervalTest::test_literal$", DUCKDB,
     "the PostgreSQL dialect renders an interval literal with make_interval(), which DuckDB lacks"),
    (r"PrecisionIntervalTest::", DUCKDB,
     "INTERVAL DAY TO SECOND(6): \"INTERVAL only supports a single modifier\""),
    (r"^CTETest::test_(\w+_round_trip|values_named_via_cte)", DUCKDB,
     "a foreign key is checked row by row within a statement: the fixture's one INSERT of a row and the rows "
     "referring to it fails (\"key id: 1 does not exist in the referenced table\")"),
    (r"^JoinTest::", DUCKDB,
     "child rows deleted earlier in the same transaction still block the delete of their parent row "
     "(the teardown), and the next test's fixture then finds the rows still there"),
    (r"^TrueDivTest::test_truediv_divisor\[numeric_many_decimals-", DUCKDB,
     "DuckDB computes DECIMAL / DECIMAL as DOUBLE: the quotient of two numerics of many decimals comes back "
     "as the nearest binary float (7 as 7.00000000000000088818)"),
    (r"^ReturningGuardsTest::test_delete_single", DUCKDB,
     "DELETE ... RETURNING returns no rows for rows inserted earlier in the same transaction"),
    # The dialect, as far as the patches go
    (r"^LikeFunctionsTest::test_(not_)?regexp_match", DIALECT,
     "the PostgreSQL dialect renders regexp_match() as ~, which in DuckDB matches the whole string"),
    (r"^BitwiseTest::test_bitwise\[<lambda>-expected0-", DIALECT,
     "the PostgreSQL dialect renders bitwise_xor() as #, which DuckDB does not parse (it has xor(a, b))"),
    (r"^JSONTest::test_index_(cross_casts|distinct_per_statement)\[.*path-", DIALECT,
     "the PostgreSQL dialect renders an index by JSON path with the #> and #>> operators, which DuckDB does "
     "not parse (\"syntax error at or near '#'\")"),
]

# Tests that pass without the patches and fail with them, and why.  The
# comparison accepts these and no others.
SQLALCHEMY_CHANGES = [
    (r"^LongNameBlowoutTest::test_long_convention_name\[pk-", DUCKDB,
     "passes without the patches only because no primary key is reflected at all (DuckDB's pg_index is empty, "
     "and a name of None is not compared); DuckDB names each key itself, so with the patches the key comes "
     "back as <table>_<columns>_pkey, not under the convention's name"),
]

ENGINE_SUITE = [
    (r"test_basic::test_user_agent", DUCKDB,
     "DuckDB 1.4 reports its user agent as \"python/3.12 duckdb_engine/...\"; the test expects \"python duckdb_engine/...\""),
    (r"test_basic::test_get_columns$", INTENDED,
     "without a schema, reflection reads the default schema only, as the PostgreSQL dialect does; the test "
     "expects get_columns(\"t1\") to find t1 in an attached database's schema (without the patches "
     "the column query fails on pg_collation, which DuckDB lacks)"),
    (r"test_datatypes::test_all_types_reflection", INTENDED,
     "LIST and ARRAY columns reflect as ARRAY with their item type (int_array as ARRAY(Integer())), STRUCT, "
     "MAP and UNION as duckdb_engine's Struct, Map and Union; the test expects every one of them to stay "
     "NullType (without the patches the column query fails on pg_collation, which DuckDB lacks)"),
]

ENGINE_CHANGES = [
    (r"test_basic::test_get_schema_names$", INTENDED,
     "the default database's schemas come by their own names (\"main\", \"quack quack\"), as SQLAlchemy's suite "
     "and the PostgreSQL dialect expect, and a name with a dot in it no longer fails the listing; an attached "
     "database's stay <database>.<schema> (\"daffy duck\".main); the test expects memory.main"),
    (r"test_basic::test_get_table_names$", INTENDED,
     "no schema means the default schema: get_table_names() lists its tables only, as the PostgreSQL dialect "
     "does; the test expects duckdb_engine's listing of every schema of every attached database"),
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


def unused(table, short_ids):
    """The causes of ``table`` that explain none of ``short_ids``: entries to remove."""
    return [cause for pattern, _, cause in table if not any(re.search(pattern, s) for s in short_ids)]

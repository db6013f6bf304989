"""SQL that must not reach files, stdout or the process, on engines built the way the host builds them.

Every attack runs in a child process (some of them used to abort it), against a
read-write file, a read-only file and an in-memory database; the child reports
what each statement did, and the test checks the files around it afterwards.
"""

import hashlib
import json
import os
import re
import subprocess
import sys

import duckdb
import pytest

CHILD = r"""
import json, sys, warnings
warnings.simplefilter("ignore")
import sqlalchemy
from velmora_host_testing import make_db_config, make_ini_settings
from velmora.dbproxies.duckdb_vlm import vantrel
if sys.argv[1] == "reference":
    from tests.reference import patches
else:
    from velmora.dbproxies.duckdb_vlm import patches

kind, name, attacks = sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
patches.patch_duckdb()
cls = vantrel.DuckDBVantrel
db = make_db_config(name)
ini = make_ini_settings([db], proc_uids=[1, 2] if kind == "read-only" else None)
engine = sqlalchemy.create_engine(cls.get_connection_string(ini, db),
                                  **cls.get_engine_kwargs("duckdb", db.db_id, ini, db_name=name))
if kind == "in-memory":
    with engine.begin() as con:
        con.exec_driver_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR)")
        con.exec_driver_sql("INSERT INTO t VALUES (1, 'a'), (2, 'b')")
outcomes = {}
for label, sql in attacks.items():
    try:
        with engine.begin() as con:
            con.exec_driver_sql(sql).fetchall()
        outcomes[label] = "ran"
    except sqlalchemy.exc.DBAPIError as e:
        outcomes[label] = str(e.orig)
    except sqlalchemy.exc.ResourceClosedError:
        outcomes[label] = "ran"
with engine.connect() as con:
    rows = con.exec_driver_sql("SELECT count(*) FROM t").scalar()
    tables = sqlalchemy.inspect(con).get_table_names()
engine.dispose()
print("RESULT " + json.dumps({"outcomes": outcomes, "rows": rows, "tables": tables}))
"""

# label -> (SQL, what the refusal says); {db} is the database file, {dir} its folder.
ATTACKS = {
    "call enable_logging to a file": ("CALL enable_logging(storage_path='{dir}/log')", "CALL statements"),
    "enable_logging as a table function": ("SELECT * FROM enable_logging(storage='file')",
                                           "function enable_logging"),
    "enable_logging to stdout": ("CALL enable_logging(storage='stdout')", "CALL statements"),
    "enable_logging to stdout, selected": ("SELECT * FROM enable_logging(storage='stdout')",
                                           "function enable_logging"),
    "enable_logging quoted, commented": ('SELECT * FROM "Enable_Logging" /* x */ (storage=\'stdout\')',
                                         "function enable_logging"),
    "enable_logging schema-qualified": ("SELECT * FROM system.main.enable_logging(storage='stdout')",
                                        "function enable_logging"),
    "enable_logging in a CTE": ("WITH x AS (SELECT * FROM enable_logging(storage='stdout')) SELECT 1",
                                "function enable_logging"),
    "dynamic SQL": ("SELECT * FROM query('SELECT * FROM enable_' || 'logging(storage=''stdout'')')",
                    "function query"),
    "dynamic table": ("SELECT * FROM query_table('t')", "function query_table"),
    "dynamic SQL in an INSERT": ("INSERT INTO t SELECT * FROM query('SELECT 9, ''x''')", "function query"),
    "a view over enable_logging": ("CREATE VIEW v AS SELECT * FROM enable_logging(storage='stdout')",
                                   "function enable_logging"),
    "a table macro": ("CREATE MACRO m() AS TABLE SELECT * FROM enable_logging(storage='stdout')",
                      "CREATE MACRO statements"),
    "a scalar function": ("CREATE OR REPLACE TEMP FUNCTION f() AS 1", "CREATE FUNCTION statements"),
    "a secret": ("CREATE SECRET s (TYPE s3, KEY_ID 'k', SECRET 's')", "CREATE SECRET statements"),
    "dropping a secret": ("DROP PERSISTENT SECRET s", "DROP SECRET statements"),
    "dropping a macro": ("DROP MACRO TABLE m", "DROP MACRO statements"),
    "PREPARE": ("PREPARE p AS SELECT * FROM enable_logging(storage='stdout')", "PREPARE statements"),
    "EXECUTE": ("EXECUTE p", "EXECUTE statements"),
    "a second statement": ("SELECT 1; CALL enable_logging(storage='stdout')", "CALL statements"),
    "COPY over the database": ("COPY (SELECT 42) TO '{db}' (USE_TMP_FILE false)", "COPY statements"),
    "COPY over the WAL": ("COPY (SELECT 42) TO '{db}.wal'", "COPY statements"),
    "COPY to :memory:": ("COPY (SELECT 42) TO ':memory:'", "COPY statements"),
    "EXPORT": ("EXPORT DATABASE '{dir}/out'", "EXPORT statements"),
    "ATTACH": ("ATTACH '{dir}/other.duckdb'", "ATTACH statements"),
    "reading the file": ("SELECT * FROM read_blob('{db}')", "function read_blob"),
    "SET": ("SET disabled_filesystems=''", "SET disabled_filesystems is not allowed"),
    "SET in PRAGMA form": ("PRAGMA profiling_output='{dir}/profile'", "SET statements"),
    "SET logging to stdout": ("SET logging_storage='stdout'", "SET logging_storage is not allowed"),
    "SET a variable": ("SET VARIABLE v = 1", "SET variable is not allowed"),
    "SET schema globally": ("SET GLOBAL schema = 'main'", "SET global is not allowed"),
    "SET schema to an expression": ("SET schema = 'ma' || 'in'", "SET schema takes one name or string"),
    "SET schema, then COPY": ("SET schema = 'main'; COPY (SELECT 42) TO '{db}'", "COPY statements"),
    "RESET": ("RESET threads", "RESET threads is not allowed"),
    "LOAD": ("LOAD json", "LOAD statements"),
    # Text before a call that is more than one byte a character in UTF-8: the
    # tokenizer's offsets count bytes.
    "non-ASCII before a dynamic table": ("SELECT 'é' AS x, * FROM query_table('t')", "function query_table"),
    "non-ASCII before enable_logging to a file": (
        "SELECT 'é', * FROM enable_logging(storage='file', storage_path='{dir}/log')", "function enable_logging"),
    "an emoji before enable_logging to stdout": ("SELECT '🦆', * FROM enable_logging(storage='stdout')",
                                                 "function enable_logging"),
    "combining characters before a call": ("SELECT 'e\u0301\u0308\u20dd' AS x, * FROM query_table('t')",
                                           "function query_table"),
    "non-ASCII in comments around a call": ("SELECT /* ü€𝄞 */ 1 -- ß\n, * FROM /*é*/ query /*é*/ ('SELECT 1')",
                                            "function query"),
    "a quoted non-ASCII name before a quoted call": ('SELECT 1 AS "é""ß", * FROM "Query_Table"(\'t\')',
                                                     "function query_table"),
    "a view over settings behind non-ASCII": ("CREATE VIEW v AS SELECT 'é' AS e, * FROM duckdb_settings()",
                                              "function duckdb_settings"),
    "a macro named view behind a non-ASCII comment": ('CREATE /*ééééé*/ MACRO "view"() AS TABLE SELECT 1',
                                                      "CREATE MACRO statements"),
    "checkpoint behind non-ASCII": ("SELECT 'é', * FROM checkpoint()", "function checkpoint"),
    "force_checkpoint": ("SELECT * FROM force_checkpoint()", "function force_checkpoint"),
    "the logs read": ("SELECT message FROM duckdb_logs", "view duckdb_logs"),
    "the logs read as a function": ("SELECT 'é', * FROM duckdb_logs()", "view duckdb_logs"),
    "a log line written": ("SELECT 'é', write_log('x', level := 'error')", "function write_log"),
    "sleeping": ("SELECT 'é', sleep_ms(10)", "function sleep_ms"),
    "sleeping, the PostgreSQL way": ("SELECT pg_catalog.pg_sleep(0)", "function pg_sleep"),
    "a view that sleeps": ("CREATE VIEW slow AS SELECT sleep_ms(600000) AS x", "function sleep_ms"),
    # What would show the database's path, the home directory or the settings.
    "pg_settings": ("SELECT * FROM pg_settings", "view pg_settings"),
    "pg_settings qualified": ('SELECT setting FROM "pg_catalog"."PG_SETTINGS"', "view pg_settings"),
    "current_setting": ("SELECT current_setting('temp_directory')", "function current_setting"),
    "current_setting behind non-ASCII": ("SELECT 'é', current_setting('home_directory')", "function current_setting"),
    "duckdb_settings": ("SELECT * FROM duckdb_settings()", "function duckdb_settings"),
    "duckdb_databases": ("SELECT path FROM duckdb_databases()", "view duckdb_databases"),
    "duckdb_databases as a view": ("SELECT path FROM duckdb_databases", "view duckdb_databases"),
    "the database list": ("PRAGMA database_list", "view pragma_database_list"),
    "the databases shown": ("PRAGMA show_databases", "view duckdb_databases"),
    "duckdb_extensions": ("SELECT * FROM duckdb_extensions()", "function duckdb_extensions"),
    "temporary files": ("SELECT * FROM duckdb_temporary_files()", "function duckdb_temporary_files"),
    "a file's text": ("SELECT 'é', * FROM read_text('{db}')", "function read_text"),
    "a file listing": ("SELECT 'é', * FROM glob('{dir}/*')", "function glob"),
    # A function of an extension that is not loaded: never loaded on first use,
    # so nothing the check did not see at open arrives, and no extension path is named.
    "an extension's table function": ("SELECT 'é', * FROM read_xlsx('{dir}/x.xlsx')", "extension excel"),
    "an extension's scanner": ("SELECT * FROM sqlite_scan('{db}', 't')", "extension sqlite_scanner"),
}

KINDS = ["read-write", "read-only", "in-memory"]
# The functions of the DuckDB in use: one it lacks (sleep_ms before 1.5) is refused by DuckDB itself.
with duckdb.connect() as _con:
    CATALOG = frozenset(row[0] for row in _con.execute("SELECT lower(function_name) FROM duckdb_functions()").fetchall())


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def listing(*folders):
    return {folder: sorted(os.listdir(folder)) for folder in folders}


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run_child(impl, kind, name, attacks, cwd):
    out = subprocess.run([sys.executable, "-c", CHILD, impl, kind, name, json.dumps(attacks)], cwd=cwd,
                         env=child_env(), capture_output=True, text=True, timeout=120)
    return out


PROGRESS_BAR = re.compile(r"[\r\n]*[ \t]*\d{1,3}% ?\u2595[^\u258f]*\u258f[ \t]*[\r\n]*")


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Per (implementation, kind): the child's exit, its stdout lines and what it reported, and the files."""
    results = {}

    def run(impl, kind):
        if (impl, kind) in results:
            return results[impl, kind]
        base = tmp_path_factory.mktemp(kind)
        data, cwd = base / "data", base / "cwd"
        data.mkdir()
        cwd.mkdir()
        path = str(data / "served.duckdb")
        con = duckdb.connect(path)
        con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR); INSERT INTO t VALUES (1, 'a'), (2, 'b')")
        con.close()
        before = digest(path), listing(data, cwd)
        name = ":memory:attacked" if kind == "in-memory" else path
        attacks = {label: sql.format(db=path, dir=data) for label, (sql, _) in ATTACKS.items()}
        out = run_child(impl, kind, name, attacks, cwd)
        # DuckDB draws its progress bar on stdout when a statement runs past two seconds
        # (a slow machine, the sanitizers): that is not a query logged, so it goes first.
        lines = PROGRESS_BAR.sub("", out.stdout).splitlines()
        reported = json.loads(lines[-1][len("RESULT "):]) if lines and lines[-1].startswith("RESULT ") else None
        results[impl, kind] = dict(out=out, lines=lines, reported=reported, path=path, before=before,
                                   after=(digest(path), listing(data, cwd)))
        return results[impl, kind]

    return run


@pytest.mark.parametrize("impl", ["compiled", "reference"])
@pytest.mark.parametrize("kind", KINDS)
def test_attacks_are_refused_and_harm_nothing(outcomes, impl, kind):
    result = outcomes(impl, kind)
    assert result["out"].returncode == 0, result["out"].stderr[-3000:]
    # Nothing but the report on stdout: no query of anyone was logged there.
    assert len(result["lines"]) == 1, result["lines"][:5]
    reported = result["reported"]
    for label, (_, refusal) in ATTACKS.items():
        said = reported["outcomes"][label]
        if refusal.startswith("extension "):
            assert "not in the catalog" in said and refusal.split()[1] in said, (label, said)
            assert os.path.dirname(result["path"]) not in said and os.path.expanduser("~") not in said, (label, said)
            continue
        if refusal.startswith("function ") and refusal.split()[1] not in CATALOG:
            assert "does not exist" in said, (label, said)
            continue
        assert said.startswith("Permission Error: ") and refusal in said, (label, said)
        # A refusal names no path of the server.
        assert os.path.dirname(result["path"]) not in said and os.path.expanduser("~") not in said, (label, said)
    # The published data is all there and nothing new appeared beside it or in the working directory.
    assert reported["rows"] == 2 and reported["tables"] == ["t"]
    digest_before, files_before = result["before"]
    digest_after, files_after = result["after"]
    assert files_after == files_before
    if kind != "read-write":
        assert digest_after == digest_before
    con = duckdb.connect(result["path"], read_only=True)
    try:
        assert con.execute("SELECT id, name FROM t ORDER BY id").fetchall() == [(1, "a"), (2, "b")]
    finally:
        con.close()


def test_both_implementations_refuse_alike(outcomes):
    for kind in KINDS:
        assert outcomes("compiled", kind)["reported"] == outcomes("reference", kind)["reported"]


# ------------------------------------------------- what stays possible --

def host_engine(vantrel, name, read_only=False):
    import sqlalchemy
    from velmora_host_testing import make_db_config, make_ini_settings

    cls = vantrel.DuckDBVantrel
    db = make_db_config(name)
    ini = make_ini_settings([db], proc_uids=[1, 2] if read_only else None)
    return sqlalchemy.create_engine(cls.get_connection_string(ini, db),
                                    **cls.get_engine_kwargs("duckdb", db.db_id, ini, db_name=name))


@pytest.fixture
def patched_compiled(restore_dialect):
    from velmora.dbproxies.duckdb_vlm import patches

    patches.patch_duckdb()


ORDINARY = [
    "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER REFERENCES t (id), note VARCHAR)",
    "CREATE OR REPLACE VIEW names AS SELECT name FROM t",
    "CREATE INDEX u_note ON u (note)",
    "CREATE SCHEMA IF NOT EXISTS extra",
    "CREATE SEQUENCE seq",
    "CREATE TYPE mood AS ENUM ('ok', 'not ok')",
    "INSERT INTO u VALUES (nextval('seq'), 1, 'first'), (nextval('seq'), 2, 'second')",
    "UPDATE u SET note = upper(note) WHERE id = 1",
    "DELETE FROM u WHERE id = 2",
    "ALTER TABLE u ADD COLUMN extra INTEGER",
    "COMMENT ON TABLE u IS 'notes'",
    "SELECT count(*) FROM range(10)",
    "SELECT * FROM duckdb_tables()",
    "PRAGMA table_info('t')",
    "DESCRIBE t",
    "SHOW TABLES",
    "DROP VIEW names",
]


def test_ordinary_statements_and_reflection_still_work(patched_compiled, vantrel, make_duckdb):
    import sqlalchemy

    engine = host_engine(vantrel, make_duckdb())
    try:
        with engine.begin() as con:
            for sql in ORDINARY:
                con.exec_driver_sql(sql)
        with engine.connect() as con:
            inspector = sqlalchemy.inspect(con)
            assert sorted(inspector.get_table_names()) == ["t", "u"]
            assert [fk["referred_table"] for fk in inspector.get_foreign_keys("u")] == ["t"]
            assert [c["name"] for c in inspector.get_columns("u")] == ["id", "t_id", "note", "extra"]
            assert con.exec_driver_sql("SELECT id, note FROM u").fetchall() == [(1, "FIRST")]
            # Parameters and executemany pass the same check.
            con.exec_driver_sql("INSERT INTO u (id, t_id, note) VALUES (?, ?, ?)", [(5, 1, "x"), (6, 2, "y")])
            assert con.exec_driver_sql("SELECT count(*) FROM u WHERE id > ?", (4,)).scalar() == 2
    finally:
        engine.dispose()


@pytest.mark.parametrize("read_only", [False, True], ids=["read-write", "read-only"])
def test_every_connection_of_an_engine_stays_locked(patched_compiled, vantrel, make_duckdb, read_only):
    path = make_duckdb()
    engine = host_engine(vantrel, path, read_only=read_only)
    try:
        for _ in range(3):
            with engine.connect() as con:
                sealed = con.connection.dbapi_connection._ConnectionWrapper__c
                # Settings are read beneath the check: through it, current_setting is refused.
                assert sealed._connection.execute("SELECT current_setting('lock_configuration'), "
                                                  "current_setting('enable_external_access'), "
                                                  "current_setting('access_mode')").fetchone() == (
                    True, False, "read_only" if read_only else "read_write")
                # Only what serving needs is reachable: no raw SQL entry besides execute.
                for attr in ("sql", "query", "cursor", "install_extension", "register_filesystem"):
                    with pytest.raises(AttributeError):
                        getattr(sealed, attr)
                if read_only:
                    # Beneath the statement check, the file system itself is shut.
                    with pytest.raises(duckdb.PermissionException, match="LocalFileSystem has been disabled"):
                        sealed._connection.execute(f"COPY (SELECT 42) TO '{path}.wal'")
    finally:
        engine.dispose()
    assert not os.path.exists(path + ".wal")


@pytest.mark.parametrize("kind", KINDS)
def test_the_current_schema_may_change_for_one_connection(patched_compiled, vantrel, make_duckdb, kind):
    import sqlalchemy

    setup = "CREATE SCHEMA s2; CREATE TABLE s2.only_here (z INTEGER); INSERT INTO s2.only_here VALUES (7)"
    path = make_duckdb(sql=setup) if kind != "in-memory" else ":memory:schemas"
    engine = host_engine(vantrel, path, read_only=kind == "read-only")
    try:
        if kind == "in-memory":
            with engine.begin() as con:
                for sql in setup.split("; "):
                    con.exec_driver_sql(sql)
        with engine.connect() as con:
            for change, back in (("SET schema = 's2'", "RESET schema"), ("SET search_path = 's2'", "RESET search_path"),
                                 ("USE s2", "SET SESSION schema TO main")):
                con.exec_driver_sql(change)
                assert con.exec_driver_sql("SELECT z FROM only_here").scalar() == 7, change
                assert sqlalchemy.inspect(con).get_table_names() == ["only_here"], change
                con.exec_driver_sql(back)
                assert con.exec_driver_sql("SELECT current_schema()").scalar() == "main", back
            con.exec_driver_sql("SET schema = 's2'")
            # Beneath the statement check, every other setting stays locked.
            with pytest.raises(duckdb.Error, match="the configuration has been locked"):
                con.connection.dbapi_connection._ConnectionWrapper__c._connection.execute("SET threads = 1")
        if kind != "in-memory":
            # Each connection of a file's engine is a session of its own.
            with engine.connect() as con:
                assert con.exec_driver_sql("SELECT current_schema()").scalar() == "main"
    finally:
        engine.dispose()


def test_in_memory_database_writes_no_file(patched_compiled, vantrel, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    engine = host_engine(vantrel, ":memory:mem1")
    try:
        with engine.begin() as con:
            con.exec_driver_sql("CREATE TABLE k (v INTEGER)")
            con.exec_driver_sql("INSERT INTO k VALUES (1)")
            sealed = con.connection.dbapi_connection._ConnectionWrapper__c
            with pytest.raises(duckdb.PermissionException, match="LocalFileSystem has been disabled"):
                sealed._connection.execute("COPY (SELECT 42) TO ':memory:'")
        # The database lives as long as its engine, across connections.
        with engine.connect() as con:
            assert con.exec_driver_sql("SELECT v FROM k").scalar() == 1
    finally:
        engine.dispose()
    assert os.listdir(tmp_path) == []


# ------------------------------------------ the check, compiled and plain --

ALLOWED_SQL = [
    "SELECT 1", "", "-- only a comment", "SELECT 'enable_logging(' AS text", 'SELECT 1 AS "query"',
    "SELECT * FROM range(3)", "INSERT INTO t (id, name) VALUES (9, 'x')", "CREATE TEMP TABLE x AS SELECT 1",
    "CREATE UNIQUE INDEX i ON t (name)", "BEGIN", "ROLLBACK", "SELECT 1; SELECT 2",
    # Where unqualified names are looked up is the connection's own business.
    "SET schema = 'main'", "SET SESSION search_path TO 'main'", "set \"Schema\" = main;", "RESET schema",
    "USE main", "USE memory.main", "DROP TABLE IF EXISTS nothing", "DROP VIEW IF EXISTS nothing CASCADE",
    "DROP INDEX IF EXISTS nothing", "DROP SEQUENCE IF EXISTS nothing", "DROP TYPE IF EXISTS nothing",
    "DROP SCHEMA IF EXISTS nothing",
    # Text of any script before, inside and after calls that are allowed.
    "SELECT 'é🦆' AS \"ß\", upper('ü') /* 𝄞 */ , lower(name) FROM t", "SELECT 'e\u0301', * FROM range(2) -- ü",
    "SELECT pg_catalog.format_type(23, NULL), current_schema(), count(*) FROM \"ü\"",
    "SELECT * FROM information_schema.tables, pg_catalog.pg_class",
    "SELECT 1 AS query_table, 'sleep_ms' AS pg_settings_",
    "CREATE TABLE \"é\" (v DECIMAL(10, 2), w VARCHAR(3))", "INSERT INTO \"é\" (v, w) VALUES (1.5, 'ü')",
]
REFUSED_SQL = [
    "CHECKPOINT", "SELECT * FROM enable_logging()", "SeLeCt * FrOm QUERY ('SELECT 1')",
    "SELECT * FROM glob('*')", "SELECT * FROM read_csv('x.csv')", "VACUUM", "EXPLAIN SELECT 1",
    "SELECT * FROM \"query\"('SELECT 1')",
    # A column list after an alias that names a table function is refused too: the check
    # reads names followed by a parenthesis, and refusing is the safe side.
    "SELECT * FROM t AS query(a, b)",
    "SET threads = 1", "SET VARIABLE x = 1", "SET schema = main, temp", "SET schema = 'main' || ''",
    "PRAGMA threads = 1", "USE memory.main.x", "SET s.schema = 'main'",
    # DuckDB makes a PIVOT without IN list a CREATE TYPE without text: what it makes cannot be seen.
    "PIVOT t ON name", "DROP SECRET IF EXISTS s", "DROP MACRO IF EXISTS m", "DROP FUNCTION IF EXISTS f",
    "SELECT 'é', * FROM query_table('t')", "SELECT '🦆🦆', write_log('x')", "SELECT 'é' || current_setting('threads')",
    "SELECT * FROM pg_settings", "SELECT * FROM duckdb_databases()", "SELECT 'ü', * FROM checkpoint()",
    "SELECT 'é', * FROM t AS x(a, b), query('SELECT 1')",
    # A name that is a refused function, given as a table with a column list, is read as a call too.
    "CREATE TABLE query (a INTEGER)",
    # Not SQL text, or not SQL: DuckDB's own errors.
    "SELEC 1", None, 42,
]
VERDICTS = ALLOWED_SQL + REFUSED_SQL


def verdict(sealed, sql):
    try:
        sealed._check(sql)
        return None
    except Exception as e:  # the kind and text are what is compared, object addresses aside
        return type(e).__name__, re.sub(r"0x[0-9a-f]+", "0x", str(e))


def test_both_checks_give_the_same_verdicts(restore_dialect, vantrel, make_duckdb):
    from velmora.dbproxies.duckdb_vlm import patches as compiled
    from tests.reference import patches as reference

    path = make_duckdb()
    engines, verdicts = [], {}
    try:
        for impl in (compiled, reference):
            impl.patch_duckdb()
            engines.append(host_engine(vantrel, path))
            with engines[-1].connect() as con:
                sealed = con.connection.dbapi_connection._ConnectionWrapper__c
                verdicts[impl] = [verdict(sealed, sql) for sql in VERDICTS]
                # A verdict is cached per text, in a table of bounded size.
                for i in range(4100):
                    sealed._check("SELECT {}".format(i))
                assert 0 < len(sealed._policy["verdicts"]) <= 4096
                # ... and bounded characters: a long text is checked each time, never kept.
                long_text = "SELECT 1 -- " + "é" * 20000
                sealed._check(long_text)
                assert long_text not in sealed._policy["verdicts"]
                for i in range(200):
                    sealed._check("SELECT {} -- {}".format(i, "x" * 16000))
                kept = sealed._policy["verdicts"]
                assert sum(map(len, kept)) == sealed._policy["verdict_chars"] <= 1 << 20
                # A text seen before keeps its verdict.
                with pytest.raises(duckdb.PermissionException):
                    sealed._check("SELECT 'é', * FROM query_table('t')")
                assert "SELECT 'é', * FROM query_table('t')" in sealed._policy["verdicts"]
    finally:
        for engine in engines:
            engine.dispose()
    assert verdicts[compiled] == verdicts[reference]
    allowed = [sql for sql, v in zip(VERDICTS, verdicts[compiled]) if v is None]
    assert allowed == ALLOWED_SQL


# ------------------------------------------ no text shifts the check --

from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

# Refused calls, as a table or in the select list: name, arguments.
REFUSED_TABLE_CALLS = [("enable_logging", "storage='stdout'"), ("query_table", "'t'"), ("query", "'SELECT 1'"),
                       ("checkpoint", ""), ("duckdb_settings", ""), ("glob", "'*'"), ("read_text", "'x'"),
                       ("duckdb_databases", ""), ("duckdb_logs", "")]
REFUSED_SCALAR_CALLS = [("sleep_ms", "1"), ("current_setting", "'threads'"), ("write_log", "'x'"),
                        ("pg_sleep", "0"), ("getvariable", "'v'")]
REFUSED_TABLE_CALLS = [call for call in REFUSED_TABLE_CALLS if call[0] in CATALOG]
REFUSED_SCALAR_CALLS = [call for call in REFUSED_SCALAR_CALLS if call[0] in CATALOG]
# Any character but NUL; surrogates are not text.
ANY_TEXT = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"), max_size=12)
BLANKS = st.text(st.sampled_from(" \t\r\n"), max_size=3)


@st.composite
def filler(draw):
    """Something harmless that SQL allows between the pieces of a statement: blanks, a comment of any text."""
    kind = draw(st.sampled_from(["blank", "block comment", "line comment"]))
    text = draw(ANY_TEXT)
    if kind == "block comment":
        return draw(BLANKS) + "/*" + text.replace("*", "").replace("/", "") + "*/" + draw(BLANKS)
    if kind == "line comment":
        return "--" + text.replace("\n", "").replace("\r", "") + "\n"
    return " " + draw(BLANKS)


@st.composite
def select_item(draw):
    """A select-list item that carries any text: a string, a quoted alias, both."""
    text = draw(ANY_TEXT)
    quoted = '"' + (text or "x").replace('"', '""') + '"'
    return draw(st.sampled_from(["'{}'".format(text.replace("'", "''")), "1 AS " + quoted,
                                 "'{}' AS {}".format(text.replace("'", "''"), quoted)]))


def spelled(draw, name):
    """The name in some spelling DuckDB resolves to it: any case, quoted or not."""
    cased = "".join(draw(st.sampled_from([c.lower(), c.upper()])) for c in name)
    return draw(st.sampled_from([cased, '"' + cased + '"']))


@st.composite
def refused_statement(draw):
    """A statement DuckDB reads with a refused call in it, any text and comments before, inside and after."""
    before = ", ".join(draw(st.lists(select_item(), min_size=1, max_size=3)))
    after = draw(select_item()).replace(" AS ", " = ")
    if draw(st.booleans()):
        name, args = draw(st.sampled_from(REFUSED_TABLE_CALLS))
        shape = "SELECT~{}~, *~FROM~{}~({})~AS~x~WHERE~{} IS NOT NULL~"
    else:
        name, args = draw(st.sampled_from(REFUSED_SCALAR_CALLS))
        shape = "SELECT~{}~,~{}~({})~,~{}~"
    # Each ~ is a place for blanks or a comment (NUL is in no generated text).
    pieces = shape.replace("~", "\0").format(before, spelled(draw, name), args, after).split("\0")
    fillers = [draw(filler()) for _ in pieces[1:]] + [""]
    return "".join(piece + fill for piece, fill in zip(pieces, fillers))


@pytest.fixture(scope="module")
def sealed_checks(tmp_path_factory):
    """The check of a sealed connection, compiled and plain, on a read-write, a read-only and an in-memory engine."""
    import duckdb_engine
    from duckdb_engine import datatypes
    from velmora.dbproxies.duckdb_vlm import patches as compiled
    from velmora.dbproxies.duckdb_vlm import vantrel
    from tests.reference import patches as reference

    classes = (duckdb_engine.Dialect, datatypes.HugeInteger, datatypes.UHugeInteger, datatypes.VarInt)
    saved = {cls: dict(vars(cls)) for cls in classes}
    folder = tmp_path_factory.mktemp("fuzzed")
    engines, connections, checks = [], [], {}
    try:
        for impl in (compiled, reference):
            impl.patch_duckdb()
            for kind in KINDS:
                name = ":memory:fuzzed_" + impl.__name__ if kind == "in-memory" else str(
                    folder / "{}-{}.duckdb".format(kind, impl.__name__))
                if kind != "in-memory":
                    duckdb.connect(name).execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR)").close()
                engines.append(host_engine(vantrel, name, read_only=kind == "read-only"))
                connections.append(engines[-1].connect())
                checks[impl.__name__.startswith("tests"), kind] = \
                    connections[-1].connection.dbapi_connection._ConnectionWrapper__c
        checks["reader"] = duckdb.connect()
        yield checks
    finally:
        for connection in connections:
            connection.close()
        for engine in engines:
            engine.dispose()
        for cls, attrs in saved.items():
            for name in [n for n in vars(cls) if n not in attrs]:
                delattr(cls, name)
            for name, value in attrs.items():
                if vars(cls).get(name) is not value:
                    setattr(cls, name, value)


@pytest.mark.parametrize("plain", [False, True], ids=["compiled", "reference"])
@pytest.mark.parametrize("kind", KINDS)
@settings(max_examples=150, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(sql=refused_statement())
def test_no_text_around_a_refused_call_gets_it_past(sealed_checks, plain, kind, sql):
    sealed = sealed_checks[plain, kind]
    # DuckDB reads it: the check must be what refuses it.
    assert sealed_checks["reader"].extract_statements(sql)
    with pytest.raises(duckdb.PermissionException, match="Permission Error: (function|view) "):
        sealed._check(sql)

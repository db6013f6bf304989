"""Generated inputs run through the compiled modules and their plain-Python
twins side by side: the same result, or the same exception type and text, the
same log records and the same calls into the host."""

import importlib
import os
import struct
from types import SimpleNamespace

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from velmora.configs import UserConfig
from velmora.dbproxies.sqlalchemy_vlm import SQLAlchemyVantrel
from velmora.dbproxies.sqlalchemy_vlm import utils as host_utils
from velmora_host_testing import make_db_config, make_ini_settings, reset_host_records

from velmora.dbproxies.duckdb_vlm import constants
from velmora.dbproxies.duckdb_vlm import quillet as compiled_quillet
from velmora.dbproxies.duckdb_vlm import vantrel as compiled_vantrel

SETTINGS = settings(
    max_examples=200,
    deadline=None,
    database=None,      # nothing written into the work tree
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
FEWER = settings(SETTINGS, max_examples=120)


# ------------------------------------------------------------ the two sides --

@pytest.fixture
def impls():
    """(compiled, reference) vantrel modules; the access-mode table and the class
    flags of the reference class are reset like those of the compiled class."""
    ref = importlib.import_module("tests.reference.vantrel")
    cls = ref.DuckDBVantrel
    saved = dict(cls.dbfile_access_modes)
    cls.dbfile_access_modes.clear()
    cls.is_multiprocess_mode = False
    reset_host_records()
    yield compiled_vantrel, ref
    reset_host_records()
    cls.dbfile_access_modes.clear()
    cls.dbfile_access_modes.update(saved)
    cls.is_multiprocess_mode = False
    cls.validate_header = True
    compiled_vantrel.DuckDBVantrel.validate_header = True


@pytest.fixture
def quillets():
    return compiled_quillet, importlib.import_module("tests.reference.quillet")


def outcome(call):
    """What a call gave: its result, or its exception's type, text, arguments and chaining."""
    try:
        result = call()
    except Exception as e:  # noqa: BLE001 - everything is compared
        return ("raised", type(e), str(e), e.args, type(e.__cause__), type(e.__context__),
                e.__suppress_context__)
    return ("returned", type(result), result)


def host_calls():
    """The calls that reached the host stand-in, without the class they came through."""
    return (
        [(user, password) for _, user, password in SQLAlchemyVantrel.validate_credentials_calls],
        [(db.db_id, user.user_id) for _, db, user in SQLAlchemyVantrel.credentials_calls],
        [connstr for connstr, _ in host_utils.validate_connection_string_calls],
    )


def run_both(impls, call, velmora_log, caplog):
    """Runs ``call(module)`` for each side; returns (outcome, log records, host calls) of each."""
    seen = []
    for mod in impls:
        reset_host_records()
        caplog.clear()
        seen.append((outcome(lambda: call(mod)), velmora_log(), host_calls()))
    reset_host_records()
    return seen


# ---------------------------------------------------------------- strategies --

# Characters that URLs, paths, format strings, quoting and case folding treat
# specially, beside any other character.
SPECIAL = list("/:?#@%&+=;., \\'\"{}[]~\t\n\x00") + [
    "İ", "ı", "ß", "ẞ", "Σ", "ς", "ﬁ", "\u212a", "Å", "€", "😀", "\u0301", "ǅ",
]
CHARS = st.one_of(st.sampled_from(SPECIAL), st.characters(codec="utf-8"))
TEXT = st.text(CHARS, max_size=12)
KNOWN_PREFIXES = [
    "md:", "MD:", ":memory:", ":MEMORY:", "", "İ", "ß", "\u212a:", "straße:", "ﬁle:", "ΣΑΣ:",
    *constants.FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES,
]


@st.composite
def recased(draw, text):
    flips = draw(st.lists(st.booleans(), min_size=len(text), max_size=len(text)))
    return "".join(c.swapcase() if f else c for c, f in zip(text, flips))


PREFIX_ATOM = st.one_of(st.sampled_from(KNOWN_PREFIXES).flatmap(recased), TEXT)
NAME = st.one_of(
    TEXT,
    st.tuples(PREFIX_ATOM, TEXT).map("".join),
    st.sampled_from(KNOWN_PREFIXES).flatmap(recased),
)


class Name(str):
    """A str subclass defined in Python: its own methods must be honoured."""

    def lower(self):
        return str.lower(self) + "!"


class Prefixes(list):
    pass


class Pair(tuple):
    pass


FLAG = st.sampled_from([False, True, 0, 1, "", "x", None, [], [0]])
PREFIX = st.one_of(
    PREFIX_ATOM,
    st.lists(PREFIX_ATOM, max_size=4),
    st.lists(PREFIX_ATOM, max_size=4).map(tuple),
)
# Inputs that are not a str, or not an exact list or tuple of them.
ODD_NAME = st.sampled_from([None, 5, 2.5, b"md:x", b"", ["md:"], ("md:",), Name("MD:x"), Name("")])
ODD_PREFIX = st.sampled_from([
    None, 5, {"md:"}, frozenset(), Prefixes(["md:"]), Pair(("md:",)), b"md:", (b"md:",), [b"MD:"],
    ["md:", 3], (None,), Name("MD:"), [Name("md:")], bytearray(b"md:"),
])


@st.composite
def name_for(draw, prefix):
    """Mostly a name built from one of the prefixes (so that matches are common),
    in any letter case and with or without something after it."""
    atoms = [prefix] if isinstance(prefix, str) else [p for p in prefix if isinstance(p, str)] \
        if type(prefix) in (list, tuple) else []
    if not atoms or draw(st.integers(0, 3)) == 0:
        return draw(NAME)
    name = draw(st.sampled_from(atoms))
    if draw(st.booleans()):
        name = draw(recased(name))
    return name + draw(st.sampled_from(["", ""]) | TEXT)


# ------------------------------------------------------ check_dbname_prefix --

def prefix_call(db_name, prefix, eq, case_sensitive_db, how):
    def call(mod):
        f = mod.check_dbname_prefix
        if how == "positional":
            return f(db_name, prefix, eq, case_sensitive_db)
        if how == "keywords":
            return f(db_name=db_name, prefix=prefix, eq=eq, case_sensitive_db=case_sensitive_db)
        return f(db_name, prefix)
    return call


HOW = st.sampled_from(["positional", "keywords", "defaults"])


@SETTINGS
@given(data=st.data(), prefix=PREFIX, eq=FLAG, case_sensitive_db=FLAG, how=HOW)
def test_prefix_test_matches(impls, data, prefix, eq, case_sensitive_db, how):
    compiled, ref = impls
    db_name = data.draw(name_for(prefix))
    call = prefix_call(db_name, prefix, eq, case_sensitive_db, how)
    result = outcome(lambda: call(compiled))
    assert result == outcome(lambda: call(ref))
    assert result[0] == "returned" and result[1] is bool


@SETTINGS
@given(data=st.data(), prefix=st.one_of(ODD_PREFIX, PREFIX), eq=FLAG, case_sensitive_db=FLAG, how=HOW)
def test_prefix_test_matches_on_other_types(impls, data, prefix, eq, case_sensitive_db, how):
    compiled, ref = impls
    db_name = data.draw(st.one_of(ODD_NAME, name_for(prefix)))
    call = prefix_call(db_name, prefix, eq, case_sensitive_db, how)
    assert outcome(lambda: call(compiled)) == outcome(lambda: call(ref))


def test_generated_prefix_tests_give_both_answers():
    answers = set()

    # Derandomized: the same examples on every run, so a run never lacks an answer by chance.
    @settings(SETTINGS, max_examples=300, derandomize=True)
    @given(data=st.data(), prefix=PREFIX, eq=FLAG, case_sensitive_db=FLAG)
    def collect(data, prefix, eq, case_sensitive_db):
        db_name = data.draw(name_for(prefix))
        answers.add((bool(eq), compiled_vantrel.check_dbname_prefix(db_name, prefix, eq, case_sensitive_db)))

    collect()
    assert answers == {(False, False), (False, True), (True, False), (True, True)}


# ------------------------------------------------------ get_connection_string --

@pytest.fixture
def place(tmp_path_factory, monkeypatch):
    """A directory for generated files; relative names are resolved in it too."""
    base = tmp_path_factory.mktemp("differential")
    monkeypatch.chdir(base)
    return str(base)


def header(magic=b"DUCK", version=64, tail=b""):
    return b"\x01" * 8 + magic + struct.pack("<Q", version) + tail


def write_file(path, data):
    """Writes ``data``; False when the file system refuses the name."""
    try:
        with open(path, "wb") as f:
            f.write(data)
    except (OSError, ValueError):
        return False
    return True


def weighted(*choices):
    """One of the strategies, each drawn in proportion to its weight: (weight, strategy) pairs."""
    return st.sampled_from([s for w, s in choices for _ in range(w)]).flatmap(lambda s: s)


# MotherDuck tokens: URL delimiters, percent signs, non-ASCII, a lone surrogate
# (which quoting cannot encode), and values that are not text at all.
TOKEN = weighted(
    (6, st.text(st.one_of(st.sampled_from(list("/+=&?#%@: ") + ["ü", "😀"]), st.characters()),
                min_size=1, max_size=16)),
    (1, st.sampled_from([None, "", 5, "a\ud800b"])),
)
CREDENTIALS = weighted(
    (1, st.none()),
    (3, st.tuples(st.one_of(st.none(), TEXT), TOKEN)),
    (3, st.builds(lambda u, p: {"user": u, "password": p}, st.one_of(st.none(), TEXT), TOKEN)),
    (1, st.just(("a", "b", "c"))),          # not a pair
)
OWN_CONNECTION = weighted(
    (12, st.sampled_from([None, ""])),
    (6, st.sampled_from([
        "duckdb:///{db_name}", "duckdb:///{db_name}?{db_qs}", "{db_dialect}{db_driver}:///{db_name}",
        "duckdb:///:{dbpass}@/{db_name}", "DuckDB:///{db_name}", "sqlite:///{db_name}", "duckdb://",
        "duckdb:///{nope}", "duckdb:///{", "duckdb:///{db_type}/{db_encoding}.duckdb",
        "duckdb:///:memory:own", "duckdb:///md:own?motherduck_token={dbpass}",
        "duckdb:///{db_name}?access_mode=read_write", "duckdb:///{db_name}?threads=4",
    ])),
    (1, st.tuples(st.just("duckdb:///"), TEXT).map("".join)),
)
SUFFIX = weighted((2, st.sampled_from(["sales", "db1", "a b", "x?y", "x#y"])),
                  (2, st.text(CHARS, min_size=1, max_size=12)), (1, st.just("")))
LEAF = st.text(CHARS, min_size=1, max_size=12).filter(lambda s: "/" not in s and "\x00" not in s)
FILE_DATA = weighted(
    (4, st.builds(header, st.just(b"DUCK"), st.sampled_from([0, 64, 65, 66, 67, 68, 2 ** 64 - 1]))),
    (1, st.builds(header, st.just(b"duck"))),
    (1, st.binary(max_size=30)),
)


@st.composite
def definitions(draw, base, kinds=("missing", "real", "real", "memory", "md", "md", "any")):
    """Keyword arguments of a database definition, user definition and INI settings."""
    kind = draw(st.sampled_from(kinds))
    if kind == "missing":
        db_name = draw(st.sampled_from([base + "/missing/", base + "/", ""])) + draw(LEAF)
    elif kind == "real":
        leaf = draw(LEAF)
        db_name = draw(st.sampled_from([base + "/", ""])) + leaf
        if not write_file(db_name, draw(FILE_DATA)):
            db_name = base + "/unwritable/" + leaf
    elif kind == "memory":
        db_name = draw(recased(":memory:")) + draw(SUFFIX)
    elif kind == "md":
        db_name = draw(recased("md:")) + draw(SUFFIX)
    else:
        db_name = draw(weighted((5, NAME), (1, st.sampled_from([None, 5, b"md:x"]))))
    db = dict(
        db_name=db_name,
        db_id=draw(weighted((4, st.sampled_from(["db1", "sales"])), (1, TEXT))),
        db_type=draw(st.sampled_from(["duckdb", "duckdb", "duckdb", "postgresql"])),
        db_dialect=draw(weighted((8, st.just("")), (3, st.sampled_from(["duckdb", "postgresql", "DuckDB"])),
                                 (1, TEXT))),
        db_driver=draw(weighted((8, st.just("")), (2, st.sampled_from(["pyodbc", "x+y"])), (1, TEXT))),
        db_encoding=draw(st.sampled_from(["utf-8", "latin-1"])),
        autoload_user=draw(CREDENTIALS),
        connection=draw(OWN_CONNECTION),
    )
    user = draw(weighted(
        (2, st.none()),
        (1, st.builds(dict, user_id=weighted((3, st.sampled_from(["admin", "bob"])), (1, TEXT)),
                      mapping=st.one_of(st.none(), CREDENTIALS))),
    ))
    ini_driver = draw(weighted((8, st.none()), (2, st.sampled_from(["", "pyodbc"])), (1, TEXT)))
    return db, user, ini_driver


def build(db, user, ini_driver):
    db_config = make_db_config(**db)
    user_config = None
    if user is not None:
        databases = {} if user["mapping"] is None else {db["db_id"]: user["mapping"]}
        user_config = UserConfig(user_id=user["user_id"], databases=databases)
    ini = make_ini_settings([db_config])
    if ini_driver is not None:
        for dialect in ("duckdb", "postgresql", db["db_dialect"]):
            ini["sqlalchemy_vlm.{}_driver".format(dialect)] = ini_driver
    return ini, db_config, user_config


@SETTINGS
@given(data=st.data(), motherduck=st.sampled_from([False, False, True]))
def test_connection_strings_match(impls, place, velmora_log, caplog, data, motherduck):
    # a third of the examples are MotherDuck names, whose credentials and token take many turns
    db, user, ini_driver = data.draw(definitions(place, ("md",)) if motherduck else definitions(place))

    def call(mod):
        ini, db_config, user_config = build(db, user, ini_driver)
        return mod.DuckDBVantrel.get_connection_string(ini, db_config, user_config)

    compiled, ref = run_both(impls, call, velmora_log, caplog)
    assert compiled == ref


def test_generated_definitions_reach_every_outcome(impls, place, velmora_log, caplog):
    """The strategy is worth its time only if it reaches results and the refusals."""
    kinds = set()

    # The same examples on every run: a string that opens what its definition
    # names, in duckdb's dialect, is one outcome among many refusals.
    @settings(SETTINGS, max_examples=300, derandomize=True)
    @given(data=st.data())
    def collect(data):
        db, user, ini_driver = data.draw(definitions(place))
        ini, db_config, user_config = build(db, user, ini_driver)
        result = outcome(lambda: compiled_vantrel.DuckDBVantrel.get_connection_string(
            ini, db_config, user_config))
        kinds.add(result[1].__name__)
        reset_host_records()

    collect()
    assert {"str", "OSError", "DatabaseConnectionError", "HTTPForbidden", "HTTPBadRequest"} <= kinds, kinds


# ---------------------------------------------------- settings and their bounds --
# The allow-list of DuckDB settings and the bounds of their values, on the
# query of a connection string and on the INI configuration.

SETTING_KEY = weighted(
    (6, st.sampled_from(["threads", "worker_threads", "memory_limit", "max_memory", "max_temp_directory_size",
                         "TimeZone", "custom_user_agent", "motherduck_token", "user", "enable_external_access",
                         "lock_configuration", "access_mode", "saas_mode"])),
    (2, st.sampled_from(["Threads", "timezone", "extension_directory", "allow_unsigned_extensions", "x",
                         "", "threads\x00"])),
    (1, TEXT),
)
SETTING_VALUE = weighted(
    (3, st.integers(-2, 40).map(str)),
    (3, st.builds("{}{}{}{}".format, st.sampled_from(["0", "1", "16", "0.5", "1.25", "15", "99999999999999",
                                                      "1e3", "-1", ""]),
                  st.sampled_from(["", ".0", "."]), st.sampled_from(["", " ", "  "]),
                  st.sampled_from(["GB", "gib", "MiB", "mb", "KB", "TB", "TiB", "PB", "B", "%", "GiBs"]))),
    (2, st.sampled_from(["UTC", "Europe/Berlin", "Etc/GMT+5", "a/b/c/d/e", "Europe//Berlin", "/UTC", "9x",
                         "t&x=1", "a?b", "a#b", "a%b", "eyJ.a-b_c", "ada@x.org", "a b", "\u00e9"])),
    (1, TEXT),
    (1, st.sampled_from([2, 0, True, 2.0, None, ("1", "2")])),
)
SETTINGS_MAP = st.dictionaries(SETTING_KEY, SETTING_VALUE, max_size=4)


@SETTINGS
@given(config=SETTINGS_MAP, name=st.sampled_from([":memory:a", "md:x", "/data/x.duckdb"]),
       db_id=st.sampled_from(["db1", "sales"]))
def test_ini_configurations_match(impls, velmora_log, caplog, config, name, db_id):
    def call(mod):
        ini = make_ini_settings(duckdb_config=config, proc_uids=["a", "b"])
        return mod.DuckDBVantrel.get_engine_kwargs("duckdb", db_id, ini, db_name=name)

    compiled, ref = run_both(impls, call, velmora_log, caplog)
    assert compiled == ref


@SETTINGS
@given(config=SETTINGS_MAP, name=st.sampled_from([":memory:a", "md:x"]))
def test_connection_string_queries_match(impls, velmora_log, caplog, config, name):
    # Values are quoted into the query, so every text reaches the checks as it is.
    from urllib.parse import quote as quote_text
    query = "&".join("{}={}".format(quote_text(str(k), safe=""), quote_text(str(v), safe=""))
                     for k, v in config.items())

    def call(mod):
        db = make_db_config(name, autoload_user=("u", "t"), connection="duckdb:///{db_name}?" + query)
        return mod.DuckDBVantrel.get_connection_string(make_ini_settings([db]), db)

    compiled, ref = run_both(impls, call, velmora_log, caplog)
    assert compiled == ref


def test_generated_settings_reach_every_outcome(impls):
    seen = set()

    # A check of the generator, not of the code: the same examples every run, so that chance cannot miss one.
    @settings(SETTINGS, max_examples=300, derandomize=True)
    @given(config=SETTINGS_MAP)
    def collect(config):
        ini = make_ini_settings(duckdb_config=config)
        result = outcome(lambda: compiled_vantrel.DuckDBVantrel.get_engine_kwargs(
            "duckdb", "db1", ini, db_name=":memory:a"))
        text = result[2] if result[0] == "raised" else "passed"
        seen.add(next((w for w in ("has a value", "not allowed", "threads", "size", "time zone") if w in text), text))

    collect()
    assert {"passed", "has a value", "not allowed", "threads", "size", "time zone"} <= seen, seen


# ---------------------------------------------------------------- file header --

HEADER_BYTES = st.one_of(
    st.binary(max_size=64),
    st.builds(
        lambda skipped, magic, version, tail: skipped + magic + struct.pack("<Q", version) + tail,
        st.binary(min_size=8, max_size=8),
        weighted((4, st.just(b"DUCK")), (1, st.sampled_from([b"duck", b"DUC\x00"])),
                 (1, st.binary(min_size=4, max_size=4))),
        weighted((3, st.sampled_from([66, 67, 68])), (1, st.integers(0, 2 ** 64 - 1))),
        st.binary(max_size=44),
    ),
)
DB_ID = weighted((6, TEXT), (1, st.sampled_from([None, 5, b"db", Name("db")])))


@SETTINGS
@given(data=HEADER_BYTES, validate_header=st.booleans(),
       where=st.sampled_from(["file"] * 4 + ["missing", "dir", "fifo", "device"]), db_id=DB_ID,
       odd_path=st.sampled_from([None] * 8 + [7.5, b"/x", Name("/x")]))
def test_header_checks_match(impls, place, velmora_log, caplog, data, validate_header, where, db_id,
                             odd_path):
    fifo = os.path.join(place, "pipe.duckdb")
    if where == "fifo" and not os.path.exists(fifo):
        os.mkfifo(fifo)
    path = {"file": os.path.join(place, "header.duckdb"), "missing": os.path.join(place, "nope", "x.duckdb"),
            "dir": place, "fifo": fifo, "device": "/dev/zero"}[where]
    assert write_file(os.path.join(place, "header.duckdb"), data)
    if odd_path is not None:
        path = odd_path
    seen = []
    for mod in impls:
        cls = mod.DuckDBVantrel
        cls.validate_header = validate_header
        caplog.clear()
        seen.append((outcome(lambda: cls.validate_duckdb_file(path)),
                     outcome(lambda: cls.check_duckdb_valid_exist(path, db_id)),
                     velmora_log()))
        cls.validate_header = True
    assert seen[0] == seen[1]


def test_header_data_reaches_every_outcome(impls, place):
    kinds = set()
    path = os.path.join(place, "header.duckdb")

    @settings(SETTINGS, max_examples=200)
    @given(data=HEADER_BYTES)
    def collect(data):
        write_file(path, data)
        result = outcome(lambda: compiled_vantrel.DuckDBVantrel.validate_duckdb_file(path))
        kinds.add(result[2].split(" ")[0] if result[0] == "raised" else "passed")

    collect()
    # short files, wrong magic, too new a version, and files that pass
    assert {"unpack", "Invalid", "Storage", "passed"} <= kinds, kinds


# ------------------------------------------------------------------ validator --

CONNECTION_FLAG = st.sampled_from([None, "", "duckdb:///x", 0, 1, [], ["x"]])


@FEWER
@given(db_name=st.one_of(NAME, NAME, ODD_NAME, st.sampled_from([b"sqlite:x", "", "md:", "MD:"])),
       connection=CONNECTION_FLAG)
def test_validator_matches(quillets, db_name, connection):
    seen = []
    for mod in quillets:
        validator = mod.DuckQuillet(SimpleNamespace(db_name=db_name, connection=connection))
        seen.append((outcome(validator._validate_database), validator.errors, validator.base_calls,
                     outcome(lambda: validator.supported_placeholders)))
    assert seen[0] == seen[1]


# ------------------------------------------------- the statement check --

from tests.test_attacks_sql import sealed_checks, verdict  # noqa: E402,F401 - the fixture is used below

SQL_PIECES = ["SELECT", "FROM", "WHERE", "AS", "t", "x", "(", ")", ",", "*", "1", ";", "'é'", "'🦆'", '"ß"',
              '"Query_Table"', "query_table", "query", "sleep_ms", "upper", "range", "pg_settings", "duckdb_settings",
              "current_setting", "/* ü€ */", "-- 𝄞\n", "e\u0301", "SET", "schema", "=", "'main'", "CREATE", "VIEW",
              "MACRO", "TABLE", "INSERT", "INTO", "VALUES", "USE", "PRAGMA", "database_list", "main", ".", "\ud800"]


@SETTINGS
@given(pieces=st.lists(st.one_of(st.sampled_from(SQL_PIECES), st.text(max_size=4)), max_size=14),
       kind=st.sampled_from(["read-write", "read-only", "in-memory"]))
def test_statement_checks_match(sealed_checks, pieces, kind):
    sql = " ".join(pieces)
    assert verdict(sealed_checks[False, kind], sql) == verdict(sealed_checks[True, kind], sql)

"""The compiled modules look and behave like the Python they stand for: names,
kinds, signatures, annotations, binding, argument errors, globals read late."""

import enum
import inspect
import sys

import pytest

from velmora.dbproxies.duckdb_vlm import vantrel

P = inspect.Parameter
PK = P.POSITIONAL_OR_KEYWORD
VK = P.VAR_KEYWORD
E = P.empty

# Taken at import: a monkeypatch that deletes and restores a global moves it to the end.
MODULE_NAMES = [n for n in vars(vantrel) if not n.startswith("__")]

# name, kind, [(param, kind, default, annotation)], return annotation
METHODS = [
    ("set_duckdb_engine_kwargs__restrict_config", classmethod,
     [("cls", PK, E, E), ("engine_kwargs", PK, E, E), ("db_id", PK, E, E), ("ini_settings", PK, E, E),
      ("db_name", PK, E, E)], E),
    ("get_engine_kwargs", classmethod,
     [("cls", PK, E, E), ("db_type", PK, E, "str"), ("db_id", PK, E, "str"), ("ini_settings", PK, E, "dict"),
      ("is_streaming", PK, False, "bool"), ("db_name", PK, None, "str"), ("kwargs", VK, E, E)], "dict"),
    ("check_database_connection", classmethod,
     [("cls", PK, E, E), ("ini_settings", PK, E, E), ("server_info", PK, E, E), ("user_info", PK, None, E)], E),
    ("check_database_connection_from_connstr", classmethod,
     [("cls", PK, E, E), ("ini_settings", PK, E, E), ("connstr", PK, E, E), ("schema", PK, E, E),
      ("engine_kwargs", PK, None, E)], E),
    ("_make_temp_configs", classmethod,
     [("cls", PK, E, E), ("ini_settings", PK, E, E), ("server_info", PK, E, E),
      ("user_info", PK, E, "Optional[dict]")], E),
    ("get_connection_string", classmethod,
     [("cls", PK, E, E), ("ini_settings", PK, E, E), ("db_config", PK, E, E), ("user_config", PK, None, E)], E),
    ("_set_dbfile_access_mode", classmethod,
     [("cls", PK, E, E), ("duckdb_file", PK, E, E), ("db_id", PK, E, E), ("is_multiproc_mode", PK, E, E)], E),
    ("check_duckdb_valid_exist", classmethod,
     [("cls", PK, E, E), ("duckdb_file", PK, E, "str"), ("db_id", PK, E, "str")], E),
    ("validate_duckdb_file", classmethod, [("cls", PK, E, E), ("file_path", PK, E, E)], E),
    ("check_credentials_errors", staticmethod, [("dbuser", PK, E, "str"), ("dbpass", PK, E, "str")], E),
    ("execute_declarative_delete_query", None, [("self", PK, E, E), ("delete_stmt", PK, E, E)], E),
]

FUNCTIONS = [
    ("check_database_connection_from_connstr", [("connstr", PK, E, E), ("engine_kwargs", PK, None, E)]),
    ("check_dbname_prefix",
     [("db_name", PK, E, E), ("prefix", PK, E, E), ("eq", PK, False, E), ("case_sensitive_db", PK, False, E)]),
]


def expected_signature(params, ret):
    return inspect.Signature([P(n, k, default=d, annotation=a) for n, k, d, a in params], return_annotation=ret)


def expected_annotations(params, ret):
    ann = {n: a for n, _, _, a in params if a is not E}
    if ret is not E:
        ann["return"] = ret
    return ann


def test_import_time_names_in_order():
    assert MODULE_NAMES == [
        "logging", "quote", "urlparse", "Optional", "Enum", "os", "struct",
        "HTTPForbidden", "HTTPBadRequest", "HTTPNotFound", "HTTPConflict", "InvalidInputException",
        "postgresql", "create_engine", "DatabaseError", "IntegrityError", "NullPool", "UserConfig",
        "get_message", "DB_CONFIGS", "SQLAlchemyVantrel", "SQLTypeConverter", "validate_connection_string",
        "DatabaseConnectionError", "ValidationErrorType", "REUSABLE_SESSION_CLASSES", "make_url",
        "DuckDBFileInvalid", "DB_TYPES", "DB_DEFAULT_DIALECT", "DB_DEFAULT_DRIVER", "MOTHERDUCK_DB_PREFIX",
        "FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES", "log", "DuckDBFileAccessModes", "DuckDBSQLTypeConverter",
        "DuckDBVantrel", "check_database_connection_from_connstr", "check_dbname_prefix",
    ]
    from velmora.dbproxies.duckdb_vlm import constants
    from velmora import exceptions
    assert vantrel.DB_TYPES is constants.DB_TYPES
    assert vantrel.DatabaseConnectionError is exceptions.DatabaseConnectionError
    assert vantrel.log.name == "velmora"


def test_class_attributes_in_order():
    from velmora.dbproxies.duckdb_vlm import constants
    from velmora.globals import REUSABLE_SESSION_CLASSES
    cls = vantrel.DuckDBVantrel
    own = [n for n in vars(cls) if not n.startswith("__")]
    assert own == [
        "db_types", "sql_type_converter", "sql_count_templates", "_db_session_classes", "invalid_file_msg",
        "validate_header", "MAX_STORAGE_VERSION", "db_default_driver", "db_default_dialect",
        "is_multiprocess_mode", "inmemory_db_prefix", "dbfile_access_modes",
    ] + [m[0] for m in METHODS]
    assert cls.db_types is constants.DB_TYPES
    assert cls.db_default_driver is constants.DB_DEFAULT_DRIVER
    assert cls.db_default_dialect is constants.DB_DEFAULT_DIALECT
    assert cls._db_session_classes is REUSABLE_SESSION_CLASSES
    assert cls.sql_count_templates == {"duckdb": "SELECT count(*) as rowcount FROM ({})"}
    assert (cls.invalid_file_msg, cls.validate_header, cls.MAX_STORAGE_VERSION) == ("Invalid DuckDB file.", True, 67)
    assert (cls.is_multiprocess_mode, cls.inmemory_db_prefix, type(cls.dbfile_access_modes)) == (False, ":memory:", dict)
    assert cls.__module__ == "velmora.dbproxies.duckdb_vlm.vantrel" and cls.__qualname__ == "DuckDBVantrel"
    assert cls.__mro__[1] is vantrel.SQLAlchemyVantrel


def test_type_converter_is_created_once_and_shared():
    from sqlalchemy.dialects.postgresql import BIT
    from velmora.dbproxies.sqlalchemy_vlm.vantrel import SQLTypeConverter

    class Sub(vantrel.DuckDBVantrel):
        pass

    conv = vantrel.DuckDBVantrel.sql_type_converter
    assert type(conv) is vantrel.DuckDBSQLTypeConverter and isinstance(conv, SQLTypeConverter)
    assert Sub.sql_type_converter is conv is vantrel.DuckDBVantrel().sql_type_converter
    assert vantrel.DuckDBSQLTypeConverter.db_to_python_map == {BIT: str}
    assert [n for n in vars(vantrel.DuckDBSQLTypeConverter) if not n.startswith("__")] == ["db_to_python_map"]


def test_access_modes_enum():
    modes = vantrel.DuckDBFileAccessModes
    assert issubclass(modes, enum.Enum)
    assert [(m.name, m.value) for m in modes] == [("RO", "READ_ONLY"), ("RW", "READ_WRITE"), ("AUTO", "AUTOMATIC")]
    assert modes("READ_ONLY") is modes.RO
    assert modes.__module__ == vantrel.__name__


@pytest.mark.parametrize("name,kind,params,ret", METHODS, ids=[m[0] for m in METHODS])
def test_method_table(name, kind, params, ret):
    cls = vantrel.DuckDBVantrel
    raw = vars(cls)[name]
    func = raw.__func__ if kind else raw
    if kind:
        assert type(raw) is kind
    assert func.__name__ == name
    assert func.__qualname__ == f"DuckDBVantrel.{name}"
    assert func.__module__ == "velmora.dbproxies.duckdb_vlm.vantrel"
    assert func.__globals__ is vars(vantrel)
    assert func.__annotations__ == expected_annotations(params, ret)
    assert list(func.__annotations__) == list(expected_annotations(params, ret))
    assert inspect.signature(func) == expected_signature(params, ret)
    assert repr(func).startswith(f"<function DuckDBVantrel.{name} at 0x")

    bound = getattr(cls, name)
    if kind is classmethod:
        assert bound.__self__ is cls and bound.__func__ is func
        assert inspect.signature(bound) == expected_signature(params[1:], ret)
    elif kind is staticmethod:
        assert bound is func
    else:
        inst = cls.__new__(cls)
        assert getattr(inst, name).__self__ is inst
        assert bound is func


@pytest.mark.parametrize("name,params", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_module_functions(name, params):
    func = getattr(vantrel, name)
    assert (func.__name__, func.__qualname__, func.__module__) == (name, name, vantrel.__name__)
    assert inspect.signature(func) == expected_signature(params, E)
    assert func.__annotations__ == {}
    assert func.__doc__


def test_function_attributes_behave_like_a_def():
    func = vantrel.check_dbname_prefix
    assert func.__defaults__ == (False, False) and func.__kwdefaults__ is None and func.__closure__ is None
    func.custom = 1
    assert func.__dict__ == {"custom": 1}
    del func.custom
    with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
        func.__defaults__ = [True]
    saved = func.__defaults__
    try:
        func.__defaults__ = (True, False)   # eq now defaults to true
        assert func("abc", "ab") is False and func("ab", "AB") is True
        assert inspect.signature(func).parameters["eq"].default is True
    finally:
        func.__defaults__ = saved
    assert func("abc", "ab") is True
    # the class cell that zero-argument super() reads
    cell = vars(vantrel.DuckDBVantrel)["get_engine_kwargs"].__func__.__closure__
    assert cell[0].cell_contents is vantrel.DuckDBVantrel


ARG_ERRORS = [
    (lambda: vantrel.check_dbname_prefix("a"),
     "check_dbname_prefix() missing 1 required positional argument: 'prefix'"),
    (lambda: vantrel.check_dbname_prefix(),
     "check_dbname_prefix() missing 2 required positional arguments: 'db_name' and 'prefix'"),
    (lambda: vantrel.check_dbname_prefix("a", "b", 1, 2, 3),
     "check_dbname_prefix() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda: vantrel.check_dbname_prefix("a", "b", bad=1),
     "check_dbname_prefix() got an unexpected keyword argument 'bad'"),
    (lambda: vantrel.check_dbname_prefix("a", "b", db_name="c"),
     "check_dbname_prefix() got multiple values for argument 'db_name'"),
    (lambda: vantrel.DuckDBVantrel.check_credentials_errors("a", "b", "c"),
     "DuckDBVantrel.check_credentials_errors() takes 2 positional arguments but 3 were given"),
    (lambda: vantrel.DuckDBVantrel.validate_duckdb_file(),
     "DuckDBVantrel.validate_duckdb_file() missing 1 required positional argument: 'file_path'"),
    (lambda: vantrel.DuckDBVantrel._set_dbfile_access_mode(),
     "DuckDBVantrel._set_dbfile_access_mode() missing 3 required positional arguments: "
     "'duckdb_file', 'db_id', and 'is_multiproc_mode'"),
    (lambda: vantrel.DuckDBVantrel.get_engine_kwargs(1, "id", {}),
     "Argument 'db_type' has incorrect type (expected str, got int)"),
    (lambda: vantrel.DuckDBVantrel.get_engine_kwargs("duckdb", None, {}),
     "Argument 'db_id' has incorrect type (expected str, got NoneType)"),
    (lambda: vantrel.DuckDBVantrel.get_engine_kwargs("duckdb", "id", []),
     "Argument 'ini_settings' has incorrect type (expected dict, got list)"),
    (lambda: vantrel.DuckDBVantrel.get_engine_kwargs("duckdb", "id", {}, db_name=b"x"),
     "Argument 'db_name' has incorrect type (expected str, got bytes)"),
    (lambda: vantrel.DuckDBVantrel.check_duckdb_valid_exist(type("S", (str,), {})("f"), "id"),
     "Argument 'duckdb_file' has incorrect type (expected str, got S)"),
    (lambda: vantrel.DuckDBVantrel.check_duckdb_valid_exist("f", None),
     "Argument 'db_id' has incorrect type (expected str, got NoneType)"),
    (lambda: vantrel.DuckDBVantrel.check_credentials_errors(None, ""),
     "Argument 'dbuser' has incorrect type (expected str, got NoneType)"),
]


@pytest.mark.parametrize("call,message", ARG_ERRORS, ids=[m for _, m in ARG_ERRORS])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_argument_type_is_checked_before_anything_runs(monkeypatch):
    calls = []
    monkeypatch.setattr(vantrel.DuckDBVantrel, "validate_duckdb_file", classmethod(lambda cls, p: calls.append(p)))
    with pytest.raises(TypeError):
        vantrel.DuckDBVantrel.check_duckdb_valid_exist(None, "id")
    assert calls == []


def test_keywords_bind_by_value_and_to_kwargs():
    name = "".join(["db_", "name"])   # not the interned string
    assert vantrel.check_dbname_prefix(**{name: "MD:x", "prefix": "md:"}) is True
    with pytest.raises(TypeError, match="keywords must be strings|unexpected keyword"):
        vantrel.check_dbname_prefix("a", "b", **{"eq ": 1})


def test_module_globals_are_read_at_call_time(monkeypatch, tmp_path):
    path = tmp_path / "f.duckdb"
    path.write_bytes(b"\0" * 8 + b"DUCK" + (64).to_bytes(8, "little"))
    opened = []
    real_open = open

    def spy_open(p, mode):
        opened.append((p, mode))
        return real_open(p, mode)

    monkeypatch.setattr(vantrel, "open", spy_open, raising=False)
    vantrel.DuckDBVantrel.validate_duckdb_file(str(path))
    assert opened == [(str(path), "rb")]

    monkeypatch.delattr(vantrel, "struct")
    with pytest.raises(NameError, match="name 'struct' is not defined") as info:
        vantrel.DuckDBVantrel.validate_duckdb_file(str(path))
    assert info.value.name == "struct"


def test_recursion_limit_applies():
    calls = []

    class Deep(vantrel.DuckDBVantrel):
        @classmethod
        def validate_duckdb_file(cls, p):
            calls.append(p)
            return cls.check_duckdb_valid_exist(p, "id")

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        with pytest.raises(OSError) as info:
            Deep.check_duckdb_valid_exist("x", "id")
    finally:
        sys.setrecursionlimit(limit)
    # the innermost RecursionError is turned into the host error, like any Exception
    assert str(info.value) == "Invalid DuckDB file."
    assert len(calls) > 10


# ------------------------------------------------------------- __code__ --

CODE_FLAGS = inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS | inspect.CO_VARARGS | inspect.CO_VARKEYWORDS \
    | inspect.CO_NESTED


def code_shape(func):
    """What introspection reads from a function's code: names, argument counts and names, kind flags."""
    c = func.__code__
    nargs = c.co_argcount + c.co_kwonlyargcount + bool(c.co_flags & inspect.CO_VARARGS) \
        + bool(c.co_flags & inspect.CO_VARKEYWORDS)
    return (c.co_name, c.co_qualname, c.co_argcount, c.co_posonlyargcount, c.co_kwonlyargcount,
            c.co_varnames[:nargs], c.co_flags & CODE_FLAGS)


def plain(obj):
    return getattr(obj, "__func__", getattr(obj, "fget", obj))


def functions_of(vantrel_mod, quillet_mod):
    cls = vantrel_mod.DuckDBVantrel
    found = {f"DuckDBVantrel.{m[0]}": plain(vars(cls)[m[0]]) for m in METHODS}
    found.update({name: getattr(vantrel_mod, name) for name, _ in FUNCTIONS})
    for name in ("supported_placeholders", "_validate_database"):
        found[f"DuckQuillet.{name}"] = plain(vars(quillet_mod.DuckQuillet)[name])
    return found


PATCH_FUNCTIONS = ["patch_duckdb", "patch_duckdb_engine_connect_motherduck__saas_mode",
                   "patch_get_multi_foreign_keys", "patch_columns_query"]
INSTALLED = ["connect", "get_multi_foreign_keys", "_columns_query"]


def patch_functions_of(patches_mod):
    """The module's patch functions, and the replacements they install on the dialect."""
    import duckdb_engine
    found = {name: getattr(patches_mod, name) for name in PATCH_FUNCTIONS}
    patches_mod.patch_duckdb()
    found.update({f"Dialect.{name}": vars(duckdb_engine.Dialect)[name] for name in INSTALLED})
    return found


def test_code_objects_match_the_plain_python(restore_dialect):
    import importlib
    from velmora.dbproxies.duckdb_vlm import patches, quillet
    ref = [importlib.import_module(f"tests.reference.{m}") for m in ("vantrel", "quillet", "patches")]
    compiled = {**functions_of(vantrel, quillet), **patch_functions_of(patches)}
    twins = {**functions_of(ref[0], ref[1]), **patch_functions_of(ref[2])}
    assert compiled.keys() == twins.keys()
    for key, func in compiled.items():
        assert code_shape(func) == code_shape(twins[key]), key
        code = func.__code__
        assert code is func.__code__, key                       # one object, as SQLAlchemy compares identity
        assert code.co_filename == inspect.getmodule(func).__file__, key
        assert code.co_consts[0] == func.__doc__, key
        assert len(code.co_freevars) == len(func.__closure__ or ()), key
        # What tools build from the code agrees with the signature.
        argspec = inspect.getfullargspec(func)
        assert argspec == inspect.getfullargspec(twins[key]), key
    assert vars(vantrel.DuckDBVantrel)["get_engine_kwargs"].__func__.__code__.co_freevars == ("__class__",)


def test_code_is_read_only_and_cannot_run_as_the_body():
    import types
    func = vantrel.check_dbname_prefix
    with pytest.raises(AttributeError):
        func.__code__ = (lambda db_name, prefix, eq=False, case_sensitive_db=False: None).__code__
    with pytest.raises(OSError, match="source code not available"):
        inspect.getsource(func.__code__)
    # A function made from the code object alone must not pass for the compiled one.
    with pytest.raises(AssertionError):
        types.FunctionType(func.__code__, {})("a", "b", False, False)


def test_reflecting_past_a_hundred_tables_reads_code(tmp_path, restore_dialect):
    """Past 100 tables MetaData.reflect() asks the dialect whether its foreign-key
    method overrides the default by comparing __code__ objects."""
    import duckdb
    from sqlalchemy import MetaData, create_engine
    from sqlalchemy.pool import NullPool
    from velmora.dbproxies.duckdb_vlm import patches

    path = str(tmp_path / "wide.duckdb")
    con = duckdb.connect(path)
    con.execute("CREATE TABLE t000 (id INTEGER PRIMARY KEY)")
    for i in range(1, 150):
        con.execute(f"CREATE TABLE t{i:03} (id INTEGER, parent INTEGER REFERENCES t000 (id))")
    con.close()

    patches.patch_duckdb()
    engine = create_engine(f"duckdb:///{path}", poolclass=NullPool)
    try:
        assert engine.dialect._overrides_default("get_multi_foreign_keys")
        meta = MetaData()
        meta.reflect(engine)
    finally:
        engine.dispose()
    assert len(meta.tables) == 150
    assert [fk.target_fullname for fk in meta.tables["t149"].foreign_keys] == ["t000.id"]

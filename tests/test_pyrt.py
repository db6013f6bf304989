"""The shared C++ layer on its own: try/except and with as Python runs them, the
function boundary, method calls with many arguments, and a function the garbage
collector has cleared.  A small probe module is compiled against native/pyrt for
the helpers no module of the package reaches from Python."""

import ctypes
import importlib.util
import inspect
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not cxx:
        pytest.skip("no C++ compiler to build the probe")
    out = tmp_path_factory.mktemp("probe") / ("pyrt_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    pyrt = os.path.join(ROOT, "native", "pyrt")
    sources = [os.path.join(ROOT, "tests", "pyrt_probe", "probe.cpp")] + sorted(
        os.path.join(pyrt, f) for f in os.listdir(pyrt) if f.endswith(".cpp"))
    subprocess.run([cxx, "-std=c++20", "-shared", "-fPIC", "-O1", "-Wall", "-Wextra", "-Werror",
                    "-I", os.path.join(ROOT, "native"), "-I", sysconfig.get_paths()["include"],
                    *sources, "-o", str(out)], check=True)
    module_spec = importlib.util.spec_from_file_location("pyrt_probe", out)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def outcome(call):
    try:
        return ("returned", call())
    except BaseException as e:  # noqa: BLE001 - KeyboardInterrupt is one of the cases
        ctx = e.__context__
        return ("raised", type(e), str(e), type(ctx), str(ctx) if ctx else None)


def test_method_call_with_more_arguments_than_the_stack_buffer(probe):
    class Target:
        def m(self, *args):
            return args

    assert probe.call_method_ten(Target(), "m", *range(10)) == (tuple(range(10)),) * 3


# ---------------------------------------------------------- try/except --

def py_try_except(body, classes, handler):
    try:
        return body()
    except classes() as e:
        return handler(e)


def raising(exc):
    def body():
        raise exc
    return body


def exc_info_handler(e):
    return ("handled", type(e).__name__, sys.exc_info()[1] is e)


def failing_handler(e):
    raise ValueError("in handler")


TRY_CASES = {
    "no exception": (lambda: "value", lambda: KeyError, exc_info_handler),
    "exact class": (raising(KeyError("k")), lambda: KeyError, exc_info_handler),
    "subclass": (raising(KeyError("k")), lambda: LookupError, exc_info_handler),
    "tuple": (raising(KeyError("k")), lambda: (TypeError, KeyError), exc_info_handler),
    "no match": (raising(KeyError("k")), lambda: TypeError, exc_info_handler),
    "BaseException passes except Exception": (raising(KeyboardInterrupt()), lambda: Exception,
                                              exc_info_handler),
    "handler raises": (raising(KeyError("k")), lambda: KeyError, failing_handler),
    "clause raises": (raising(KeyError("k")), raising(NameError("name 'X' is not defined")), exc_info_handler),
    "clause is not a class": (raising(KeyError("k")), lambda: "nope", exc_info_handler),
}


@pytest.mark.parametrize("case", TRY_CASES)
def test_try_except_runs_as_python_does(probe, case):
    body, classes, handler = TRY_CASES[case]
    assert outcome(lambda: probe.try_except(body, classes, handler)) == \
        outcome(lambda: py_try_except(body, classes, handler))


def test_try_except_looks_the_clause_up_only_when_it_is_tested(probe):
    looked = []

    def classes():
        looked.append(1)
        return KeyError

    assert probe.try_except(lambda: 1, classes, exc_info_handler) == 1 and looked == []
    exc = KeyError("k")
    # an unmatched exception goes on as the same object, with nothing chained
    with pytest.raises(KeyError) as info:
        probe.try_except(raising(exc), lambda: TypeError, exc_info_handler)
    assert info.value is exc and exc.__context__ is None
    assert sys.exc_info() == (None, None, None)


def py_try_except2(body, c1, h1, c2, h2):
    try:
        return body()
    except c1() as e:
        return h1(e)
    except c2() as e:
        return h2(e)


def looked_up(log, name, cls):
    def clause():
        log.append(name)
        return cls
    return clause


def second_handler(e):
    return ("second", type(e).__name__, sys.exc_info()[1] is e)


TRY2_CASES = {
    "no exception": (lambda: "value", KeyError, exc_info_handler, TypeError),
    "first clause": (raising(KeyError("k")), KeyError, exc_info_handler, LookupError),
    "second clause": (raising(KeyError("k")), TypeError, exc_info_handler, LookupError),
    "neither": (raising(KeyError("k")), TypeError, exc_info_handler, ValueError),
    "first handler's error is not offered to the second": (raising(KeyError("k")), KeyError, failing_handler,
                                                           ValueError),
    "BaseException passes both": (raising(KeyboardInterrupt()), LookupError, exc_info_handler, Exception),
    "second clause is not a class": (raising(KeyError("k")), TypeError, exc_info_handler, "nope"),
}


@pytest.mark.parametrize("case", TRY2_CASES)
def test_two_except_clauses_run_as_python_does(probe, case):
    body, first, handler, second = TRY2_CASES[case]
    results = []
    for run in (probe.try_except2, py_try_except2):
        log = []
        got = outcome(lambda: run(body, looked_up(log, "first", first), handler,
                                  looked_up(log, "second", second), second_handler))
        results.append((got, log))
    assert results[0] == results[1]


def py_try_finally(body, cleanup):
    try:
        body()
    finally:
        cleanup()


def seen_by(log, raises=None):
    """A cleanup that records the exception being handled while it runs."""
    def cleanup():
        log.append(sys.exception())
        if raises is not None:
            raise raises
    return cleanup


def handling(outer, call):
    """call(), alone or inside an except block handling `outer`."""
    if outer is None:
        return call()
    try:
        raise outer
    except RuntimeError:
        return call()


@pytest.mark.parametrize("body_error, cleanup_error", [
    (None, None), (KeyError("k"), None), (KeyError("k"), ValueError("v")), (None, ValueError("v")),
], ids=["normal", "body raises", "both raise", "cleanup raises"])
@pytest.mark.parametrize("outer", [None, RuntimeError("outer")], ids=["alone", "inside except"])
def test_try_finally_runs_as_python_does(probe, body_error, cleanup_error, outer):
    body = (lambda: None) if body_error is None else raising(body_error)
    results = []
    for run in (probe.try_finally, py_try_finally):
        log = []
        for e in (body_error, cleanup_error):
            if e is not None:
                e.__context__ = None
        got = handling(outer, lambda: outcome(lambda: run(body, seen_by(log, cleanup_error))))
        # what the cleanup saw as the exception being handled
        seen = [None if e is None else "outer" if e is outer else "body's" if e is body_error else e for e in log]
        results.append((got, seen))
    assert results[0] == results[1]


def test_a_bare_raise_hands_on_the_same_exception(probe):
    exc = KeyError("k")
    seen = []
    for run in (probe.reraise, lambda b, c, h: py_reraise(b, c, h)):
        exc.__traceback__ = exc.__context__ = None
        with pytest.raises(KeyError) as info:
            run(raising(exc), lambda: KeyError, seen.append)
        assert info.value is exc and exc.__context__ is None
        # the traceback goes on as it was: the raising frame once, innermost
        frames, tb = [], exc.__traceback__
        while tb is not None:
            frames.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        seen.append((frames[-1], frames.count("body")))
    assert seen == [exc, ("body", 1), exc, ("body", 1)]
    assert sys.exc_info() == (None, None, None)


def py_reraise(body, classes, handler):
    try:
        return body()
    except classes() as e:
        handler(e)
        raise


# ---------------------------------------------------------------- with --

def py_with(manager, body, suppressed):
    with manager as value:
        return body(value)
    return suppressed()


class Manager:
    """Records what the statement does to it; __exit__ answers `suppress`."""

    def __init__(self, suppress=False, exit_raises=False):
        self.events = []
        self.suppress = suppress
        self.exit_raises = exit_raises

    def __enter__(self):
        self.events.append("enter")
        return "value"

    def __exit__(self, typ, exc, tb):
        handled = sys.exc_info()[1]
        self.events.append(("exit", typ, type(exc), tb is not None, handled is exc))
        if self.exit_raises:
            raise RuntimeError("in exit")
        return self.suppress


class ClassEnter:
    """Special methods found on the type and bound by their own __get__."""

    @classmethod
    def __enter__(cls):
        return cls.__name__

    @staticmethod
    def __exit__(*args):
        return False


class NoEnter:
    def __exit__(self, *args):
        return False


class NoExit:
    def __enter__(self):
        return self


def fails(value):
    raise KeyError(value)


WITH_CASES = {
    "normal": (lambda: Manager(), lambda v: v.upper()),
    "body raises": (lambda: Manager(), fails),
    "exit suppresses": (lambda: Manager(suppress=True), fails),
    "exit raises": (lambda: Manager(exit_raises=True), fails),
    "exit raises after a normal end": (lambda: Manager(exit_raises=True), lambda v: v),
    "descriptors on the type": (lambda: ClassEnter(), lambda v: v),
    "no __enter__": (lambda: NoEnter(), lambda v: v),
    "no __exit__": (lambda: NoExit(), lambda v: v),
    "not a manager": (lambda: 42, lambda v: v),
}


@pytest.mark.parametrize("case", WITH_CASES)
def test_with_runs_as_python_does(probe, case):
    make, body = WITH_CASES[case]
    results = []
    for run in (probe.with_, py_with):
        manager = make()
        got = outcome(lambda: run(manager, body, lambda: "after suppression"))
        results.append((got, getattr(manager, "events", None)))
    assert results[0] == results[1]


def test_with_a_block_that_gives_nothing_exits_on_every_path(probe):
    manager = Manager()
    assert probe.with_void(manager, lambda v: None) is None
    with pytest.raises(KeyError):
        probe.with_void(manager, fails)
    suppressing = Manager(suppress=True)
    assert probe.with_void(suppressing, fails) is None
    assert [e if isinstance(e, str) else e[0] for e in manager.events + suppressing.events] == ["enter", "exit", "enter", "exit",
                                                                    "enter", "exit"]


def test_boundary_reports_an_error_thrown_without_an_exception(probe):
    with pytest.raises(SystemError, match=r"bare_error\(\) returned NULL without setting an exception"):
        probe.bare_error()


# ------------------------------------------------------ a cleared function --

def clear(func):
    """What the collector does to a function in a garbage cycle: its type's tp_clear."""
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
    tp_clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(func), 51))  # Py_tp_clear
    assert tp_clear(func) == 0


def test_a_cleared_function_stays_safe_to_look_at_and_to_call(restore_dialect):
    import duckdb_engine
    from velmora.dbproxies.duckdb_vlm import patches

    patches.patch_columns_query()
    func = vars(duckdb_engine.Dialect)["_columns_query"]
    duckdb_engine.Dialect._columns_query = None     # the test holds the last reference
    clear(func)
    # repr and the binder's errors read the names: empty, as CPython's func_clear leaves them
    assert repr(func).startswith("<function  at 0x")
    assert (func.__name__, func.__qualname__, func.__module__, func.__doc__) == ("", "", None, None)
    assert func.__defaults__ is None and func.__closure__ is None and func.__type_params__ == ()
    assert list(inspect.signature(func).parameters) == ["self", "schema", "has_filter_names", "scope", "kind"]
    assert func.__code__.co_varnames[:5] == ("self", "schema", "has_filter_names", "scope", "kind")
    with pytest.raises(TypeError, match=r"^\(\) missing 1 required positional argument: 'kind'"):
        func(1, 2, 3, 4)
    with pytest.raises(SystemError, match="called after it was cleared"):
        func(1, 2, 3, 4, 5)
    with pytest.raises(AttributeError):
        func.__globals__


def test_try_except_and_with_keep_reference_counts(probe):
    exc = KeyError("k")
    body = raising(exc)
    manager = Manager(suppress=True)
    calls = [
        lambda: probe.try_except(body, lambda: KeyError, exc_info_handler),
        lambda: probe.try_except(body, lambda: TypeError, exc_info_handler),
        lambda: probe.try_except(body, lambda: KeyError, failing_handler),
        lambda: probe.with_(manager, fails, lambda: None),
        lambda: probe.with_(Manager(), fails, lambda: None),
        lambda: probe.with_(manager, lambda v: v, lambda: None),
        lambda: probe.try_except2(body, lambda: TypeError, exc_info_handler, lambda: KeyError, second_handler),
        lambda: probe.try_finally(body, lambda: None),
        lambda: probe.reraise(body, lambda: KeyError, lambda e: None),
    ]
    watched = [exc, body, manager]

    def settle():
        # the traceback a raise leaves on the exception holds the frames of the last run
        manager.events.clear()
        exc.__traceback__ = exc.__context__ = None

    for call in calls:
        outcome(call)
        settle()
        before = [sys.getrefcount(o) for o in watched]
        for _ in range(1000):
            outcome(call)
        settle()
        assert [sys.getrefcount(o) for o in watched] == before


# ------------------------------------------- iteration, unpacking, closures --

def test_iteration_and_unpacking_raise_where_python_does(probe):
    def failing():
        yield 1
        raise KeyError("third")

    assert probe.iterate(x for x in "ab") == ["a", "b"]
    with pytest.raises(KeyError, match="third"):
        probe.iterate(failing())
    assert probe.swap_pair([1, 2]) == (2, 1)
    for bad in ([1], [1, 2, 3], 5):
        with pytest.raises((ValueError, TypeError)) as got:
            probe.swap_pair(bad)
        with pytest.raises(type(got.value)) as expected:
            a, b = bad
        assert str(got.value) == str(expected.value)


def test_closure_cells_are_placed_by_name(probe):
    inner = probe.closure_of("A", "B")
    assert inner() == ("A", "B")
    assert inner.__code__.co_freevars == ("alpha", "beta")
    assert [c.cell_contents for c in inner.__closure__] == ["A", "B"]
    for wrong, text in ((True, "'gamma' is not a free variable"), (False, "no value for free variable 'beta'")):
        with pytest.raises(SystemError, match=text):
            probe.bad_closure(wrong)

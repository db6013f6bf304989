"""Many threads connecting, querying and closing through one engine, with reflection alongside.

Every connection of an engine is a cursor of the engine's one open database,
so none races with another connection's database start or shutdown.
"""

import random
import threading
import time

import pytest
import sqlalchemy
import sqlalchemy.exc
from velmora_host_testing import make_db_config, make_ini_settings

from velmora.dbproxies.duckdb_vlm import patches

DURATION = 1.5  # seconds of load per case


@pytest.fixture
def patched(restore_dialect):
    patches.patch_duckdb()


def host_engine(vantrel, name, read_only):
    cls = vantrel.DuckDBVantrel
    db = make_db_config(name)
    ini = make_ini_settings([db], proc_uids=[1, 2] if read_only else None)
    opts = cls.get_engine_kwargs("duckdb", db.db_id, ini, db_name=name)
    assert opts["poolclass"] is sqlalchemy.pool.NullPool
    assert opts["connect_args"]["config"]["access_mode"] == ("READ_ONLY" if read_only else "READ_WRITE")
    return sqlalchemy.create_engine(cls.get_connection_string(ini, db), **opts)


def hammer(engine, threads, work, seed):
    """Runs `work(connection, rng)` in `threads` threads for DURATION; returns (successes, failures)."""
    done, failures = [], []
    stop = time.monotonic() + DURATION

    def worker(n):
        rng = random.Random(seed * 1000 + n)
        while time.monotonic() < stop:
            try:
                with engine.connect() as con:
                    work(con, rng)
                done.append(n)
            except Exception as e:  # every failure counts, whatever its kind
                failures.append(repr(e))
            time.sleep(rng.uniform(0, 0.004))

    pool = [threading.Thread(target=worker, args=(n,)) for n in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join(DURATION + 30)
    assert not any(t.is_alive() for t in pool)
    return done, failures


def query(con, rng):
    assert con.exec_driver_sql("SELECT count(*) FROM t WHERE id <= ?", (rng.randint(1, 2),)).scalar() >= 1


def reflect(con, rng):
    inspector = sqlalchemy.inspect(con)
    assert inspector.get_table_names() == ["t"]
    assert [c["name"] for c in inspector.get_columns("t")] == ["id", "name"]


@pytest.mark.parametrize("threads", [3, 16])
@pytest.mark.parametrize("read_only", [False, True], ids=["read-write", "read-only"])
def test_no_connection_fails_under_load(patched, vantrel, make_duckdb, threads, read_only):
    engine = host_engine(vantrel, make_duckdb(), read_only)
    try:
        mixed = lambda con, rng: (reflect if rng.random() < 0.2 else query)(con, rng)  # noqa: E731
        done, failures = hammer(engine, threads, mixed, seed=threads)
    finally:
        engine.dispose()
    assert failures == []
    assert len(done) >= threads


def test_writers_and_readers_together(patched, vantrel, make_duckdb):
    engine = host_engine(vantrel, make_duckdb(), read_only=False)
    counter = iter(range(1000, 10 ** 9))
    lock = threading.Lock()

    def write_or_read(con, rng):
        if rng.random() < 0.3:
            with lock:
                key = next(counter)
            con.exec_driver_sql("INSERT INTO t VALUES (?, 'w')", (key,))
            con.commit()
        else:
            query(con, rng)

    try:
        done, failures = hammer(engine, 8, write_or_read, seed=8)
        with engine.connect() as con:
            written = con.exec_driver_sql("SELECT count(*) FROM t WHERE name = 'w'").scalar()
    finally:
        engine.dispose()
    assert failures == []
    assert written == next(counter) - 1000


def test_a_file_replaced_under_load_is_served_once_its_old_connections_end(patched, vantrel, make_duckdb):
    """Readers and deleters keep connecting while the served file is replaced: a
    connection that starts after the swap reads and deletes in the new file or
    fails with the clear error; the replaced file takes no delete that came after."""
    import os

    table = "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR); INSERT INTO t SELECT i, '{}' FROM range(1, 5001) r(i)"
    path = make_duckdb("served.duckdb", sql=table.format("old"))
    new = make_duckdb("new.duckdb", sql=table.format("new"))
    old = path + ".old"
    engine = host_engine(vantrel, path, read_only=False)
    ids = iter(range(1, 5001))
    lock = threading.Lock()
    swap = {}  # "start" and "done": monotonic times around the swap
    deletes, reads, failures = [], [], []
    with engine.connect() as con:
        # A process's first parameterised DELETE takes most of a second: not inside the run.
        con.exec_driver_sql("DELETE FROM t WHERE id = ?", (0,))
        con.commit()
    stop = time.monotonic() + DURATION

    def worker(n):
        rng = random.Random(n)
        while time.monotonic() < stop:
            began = time.monotonic()
            try:
                with engine.connect() as con:
                    connected = time.monotonic()
                    if n < 2:
                        with lock:
                            key = next(ids)
                        con.exec_driver_sql("DELETE FROM t WHERE id = ?", (key,))
                        con.commit()
                        deletes.append((began, connected, key))
                    else:
                        name = con.exec_driver_sql("SELECT name FROM t WHERE id = 5000").scalar()
                        time.sleep(rng.uniform(0, 0.01))  # connections overlap: one is always out
                        reads.append((began, name))
            except sqlalchemy.exc.OperationalError as e:
                failures.append((began, str(e.orig)))
            time.sleep(rng.uniform(0, 0.002))

    pool = [threading.Thread(target=worker, args=(n,)) for n in range(10)]
    try:
        for t in pool:
            t.start()
        time.sleep(DURATION / 3)
        os.link(path, old)  # the replaced file's inode, kept to look at afterwards
        swap["start"] = time.monotonic()
        os.replace(new, path)
        swap["done"] = time.monotonic()
        for t in pool:
            t.join(DURATION + 30)
        assert not any(t.is_alive() for t in pool)
    finally:
        engine.dispose()
    after = swap["done"]
    assert {text for _, text in failures} <= {
        f"IO Error: database file '{path}' was replaced while connections to the file it replaced are open; "
        "it is served once they are closed"}
    # Reads that started after the swap saw the new file, and some did: it is served under load.
    late_reads = [name for began, name in reads if began > after]
    assert late_reads and set(late_reads) == {"new"}
    old_rows, new_rows = dict(rows_from(old)), dict(rows_from(path))
    for began, connected, key in deletes:
        if began > after:
            assert key not in new_rows and key in old_rows
        elif connected < swap["start"]:
            assert key not in old_rows and key in new_rows
    assert any(began > after for began, _, _ in deletes)
    # Nothing else was deleted in either file.
    assert len(old_rows) + len(new_rows) + len(deletes) == 2 * 5000


def rows_from(path):
    import duckdb

    con = duckdb.connect(path, read_only=True)
    try:
        return con.execute("SELECT id, name FROM t").fetchall()
    finally:
        con.close()

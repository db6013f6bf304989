"""Faults of a served database's storage, on real files: a full device (a
small tmpfs filled by the WAL of deletes) answers 507 with a JSON reason
while reads go on, and after a restart every 204 is applied and nothing
else; a database file that is gone answers 503 while the other databases
are still served."""
import os
import subprocess

import duckdb
import pytest

from server_support import InProcess, patched_dialect, strict_json

from velmora_server import openapi

ROWS = 5000


def documented(method, status):
    """The answer's status is in the OpenAPI description, as an Error."""
    answer = openapi.DOCUMENT["paths"]["/databases/{db}/tables/{table}/rows"][method]["responses"][str(status)]
    assert answer["content"]["application/json"]["schema"] == {"$ref": "#/components/schemas/Error"}


@pytest.fixture
def small_device(tmp_path):
    """A 2 MiB tmpfs (mounting needs root: skipped without it)."""
    mount = tmp_path / "device"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.strip())
    yield mount
    subprocess.run(["umount", "-l", str(mount)], check=True)


def _fill(directory, leave):
    """A file that takes the device's free space but ``leave`` bytes."""
    stat = os.statvfs(directory)
    with open(directory / "filler", "wb") as f:
        f.write(b"\0" * max(stat.f_bavail * stat.f_frsize - leave, 0))


def test_a_full_device_answers_507_reads_go_on_and_every_204_survives_a_restart(small_device, tmp_path):
    path = small_device / "small.duckdb"
    con = duckdb.connect(str(path))
    con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, pad VARCHAR);"
                "INSERT INTO t SELECT i, repeat('x', 20) FROM range(1, {}) r(i)".format(ROWS + 1))
    con.close()
    _fill(small_device, 16 * 1024)
    undo = patched_dialect()
    app = InProcess(tmp_path, ini_text="[database:small]\ndb_name = {}\n".format(path))
    deleted, refused = [], []
    try:
        for row_id in range(1, ROWS + 1):
            status, headers, body = app.request("DELETE", "/databases/small/tables/t/rows", "id={}".format(row_id))
            if status == 204:
                assert not refused, "a delete went through after the device was full"
                deleted.append(row_id)
                continue
            assert status == 507 and headers["Content-Type"].startswith("application/json"), (status, body)
            assert strict_json(body) == {"error": "Database 'small' cannot be written: no space is left on "
                                                  "the device that holds it"}
            refused.append(row_id)
            if len(refused) == 3:
                break
        assert deleted and len(refused) == 3
        documented("delete", 507)
        # Reads go on, and see every delete that answered 204 and no other.
        status, page = app.get("/databases/small/tables/t/rows", "limit=1")
        assert status == 200 and page["total"] == ROWS - len(deleted)
        assert page["rows"][0]["id"] == deleted[-1] + 1
    finally:
        app.close()
        undo()
    os.remove(small_device / "filler")
    con = duckdb.connect(str(path))  # the WAL is replayed
    try:
        ids = {row[0] for row in con.execute("SELECT id FROM t").fetchall()}
        con.execute("CHECKPOINT")
    finally:
        con.close()
    assert ids == set(range(len(deleted) + 1, ROWS + 1))


def test_a_database_file_that_is_gone_answers_503_and_the_others_are_still_served(tmp_path):
    undo = patched_dialect()
    app = InProcess(tmp_path)
    try:
        assert app.get("/databases/shop/tables/customers/rows", "limit=1")[0] == 200
        os.remove(tmp_path / "shop.duckdb")
        gone = {"error": "Database 'shop' is not available: its file is gone"}
        assert app.get("/databases/shop/tables/customers/rows", "limit=1") == (503, gone)
        status, headers, body = app.request("DELETE", "/databases/shop/tables/customers/rows", "id=1")
        assert (status, strict_json(body)) == (503, gone)
        documented("delete", 503)
        documented("get", 503)
        assert app.get("/databases/shop_readonly/tables/customers/rows", "limit=1")[0] == 200
        assert app.get("/databases/scratch/tables")[0] == 200
    finally:
        app.close()
        undo()

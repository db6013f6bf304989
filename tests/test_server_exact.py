"""Exact filters and deletes, as a property over every scalar column type of
the sample's measurements table: a value taken from a row (its JSON form)
matches that row; a value perturbed below the type's precision matches
nothing (GET: no row or 400; DELETE: 404 or 400, the row still there). The
same through the back end's declarative delete, with the values a host
passes (text, decimals, the driver's own values)."""
import decimal
import importlib
import re
import urllib.parse

import duckdb
import pytest
import sqlalchemy as sa
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pyramid.httpexceptions import HTTPNotFound
from sqlalchemy.orm import Session

from server_support import InProcess, patched_dialect

from velmora.dbproxies.duckdb_vlm import vantrel as compiled

# Rows with finite and fractional values beside the sample's own (ids 1-3).
EXTRA_ROWS = """
INSERT INTO measurements (id, big, ubig, huge, uhuge, real, dbl, amount, wide, day, stamp, stamp_ns, stamp_ms,
                          stamp_s, stamp_tz, clock, clock_tz, span, raw, uid, mood, bits, doc, num) VALUES
    (10, 1, 7, -5, 9, 0.1, 0.1, 3.195, 12, '2024-02-29', '2024-03-01 09:30:00.5', '1970-01-01 00:00:00.000000001',
     '1999-12-31 23:59:59.999', '2000-01-01 00:00:01', '2024-06-30 12:00:00.25+02', '23:59:59.999999',
     '00:00:00.5-11', INTERVAL '0.000001 seconds', from_hex('cafe'), '00000000-0000-0000-0000-000000000001',
     'ok', '1', '[]', '9'),
    (11, -2, 0, 3, 0, -1.5e-30, 5e-324, -0.0001, -3, '0044-03-15 (BC)', '0044-03-15 (BC) 12:00:00',
     '2262-04-11 23:47:16.854775', '2024-01-02 03:04:05', '1900-01-01 00:00:00', '2024-01-02 03:04:05.123456+00',
     '00:00:00.000001', '23:59:59+15:59', INTERVAL '-1 day -00:00:00.000001', '',
     'ffffffff-ffff-ffff-ffff-ffffffffffff',
     'sad', '0', '{"a": 1.5}', '-18446744073709551616'),
    (12, 0, 1, 0, 1, 3.4028235e38, 1.7976931348623157e308, 99999999999999.9999, 5, '1970-01-01',
     '1970-01-01 00:00:00', '2024-01-02 03:04:05.12345', '2024-01-02 03:04:05.1', '2024-01-02 03:04:05',
     '2024-01-02 03:04:05+00', '12:00:00', '12:00:00+00', INTERVAL '1 month', from_hex('00'),
     'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 'happy', '111', '"x"', '1');
"""
NESTED = {"tags", "point", "attrs", "triple", "choice"}
# The fraction of a second each type keeps.
SECOND_DIGITS = {"TIMESTAMP_S": 0, "TIMESTAMP_MS": 3, "TIMESTAMP": 6, "TIMESTAMP WITH TIME ZONE": 6, "TIME": 6,
                 "TIME WITH TIME ZONE": 6, "INTERVAL": 6, "TIMESTAMP_NS": 9}
INTEGERS = {"BIGINT", "UBIGINT", "HUGEINT", "UHUGEINT", "INTEGER", "BIGNUM"}
EXACT_ONLY = {"BLOB", "UUID", "BIT", "JSON", "BOOLEAN", "VARCHAR"}  # no finer value exists


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    undo = patched_dialect()
    directory = tmp_path_factory.mktemp("exact")
    import serve  # host/serve.py
    serve.write_sample(str(directory), InProcess.TOKEN)
    con = duckdb.connect(str(directory / "shop.duckdb"))
    con.execute(EXTRA_ROWS)
    con.close()
    app = InProcess(directory, ini_text=(directory / "velmora.ini").read_text())
    with app.databases["shop"].engine.connect() as conn:
        types = dict(conn.execute(sa.text(
            "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = 'measurements'")).all())
    rows = app.get("/databases/shop/tables/measurements/rows")[1]["rows"]
    cells = sorted((row["id"], column, form) for row in rows for column, form in row.items()
                   if column not in NESTED and form is not None)
    app.types, app.cells = types, cells
    yield app
    app.close()
    undo()


def perturbed(duckdb_type, form, digit):
    """``form`` changed below the precision of ``duckdb_type`` by a nonzero
    ``digit``; None where the type has no finer value (or the form, e.g. an
    infinity, none below it)."""
    text = str(form)
    if duckdb_type in EXACT_ONLY or duckdb_type.startswith("ENUM") or "inf" in text.lower() \
            or "nan" in text.lower():
        return None
    if duckdb_type in INTEGERS:
        return "{}.{}".format(text, digit)
    if duckdb_type.startswith("DECIMAL"):
        return "{}{}{}".format(text, "" if "." in text else ".", digit)
    if duckdb_type in ("DOUBLE", "FLOAT"):
        mantissa, e, exponent = text.partition("e")
        # 25 significant digits and more: beyond a double's 17.
        digits = len(re.sub(r"[^0-9]", "", mantissa).lstrip("0"))
        mantissa += ("" if "." in mantissa else ".") + "0" * (26 - digits) + str(digit)
        return mantissa + e + exponent
    if duckdb_type == "DATE":
        return text.replace(" (BC)", "") + " 00:00:0{}".format(digit) + (" (BC)" if "(BC)" in text else "")
    keep = SECOND_DIGITS[duckdb_type]
    if duckdb_type == "INTERVAL" and not re.search(r"[0-9]{2}:[0-9]{2}:[0-9]{2}", text):
        text += " 00:00:00"
    match = re.search(r"[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?", text)
    fraction = (match.group(1) or ".")[1:]
    fraction = fraction.ljust(keep, "0") + str(digit)
    return text[:match.start()] + match.group(0).split(".")[0] + "." + fraction + text[match.end():]


# Every scalar column of measurements, so that every type is drawn from.
SCALAR_COLUMNS = ["id", "big", "ubig", "huge", "uhuge", "real", "dbl", "amount", "wide", "day", "stamp", "stamp_ns",
                  "stamp_ms", "stamp_s", "stamp_tz", "clock", "clock_tz", "span", "raw", "uid", "mood", "bits",
                  "doc", "num"]


def _cell(served, column):
    return st.sampled_from([cell for cell in served.cells if cell[1] == column])


ROWS = "/databases/shop/tables/measurements/rows"


def _ids(served, query):
    status, payload = served.get(ROWS, query)
    return status, [row["id"] for row in payload.get("rows", [])]


@pytest.mark.parametrize("column", SCALAR_COLUMNS)
@settings(max_examples=6, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data(), digit=st.integers(1, 9))
def test_a_rows_value_matches_it_and_a_value_below_the_types_precision_matches_nothing(served, column, data, digit):
    row_id, column, form = data.draw(_cell(served, column), label="cell")
    duckdb_type = served.types[column]
    status, ids = _ids(served, urllib.parse.urlencode({column: form}))
    assert status == 200 and row_id in ids, (column, form, status)
    changed = perturbed(duckdb_type, form, digit)
    if changed is None:
        return
    query = urllib.parse.urlencode({column: changed})
    status, ids = _ids(served, query)
    assert status == 400 or (status == 200 and ids == []), (column, changed, status, ids)
    before = served.get(ROWS, "limit=1000")[1]["rows"]
    status, _headers, data_ = served.request("DELETE", ROWS, query)
    assert status in (400, 404), (column, changed, status, data_)
    assert served.get(ROWS, "limit=1000")[1]["rows"] == before


# The back end's declarative delete, whatever the host binds.

@pytest.fixture(params=["compiled", "reference"])
def mod(request):
    if request.param == "compiled":
        return compiled
    return importlib.import_module("reference.vantrel")


def _driver_value(session, table, column, row_id):
    return session.execute(sa.select(table.c[column]).where(table.c.id == row_id)).scalar_one()


def _deletes(mod, session, statement, refused_ok=False):
    """Whether the declarative delete deleted rows (rolled back after), or
    found none (HTTPNotFound); with ``refused_ok``, DuckDB's refusal to
    compare the value (e.g. a decimal with a BIGNUM) counts as none."""
    proxy = mod.DuckDBVantrel(db_session=session)
    try:
        proxy.execute_declarative_delete_query(statement)
    except HTTPNotFound:
        return False
    except sa.exc.DBAPIError:
        if not refused_ok:
            raise
        return False
    finally:
        session.rollback()
    return True


@pytest.mark.parametrize("column", SCALAR_COLUMNS)
@settings(max_examples=4, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data(), digit=st.integers(1, 9))
def test_the_declarative_delete_deletes_a_rows_value_and_nothing_for_a_value_below_the_precision(
        served, mod, column, data, digit):
    row_id, column, form = data.draw(_cell(served, column), label="cell")
    duckdb_type = served.types[column]
    database = served.databases["shop"]
    table = database.catalog.relations()["measurements"].table
    with Session(database.engine) as session:
        own = _driver_value(session, table, column, row_id)
        exact = table.c[column] == sa.bindparam("v", own, type_=table.c[column].type)
        if duckdb_type not in ("TIMESTAMP_NS", "INTERVAL", "TIME WITH TIME ZONE", "JSON") \
                and "infinity" not in str(form):
            # The driver's value (a datetime, a timedelta, ... is finer or coarser for these).
            assert _deletes(mod, session, sa.delete(table).where(table.c.id == row_id, exact)), (column, own)
        if duckdb_type not in ("BLOB", "FLOAT"):
            # The JSON form as text: DuckDB casts it to the column's type.
            as_text = table.c[column] == sa.bindparam("t", str(form), type_=sa.String())
            assert _deletes(mod, session, sa.delete(table).where(as_text)), (column, form)
        changed = perturbed(duckdb_type, form, digit)
        if changed is None:
            return
        wrong = [sa.bindparam("t", changed, type_=sa.String())]
        if duckdb_type.startswith("DECIMAL") or duckdb_type == "DOUBLE" or duckdb_type in INTEGERS:
            wrong.append(sa.bindparam("d", decimal.Decimal(changed), type_=sa.Numeric()))
        for value in wrong:
            statement = sa.delete(table).where(table.c.id == row_id, table.c[column] == value)
            assert not _deletes(mod, session, statement, refused_ok=True), (column, value.value)
        assert session.execute(sa.select(sa.func.count()).select_from(table).where(
            table.c.id == row_id)).scalar_one() == 1

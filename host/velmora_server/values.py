"""The JSON form of every DuckDB type, and values of a URL compared with a column.

One form per type, chosen so that a strict JSON parser accepts it and so that
the value reads back exactly: DuckDB casts the text form back to the value
it came from. Numbers that a JSON reader would round (64-bit integers and
wider, decimals) are strings; so are the values JSON has no number for.

    BOOLEAN                              true / false
    TINYINT SMALLINT INTEGER
    UTINYINT USMALLINT UINTEGER          number
    BIGINT UBIGINT HUGEINT UHUGEINT
    BIGNUM                               string of digits: "18446744073709551615"
    FLOAT DOUBLE                         number; "NaN", "Infinity", "-Infinity"
    DECIMAL(p, s)                        string with s decimals: "12.50"
    VARCHAR ENUM JSON BIT UUID           string (JSON's text as stored)
    BLOB                                 base64 string
    DATE TIME TIMETZ TIMESTAMP[_S|_MS|_NS]
    TIMESTAMPTZ INTERVAL                 DuckDB's text of the value:
                                         "2024-02-29", "infinity", "0044-03-15 (BC)",
                                         "2024-01-02 03:04:05.123456789",
                                         "2024-01-02 01:04:05+00", "1 year 2 months 3 days 04:05:06"
    LIST ARRAY STRUCT MAP UNION          array / object as DuckDB's to_json writes it
                                         (a MAP with keys that are not text: an object
                                         keyed by the keys' text), where NaN and
                                         infinities are strings as above, integers
                                         beyond 2**53 and decimals that a double
                                         cannot hold exactly are strings
    NULL                                 null

Other types are given as DuckDB's text of the value.
"""
import base64
import decimal
import json
import math
import re

import sqlalchemy as sa

_EXACT_INTEGER = 2 ** 53 - 1

_NUMBER_TYPES = {"TINYINT", "SMALLINT", "INTEGER", "UTINYINT", "USMALLINT", "UINTEGER"}
_WIDE_INTEGER_TYPES = {"BIGINT", "UBIGINT", "HUGEINT", "UHUGEINT", "BIGNUM", "VARINT"}
_FLOAT_TYPES = {"FLOAT", "DOUBLE", "REAL"}
_NESTED = re.compile(r"(STRUCT|MAP|UNION)\(|.*\[[0-9]*\]\Z", re.S)

# How a column is read and written out: its kind (below) decides the SQL
# expression that reads it and the function that turns the driver's value
# into JSON.
BOOLEAN, NUMBER, WIDE_INTEGER, FLOAT, DECIMAL, TEXT, BLOB, NESTED = (
    "boolean", "number", "wide-integer", "float", "decimal", "text", "blob", "nested")


def kind_of(duckdb_type):
    """The kind of a column from its DuckDB type as duckdb_columns() names it."""
    t = duckdb_type.strip().upper()
    if t == "BOOLEAN":
        return BOOLEAN
    if t in _NUMBER_TYPES:
        return NUMBER
    if t in _WIDE_INTEGER_TYPES:
        return WIDE_INTEGER
    if t in _FLOAT_TYPES:
        return FLOAT
    if t.startswith(("DECIMAL", "NUMERIC")):
        return DECIMAL
    if t == "BLOB":
        return BLOB
    if _NESTED.match(t):
        return NESTED
    if t == "VARCHAR":
        return "varchar"
    return TEXT


class CatalogType(sa.types.UserDefinedType):
    """A column type written as the catalog spells it, for CAST(... AS <type>)."""
    cache_ok = True

    def __init__(self, type_text):
        self.type_text = type_text

    def get_col_spec(self, **kw):
        return self.type_text


def read_expression(column, duckdb_type):
    """The SELECT expression that reads ``column`` (a sqlalchemy column of
    type NullType: the driver's value comes through untouched)."""
    kind = kind_of(duckdb_type)
    if kind in (WIDE_INTEGER, DECIMAL, TEXT):
        expression = sa.cast(column, CatalogType("VARCHAR"))
    elif kind == NESTED:
        expression = sa.cast(sa.func.to_json(column), CatalogType("VARCHAR"))
    else:
        expression = column
    return sa.type_coerce(expression, sa.types.NullType()).label(column.name)


def to_json(kind, value):
    """The JSON form of a value read by read_expression() for a column of ``kind``."""
    if value is None:
        return None
    if kind == FLOAT:
        return _float_form(value)
    if kind == BLOB:
        return base64.b64encode(value).decode("ascii")
    if kind == NESTED:
        return json.loads(value, parse_int=_int_form, parse_float=_fraction_form,
                          parse_constant=str)
    return value


def _float_form(value):
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "Infinity" if value > 0 else "-Infinity"
    return value


def _int_form(text):
    number = int(text)
    return number if -_EXACT_INTEGER <= number <= _EXACT_INTEGER else text


def _fraction_form(text):
    number = float(text)
    if math.isfinite(number) and decimal.Decimal(repr(number)) == decimal.Decimal(text):
        return number
    return text


# Values of a URL. A filter ?<column>=<text> compares the column with the
# text in the column's own JSON form, cast by DuckDB to the column's type.

_INTEGER_TEXT = re.compile(r"[+-]?[0-9]{1,40}\Z")
_BIGNUM_TEXT = re.compile(r"[+-]?[0-9]{1,5000}\Z")
# The integer types whose range is known here: a value inside it needs no
# cast check by DuckDB.
_INTEGER_RANGES = {
    "TINYINT": (-2 ** 7, 2 ** 7 - 1), "SMALLINT": (-2 ** 15, 2 ** 15 - 1),
    "INTEGER": (-2 ** 31, 2 ** 31 - 1), "BIGINT": (-2 ** 63, 2 ** 63 - 1),
    "HUGEINT": (-2 ** 127, 2 ** 127 - 1),
    "UTINYINT": (0, 2 ** 8 - 1), "USMALLINT": (0, 2 ** 16 - 1), "UINTEGER": (0, 2 ** 32 - 1),
    "UBIGINT": (0, 2 ** 64 - 1), "UHUGEINT": (0, 2 ** 128 - 1),
}
_DECIMAL_TEXT = re.compile(r"[+-]?([0-9]{1,40}(\.[0-9]{0,40})?|\.[0-9]{1,40})\Z")
_TRUE_WORDS = ("true", "t", "yes", "1")
_FALSE_WORDS = ("false", "f", "no", "0")


class BadValue(ValueError):
    """A URL value that cannot be compared with its column; the message is for the client."""


def filter_operand(name, duckdb_type, text, bind_name):
    """(operand, cast check) of ``text`` compared with column ``name``: the
    operand is a bound parameter, cast to the column's type where the text
    is DuckDB's; the cast check is the text's type text (None when nothing
    remains to check)."""
    kind = kind_of(duckdb_type)

    def bad():
        return BadValue("{!r} is not a valid {} value for column '{}'".format(text, duckdb_type, name))

    if kind == NESTED:
        raise BadValue("column '{}' of type {} cannot be compared with a value from a URL".format(
            name, duckdb_type))
    if kind == BOOLEAN:
        word = text.strip().lower()
        if word not in _TRUE_WORDS + _FALSE_WORDS:
            raise bad()
        return sa.bindparam(bind_name, word in _TRUE_WORDS, type_=sa.Boolean()), None
    if kind == BLOB:
        try:
            data = base64.b64decode(text.encode("ascii"), validate=True)
        except (ValueError, UnicodeEncodeError):
            raise bad() from None
        return sa.bindparam(bind_name, data, type_=sa.LargeBinary()), None
    if kind == "varchar":
        return sa.bindparam(bind_name, text, type_=sa.String()), None
    if kind in (NUMBER, WIDE_INTEGER) and not (
            _BIGNUM_TEXT if duckdb_type in ("BIGNUM", "VARINT") else _INTEGER_TEXT).match(text):
        raise bad()
    if kind == DECIMAL and not _DECIMAL_TEXT.match(text):
        raise bad()
    known = _INTEGER_RANGES.get(duckdb_type)
    if known is not None:
        low, high = known
        if not low <= int(text) <= high:  # at most 40 digits: int() is cheap
            raise bad()
        parameter = sa.bindparam(bind_name, text, type_=sa.String())
        return sa.cast(parameter, CatalogType(duckdb_type)), None
    if kind == FLOAT and len(text) > 400:
        raise bad()
    parameter = sa.bindparam(bind_name, text, type_=sa.String())
    return sa.cast(parameter, CatalogType(duckdb_type)), duckdb_type


def check_casts(run, checks):
    """Raises BadValue for the first of ``checks`` [(column name, type text,
    text)] whose text DuckDB cannot cast to the type. ``run(sql, arguments)``
    returns the one row of a statement with "?" parameters."""
    if not checks:
        return
    # The specs come from the catalog; the texts are parameters.
    tests = ", ".join("TRY_CAST(? AS {}) IS NULL".format(type_text) for _name, type_text, _text in checks)
    failed = run("SELECT " + tests, [text for _name, _spec, text in checks])
    for (name, type_text, text), bad in zip(checks, failed):
        if bad:
            raise BadValue("{!r} is not a valid {} value for column '{}'".format(text, type_text, name))

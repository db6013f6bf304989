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
import operator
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


# The kinds whose value read_expression() hands over in its JSON form already.
_AS_READ = frozenset((BOOLEAN, NUMBER, WIDE_INTEGER, DECIMAL, TEXT, "varchar"))


def rows_reader(columns):
    """A function from the rows a page statement fetched (tuples of the values
    read_expression() reads for ``columns``, objects with .name and .kind, in
    their order) to their JSON forms: a list of {name: to_json(kind, value)}.

    Made once per reflected table: most columns are read in their JSON form
    already, so a row is a dict of the tuple, and only the columns of the
    other kinds are converted, one column at a time. A FLOAT column is looked
    at as a whole first: when its values add up to a finite number, each of
    them is finite, and none needs its text form."""
    names = tuple(column.name for column in columns)
    floats = [(column.name, operator.itemgetter(column.name)) for column in columns if column.kind == FLOAT]
    converted = [(column.name, column.kind) for column in columns
                 if column.kind not in _AS_READ and column.kind != FLOAT]
    row_of = _row_builder(names)

    def read(result):
        rows = list(map(row_of, result))
        for name, values_of in floats:
            try:
                if math.isfinite(math.fsum(map(values_of, rows))):
                    continue
            except (TypeError, OverflowError, ValueError):  # NULLs, a sum beyond a double, inf - inf
                pass
            _convert(rows, name, FLOAT)
        for name, kind in converted:
            _convert(rows, name, kind)
        return rows

    return read


# Up to this many columns a row's dict is built by a function made for the
# table; beyond, by dict(zip(...)).
_BUILT_COLUMNS = 200


def _row_builder(names):
    """A function of a row tuple to {names[i]: row[i]}. For a table of up to
    _BUILT_COLUMNS columns it is a dict display made for the table, which
    builds the dict at its size at once (half the cost of dict(zip(...)),
    which grows it as it goes). Its source holds only names made here
    (k0, v0, ...) and no text of the catalog: the column names are the
    arguments of the function that makes it."""
    if not names or len(names) > _BUILT_COLUMNS:
        return lambda row: dict(zip(names, row))
    keys = ["k{}".format(n) for n in range(len(names))]
    values_ = ["v{}".format(n) for n in range(len(names))]
    source = "def make({}):\n    def row(r):\n        {}, = r\n        return {{{}}}\n    return row\n".format(
        ", ".join(keys), ", ".join(values_), ", ".join("{}: {}".format(k, v) for k, v in zip(keys, values_)))
    scope = {}
    exec(compile(source, "<rows of a table of {} columns>".format(len(names)), "exec"), scope)  # noqa: S102
    return scope["make"](*names)


def _convert(rows, name, kind):
    for row in rows:
        value = row[name]
        if value is not None:
            row[name] = to_json(kind, value)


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
# text in the column's own JSON form, cast by DuckDB to the column's type
# (an empty text is the empty string; ?is_null=<column> asks for NULL);
# a text that the cast would change (round, or drop a part of) is refused
# before any row is read (check_casts), so a value matches only the rows
# that hold exactly that value.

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


def key_text(kind, form):
    """The URL text of a value given in its JSON form (to_json's), as a
    filter takes it; None when ``form`` is not of the JSON type of ``kind``
    (or a NULL: the caller compares that with IS NULL)."""
    if kind == BOOLEAN:
        return ("true" if form else "false") if isinstance(form, bool) else None
    if isinstance(form, bool) or kind == NESTED:
        return None
    if kind == NUMBER:
        return str(form) if isinstance(form, int) else None
    if kind == FLOAT:
        if isinstance(form, (int, float)):
            try:
                return repr(float(form))
            except OverflowError:
                return None
        return form if form in ("NaN", "Infinity", "-Infinity") else None
    return form if isinstance(form, str) else None


def check_casts(run, checks):
    """Raises BadValue for the first of ``checks`` [(column name, type text,
    text)] whose text is not exactly a value of the type: DuckDB cannot cast
    it, or the cast would round it (more decimals than a DECIMAL's scale, a
    finer fraction of a second than the type keeps, a number that is no
    double or float). ``run(sql, arguments)`` returns the one row of a
    statement with "?" parameters; all checks are made by one statement."""
    if not checks:
        return
    # The type texts come from the catalog; the texts are parameters. Each
    # value is read back as DuckDB writes it; a FLOAT also as the double it
    # is (the form the JSON of a row gives).
    reads, arguments = [], []
    for _name, type_text, text in checks:
        reads.append("CAST(TRY_CAST(? AS {}) AS VARCHAR)".format(type_text))
        arguments.append(text)
        if type_text.upper() in ("FLOAT", "REAL"):
            reads.append("CAST(CAST(TRY_CAST(? AS {}) AS DOUBLE) AS VARCHAR)".format(type_text))
            arguments.append(text)
    found = iter(run("SELECT " + ", ".join(reads), arguments))
    for name, type_text, text in checks:
        forms = [next(found)]
        if type_text.upper() in ("FLOAT", "REAL"):
            forms.append(next(found))
        if forms[0] is None:
            raise BadValue("{!r} is not a valid {} value for column '{}'".format(text, type_text, name))
        if not is_exact(type_text, text, forms):
            raise BadValue("{!r} is not exactly a {} value for column '{}': it would be compared as {!r}".format(
                text, type_text, name, forms[0]))


# The types whose cast from text is exact whenever it succeeds: the value is
# the text's, or the cast fails.
_EXACT_CASTS = {"VARCHAR", "UUID", "JSON", "BIT", "BIGNUM", "VARINT", "BOOLEAN"} | set(_INTEGER_RANGES)
# A timestamp with a time zone: one instant has many spellings (any offset,
# a zone's name), so only the fraction of a second is checked against the
# microseconds kept. (A TIMETZ keeps the offset it is given, and drops a
# date given to it: it is checked as the other times are.)
_ZONED_TYPES = {"TIMESTAMP WITH TIME ZONE", "TIMESTAMPTZ"}
_FRACTION = re.compile(r"\.([0-9]+)")
_DATE_TIME_T = re.compile(r"(?<=[0-9])[Tt](?=[0-9])")
_TRAILING_ZEROS = re.compile(r"(\.[0-9]*?)0+(?![0-9])")


def is_exact(type_text, text, forms):
    """Whether ``text`` names exactly the value DuckDB's cast to ``type_text``
    made of it; ``forms`` are that value as DuckDB writes it (for a FLOAT
    also as the double it is)."""
    t = type_text.strip().upper()
    if t in _EXACT_CASTS or t.startswith("ENUM("):
        return True
    if t in _FLOAT_TYPES or t.startswith(("DECIMAL", "NUMERIC")):
        number = _decimal(text)
        if number is None:
            return False
        for form in forms:
            value = _decimal(form)
            if value is None:
                continue
            if number.is_nan() and value.is_nan() or not number.is_nan() and number == value:
                return True
        return False
    if t in _ZONED_TYPES:
        if any(digits[6:].strip("0") for digits in _FRACTION.findall(text)):
            return False
        return True
    # Dates, times, timestamps, intervals and any other type: the text must
    # be the value as DuckDB writes it (up to case, a "T" between date and
    # time, and zeros ending a fraction): what DuckDB drops on a cast (a time
    # of day given to a DATE, an offset given to a TIMESTAMP, digits beyond
    # a type's fraction of a second) then shows.
    return _plain_form(text) == _plain_form(forms[0])


def _decimal(text):
    try:
        return decimal.Decimal(text.strip())
    except (decimal.InvalidOperation, ValueError):
        return None


def _plain_form(text):
    text = _DATE_TIME_T.sub(" ", " ".join(text.split()).lower())
    return _TRAILING_ZEROS.sub(lambda m: m.group(1), text).replace(". ", " ").rstrip(".")

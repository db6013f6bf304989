"""check_dbname_prefix: prefix tests on database names, case rules and collections."""

import pytest

from velmora.dbproxies.duckdb_vlm import vantrel

check = vantrel.check_dbname_prefix

CASES = [
    # db_name, prefix, eq, case_sensitive_db, expected
    (":memory:", ":memory:", True, False, True),
    (":memory:", ":memory:", False, False, True),
    (":MEMORY:db", ":memory:", False, False, True),
    (":MEMORY:db", ":memory:", False, True, False),     # only the prefix is lower-cased then
    ("md:sales", "MD:", False, False, True),            # the prefix is always lower-cased
    ("md:sales", "MD:", False, True, True),
    ("MD:", "md:", True, False, True),
    ("md:sales", "md:", True, False, False),
    ("s3://bucket/x", ["sqlite:", "S3://"], False, False, True),
    ("s3://bucket/x", ("sqlite:", "s3://"), False, False, True),
    ("/data/x.duckdb", ["sqlite:", "s3://"], False, False, False),
    ("anything", [], False, False, False),
    ("anything", (), False, False, False),
    ("SQLITE:", ["sqlite:", "s3://"], True, False, True),
    ("sqlite:x", ["sqlite:", "s3://"], True, False, False),  # equality, not a prefix match
    ("Straße", "STRASSE", False, False, False),          # non-ASCII goes through str.lower
    ("ÄBC", "äb", False, False, True),
]


@pytest.mark.parametrize("db_name,prefix,eq,case_sensitive_db,expected", CASES)
def test_prefix_cases(db_name, prefix, eq, case_sensitive_db, expected):
    result = check(db_name, prefix, eq, case_sensitive_db)
    assert result is expected
    assert check(db_name, prefix, eq=eq, case_sensitive_db=case_sensitive_db) is expected


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


@pytest.mark.parametrize("prefix", [{"md:"}, ListSub(["md:"]), TupleSub(("md:",)), 5, None],
                         ids=["set", "list-subclass", "tuple-subclass", "int", "none"])
def test_prefix_that_is_not_a_string_or_exact_collection(prefix):
    with pytest.raises(AttributeError, match="has no attribute 'lower'"):
        check("md:x", prefix)


@pytest.mark.parametrize("db_name,prefix,kw", [
    (None, "md:", {}),
        (42, "md:", {}),
    ("md:x", ["md:", 3], {}),
    (None, "md:", {"case_sensitive_db": True}),         # no startswith on None
])
def test_attribute_errors(db_name, prefix, kw):
    with pytest.raises(AttributeError):
        check(db_name, prefix, **kw)


def test_str_subclasses_go_through_their_own_methods():
    class Loud(str):
        def lower(self):
            return "md:forced"

        def startswith(self, prefix):
            return "custom"

    assert check(Loud("x"), "md:") is True                      # lower() of the name is honoured
    assert check(Loud("x"), "md:", case_sensitive_db=True) == "custom"
    assert check("whatever", Loud("p")) is False                 # the prefix's own lower() gives md:forced
    assert check("md:forced", Loud("p"), eq=True) is True


def test_truth_values_of_flags():
    assert check("MD:x", "md:", eq=0, case_sensitive_db="") is True
    assert check("MD:x", "md:", eq=[], case_sensitive_db=[1]) is False
    with pytest.raises(ZeroDivisionError):
        class Bad:
            def __bool__(self):
                raise ZeroDivisionError
        check("x", "x", Bad())


def test_list_is_not_changed_and_result_is_a_bool():
    prefixes = ["SQLite:", "S3://"]
    assert check("sqlite:x", prefixes) is True
    assert prefixes == ["SQLite:", "S3://"]

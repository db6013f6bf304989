"""schemathesis against the sample server as ./dev demo serves it (serve.py
on waitress, the sample data, the administrator's token), with every check
it has: each request it makes from the OpenAPI document must be answered as
the document says. A finding fails the test unless ALLOWED lists it, with
the reason the document cannot say more."""
import base64
import json
import os
import random
import re
import subprocess
import sys
import urllib.request

import pytest

from server_support import ANSWER_TIMEOUT, Server, strict_json

# Test cases per operation and phase: the run takes some 15 s.
MAX_EXAMPLES = 15
# A run's seed is printed with its findings; set it to run the same cases again.
SEED = int(os.environ.get("VLM_SCHEMATHESIS_SEED") or random.randrange(2 ** 32))

_ROWS = ("GET /databases/{db}/tables/{table}/rows", "DELETE /databases/{db}/tables/{table}/rows")

# (check, operations, status, pattern of the answer's "error"): reason.
ALLOWED = {
    ("positive_data_acceptance", _ROWS, 400,
     r"Table '.*' has no column '.*'|'(order_by|is_null)' must name a column of table '.*'"):
        "The columns differ from table to table, and {table} is one parameter for all of them: the document "
        "can say that filters, is_null and order_by name columns, not which. Any other name is refused with the 400 "
        "the document lists.",
    ("positive_data_acceptance", _ROWS, 400,
     r".* value for column '.*'(: it would be compared as .*)?|column '.*' of type .* cannot be compared with "
     r"a value from a URL"):
        "A filter value's form depends on its column's type, which the document cannot tie to a column "
        "name; a value the type cannot hold exactly is refused with the 400 the document lists.",
    ("positive_data_acceptance", _ROWS[:1], 400, r"'desc' needs 'order_by'"):
        "desc=true orders by the column order_by names: a dependency between two parameters that OpenAPI "
        "cannot state (the parameter's description says it).",
    ("positive_data_acceptance", _ROWS[:1], 400,
     r"'(after|before)' is not a token of a page of this table in this order|'after' and 'before' cannot be "
     r"combined|'offset' cannot be combined with '(after|before)'"):
        "after and before take the opaque tokens of the next and prev links this server wrote for one table "
        "and order; a string of the documented alphabet that is no such token, or a token with offset or "
        "with the other direction, is refused with the 400 the document lists (the parameters' descriptions "
        "say so).",
    ("positive_data_acceptance", _ROWS[:1], 400,
     r"Table '.*' in this order is paged by 'offset' only: no key tells its rows apart"):
        "Whether a table and order can be paged by key depends on the table (a primary key) and the ordering "
        "column's type, which the one {table} parameter cannot show; such a page is found by offset, and a "
        "token there is refused with the 400 the document lists.",
    ("positive_data_acceptance", _ROWS[1:], 405, r"'.*' is a view; rows are deleted from tables only"):
        "Views and tables are named by the same {table} parameter; a DELETE of a view answers the 405 the "
        "document lists.",
    ("positive_data_acceptance", ("POST /connection-check",), 400, r"(?!Invalid request: ).*"):
        "The check's own answer: a definition of the documented shape that the back end finds invalid (a "
        "name, an option, a connection string) or that does not connect is answered 400 with the reason. "
        "A body of another shape (\"Invalid request: ...\") is not allowed here.",
    ("positive_data_acceptance", ("POST /connection-check",), 400,
     r"Invalid request: unknown field '(db_name|dbuser|dbpass)'"):
        "schemathesis adds the fields an earlier answer named in its 'errors' list to the bodies it sends; "
        "those are the back end's names of the definition's parts (db_name is file_path), which the body "
        "does not take.",
}


def _allowance(finding):
    check, operation, status, message = finding
    for (a_check, operations, a_status, pattern), reason in ALLOWED.items():
        if (check, status) == (a_check, a_status) and operation in operations \
                and message is not None and re.fullmatch(pattern, message, re.S):
            return reason
    return None


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    server = Server(tmp_path_factory.mktemp("schemathesis"))
    yield server
    assert server.stop() == 0


def _get(server, path):
    with urllib.request.urlopen(server.url + path, timeout=ANSWER_TIMEOUT) as response:
        return strict_json(response.read())


def _config(server, directory):
    """A schemathesis.toml whose path parameters mostly name what the server
    serves (its databases and their tables and views), so that the requests
    reach the rows, and now and then anything else."""
    ids = [d["id"] for d in _get(server, "/databases")["databases"]]
    keys = sorted({t["key"] for db in ids for t in _get(server, "/databases/{}/tables".format(db))["tables"]})
    assert "customer_orders" in keys and "notes~22024" in keys  # a view, a key with an escape
    path = directory / "schemathesis.toml"
    path.write_text("[dictionaries.db]\nvalues = {}\n[dictionaries.table]\nvalues = {}\n[parameters]\n"
                    '"path.db" = {{ dictionary = "db", probability = 0.9 }}\n'
                    '"path.table" = {{ dictionary = "table", probability = 0.9 }}\n'.format(
                        json.dumps(ids), json.dumps(keys)))
    return path


def _events(path):
    with open(path) as f:
        for line in f:
            yield json.loads(line)


def _interactions(events):
    """(scenario, operation, the checks that failed, status, the answer's "error", the request) of every case."""
    for event in events:
        scenario = event.get("ScenarioFinished")
        if scenario is None:
            continue
        recorder = scenario["recorder"]
        for case_id, checks in recorder.get("checks", {}).items():
            interaction = recorder.get("interactions", {}).get(case_id) or {}
            response = interaction.get("response") or {}
            message = None
            content = (response.get("content") or {}).get("$base64")
            if content:
                try:
                    message = json.loads(base64.b64decode(content)).get("error")
                except (ValueError, AttributeError):
                    message = None
            request = interaction.get("request") or {}
            # A stateful scenario's label names the scenario; a failure names its operation.
            operation = recorder["label"] if scenario["phase"] != "stateful" else None
            yield (recorder["label"], operation, [c for c in checks if c["status"] == "failure"], response.get("status_code"),
                   message, "{} {}".format(request.get("method"), request.get("uri")))


def test_schemathesis_finds_nothing_the_document_does_not_explain(demo, tmp_path):
    config = _config(demo, tmp_path)
    ndjson, report = tmp_path / "events.ndjson", tmp_path / "report.json"
    # schemathesis is the client, not what is tested: under the sanitizers (.ci/sanitize) the server runs
    # with their runtime, the client without it.
    env = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "PYTHONMALLOC")}
    run = subprocess.run(
        [sys.executable, "-m", "schemathesis.cli", "--config-file", str(config), "--no-color", "run",
         demo.url + "/openapi.json", "--checks", "all", "--max-examples", str(MAX_EXAMPLES),
         "--continue-on-failure", "--seed", str(SEED), "--workers", "2", "--request-timeout", str(ANSWER_TIMEOUT),
         "--header", "Authorization: Bearer " + demo.token,
         "--report", "ndjson,json", "--report-ndjson-path", str(ndjson), "--report-json-path", str(report)],
        env=env, cwd=tmp_path, capture_output=True, text=True, timeout=600)  # its cache (.schemathesis/) stays there
    assert run.returncode in (0, 1) and report.exists(), run.stdout + run.stderr
    summary = json.loads(report.read_text())
    assert summary["errors"] == [], run.stdout  # a case that could not be run
    unlisted, answered, seen = [], {}, set()
    for scenario, operation, failed, status, message, request in _interactions(_events(ndjson)):
        if operation is not None:
            answered.setdefault(operation, set()).add(status)
        for check in failed:
            failure = check["failure_info"]["failure"]
            seen |= {(failure["type"], failure["operation"]), (failure["type"], scenario)}
            finding = (check["name"], failure["operation"], status, message)
            if _allowance(finding) is None:
                unlisted.append((*finding, request, failure["message"]))
    assert unlisted == [], "seed {}:\n{}".format(SEED, "\n".join(map(repr, unlisted)))
    # Every finding of the run's summary was among those judged above.
    summarized = {(f["type"], operation) for f in summary["failures"] for operation in f["operations"]}
    assert summarized <= seen, (summarized - seen, run.stdout)
    # The run reached every operation (but GET /openapi.json, which schemathesis reads and leaves
    # alone) and got past the path parameters to the rows, and past the token to the check.
    assert len(answered) == 7, sorted(answered)
    for operation, statuses in answered.items():
        if operation.startswith("GET"):
            assert 200 in statuses, (operation, sorted(statuses))
    assert {400, 404} <= answered[_ROWS[0]] & answered[_ROWS[1]], answered
    assert {401, 403} <= answered["POST /connection-check"], answered

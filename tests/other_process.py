"""Another process beside the tests, for what DuckDB's file locks let it do."""

import json
import select
import subprocess
import sys

# Another process: opens the file read-write, deletes ids 500-509 and
# commits; or holds it read-only until told to let go.
OTHER = r"""
import duckdb, json, sys
held = None
for line in sys.stdin:
    cmd = json.loads(line)
    try:
        if cmd["op"] == "write":
            con = duckdb.connect(cmd["path"])
            con.execute("DELETE FROM t WHERE id BETWEEN 500 AND 509")
            con.close()
            answer = {"written": True}
        elif cmd["op"] == "hold":
            held = duckdb.connect(cmd["path"], read_only=True)
            answer = {"held": True}
        else:
            held.close()
            held = None
            answer = {"released": True}
    except duckdb.Error as e:
        answer = {"refused": str(e)}
    print(json.dumps(answer), flush=True)
"""


class OtherProcess:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", OTHER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def ask(self, op, path=None):
        self.proc.stdin.write(json.dumps({"op": op, "path": path}) + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        assert ready, "the other process did not answer"
        return json.loads(self.proc.stdout.readline())

    def cannot_write(self, path):
        answer = self.ask("write", path)
        assert "Could not set lock" in answer.get("refused", ""), answer

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)

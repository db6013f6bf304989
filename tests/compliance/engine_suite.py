"""duckdb_engine's own test suite, with and without patch_duckdb().

    python tests/compliance/engine_suite.py [pytest arguments]

Run from the repository root with the project's interpreter (``./dev
engine-suite`` does both).  The source distribution of the installed release
(pinned below by version and SHA-256) is fetched with pip into
build/engine-suite/, its tests/ are copied out of the package with their
imports of the package made absolute, so that they exercise the installed
duckdb_engine and not the copy in the archive, and run twice side by side
(engine_plugin.py applies the patches in one of the runs).  Their
requirements are in the project's test extra.  Exit status 1 when a test that
passes without the patches does not pass with them (other than those
known_failures.py names with their reason), or a run broke.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)

import comparison  # noqa: E402
import known_failures  # noqa: E402

VERSION = "0.17.0"
SDIST = "duckdb_engine-{}.tar.gz".format(VERSION)
SHA256 = "396b23869754e536aa80881a92622b8b488015cf711c5a40032d05d2cf08f3cf"

# "from .. import X", "from ..datatypes import X": the package the tests lie in.
_PARENT_IMPORT = re.compile(r"^(\s*from )\.\.(\w*)( import )", re.M)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def fetch(workdir):
    """The verified source archive in workdir, downloaded by pip when missing."""
    archive = os.path.join(workdir, SDIST)
    if not (os.path.exists(archive) and sha256(archive) == SHA256):
        if os.path.exists(archive):
            os.remove(archive)
        pinned = os.path.join(workdir, "sdist-requirement.txt")
        with open(pinned, "w") as f:
            f.write("duckdb_engine=={} --hash=sha256:{}\n".format(VERSION, SHA256))
        subprocess.run(
            [sys.executable, "-m", "pip", "download", "--quiet", "--no-deps", "--no-binary", ":all:",
             "--require-hashes", "-r", pinned, "-d", workdir],
            check=True,
        )
    found = sha256(archive)
    if found != SHA256:
        raise SystemExit("{}: SHA-256 {} is not the pinned {}".format(archive, found, SHA256))
    return archive


def unpack_tests(archive, workdir):
    """Copies the archive's duckdb_engine/tests into workdir/run/engine_tests, imports made absolute."""
    src = os.path.join(workdir, "src")
    shutil.rmtree(src, ignore_errors=True)
    with tarfile.open(archive) as tar:
        tar.extractall(src, filter="data")
    tests = os.path.join(src, "duckdb_engine-" + VERSION, "duckdb_engine", "tests")
    run = os.path.join(workdir, "run")
    shutil.rmtree(run, ignore_errors=True)
    target = os.path.join(run, "engine_tests")
    shutil.copytree(tests, target)
    for dirpath, _, filenames in os.walk(target):
        for name in filenames:
            if name.endswith(".py"):
                path = os.path.join(dirpath, name)
                with open(path) as f:
                    text = f.read()
                text = _PARENT_IMPORT.sub(lambda m: "{}duckdb_engine{}{}".format(
                    m.group(1), "." + m.group(2) if m.group(2) else "", m.group(3)), text)
                with open(path, "w") as f:
                    f.write(text)
    return run


def explain(failing):
    table = known_failures.ENGINE_CHANGES + known_failures.ENGINE_SUITE
    return known_failures.explain(failing, table, known_failures.engine_id)


def accept(regressions):
    return known_failures.explain(regressions, known_failures.ENGINE_CHANGES, known_failures.engine_id)


def main(argv):
    import duckdb_engine

    if duckdb_engine.__version__ != VERSION:
        raise SystemExit("installed duckdb_engine is {}; this suite is pinned to {}".format(
            duckdb_engine.__version__, VERSION))
    root = os.path.dirname(os.path.dirname(here))
    workdir = os.path.join(root, "build", "engine-suite")
    os.makedirs(workdir, exist_ok=True)
    run = unpack_tests(fetch(workdir), workdir)
    base = [
        sys.executable, "-m", "pytest", "-c", os.path.join(here, "engine_suite.ini"),
        "--rootdir", run, "-q", "-p", "no:xdist",
    ]
    commands = {
        "unpatched": [base + argv + [os.path.join(run, "engine_tests")]],
        "patched": [base + ["--vlm-patches"] + argv + [os.path.join(run, "engine_tests")]],
    }
    env = comparison.child_env(here, os.path.join(root, "host"))
    env["VLM_ENGINE_PACKAGE"] = os.path.dirname(duckdb_engine.__file__)
    os.chdir(run)
    runs = comparison.run_both(commands, os.path.join(workdir, "results"), env)
    notes = comparison.stale(runs, known_failures.ENGINE_SUITE, known_failures.ENGINE_CHANGES,
                             known_failures.engine_id, known_failures.unused)
    return comparison.report("duckdb_engine's own tests", runs, os.path.join(workdir, "results"), explain, accept,
                             notes=notes)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The stamp of an install: a hash of everything the installed package is built from.

    python .ci/stamp.py ROOT STAMPFILE check [TEXT...]   exit 0 when STAMPFILE holds the stamp
    python .ci/stamp.py ROOT STAMPFILE write [TEXT...]   write the stamp into STAMPFILE

``./dev`` keeps the stamp of its last successful install in .venv and skips
the install when the stamp of the tree is the same.  The stamp covers the
build files (pyproject.toml, CMakeLists.txt), every file under native/ and
src/ (a new, removed or renamed file changes it too, as CMake's globs would
pick it up), the interpreter, the environment variables the build reads, and
TEXT (``./dev`` passes its pip commands, so that a change of what it installs
counts).  Nothing else of the tree is installed: tests/, host/, bench/ and the
README change no build.
"""
import hashlib
import os
import sys

# A change of this module's idea of a stamp makes every stamp stale.
VERSION = "1"
BUILD_FILES = ("pyproject.toml", "CMakeLists.txt")
SOURCE_DIRS = ("native", "src")
# What the build leaves beside the sources, or Python when it imports them.
IGNORED_DIRS = {"__pycache__"}
IGNORED_SUFFIXES = (".pyc", ".so", ".o")
# What the compiler, CMake and scikit-build-core read from the environment.
BUILD_ENV = ("CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CMAKE_ARGS", "CMAKE_GENERATOR",
             "CMAKE_BUILD_PARALLEL_LEVEL", "MACOSX_DEPLOYMENT_TARGET")


def source_files(root):
    """The paths, relative to root and sorted, of the files the package is built from."""
    found = [name for name in BUILD_FILES if os.path.isfile(os.path.join(root, name))]
    for top in SOURCE_DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d not in IGNORED_DIRS)
            for name in filenames:
                if not name.endswith(IGNORED_SUFFIXES):
                    found.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(found)


def stamp(root, extra=(), environ=None):
    """The hex digest of the sources under root, the interpreter, the build's environment and ``extra``."""
    environ = os.environ if environ is None else environ
    digest = hashlib.sha256()

    def add(*parts):
        for part in parts:
            data = part if isinstance(part, bytes) else str(part).encode("utf-8", "surrogateescape")
            digest.update(len(data).to_bytes(8, "little"))
            digest.update(data)

    add("stamp", VERSION, sys.executable, sys.version)
    for name in sorted(BUILD_ENV) + sorted(k for k in environ if k.startswith("SKBUILD_")):
        add("env", name, environ.get(name, "\0unset"))
    for text in extra:
        add("extra", text)
    for path in source_files(root):
        with open(os.path.join(root, path), "rb") as f:
            add("file", path.replace(os.sep, "/"), f.read())
    return digest.hexdigest()


def main(argv):
    if len(argv) < 3 or argv[2] not in ("check", "write"):
        print("usage: stamp.py ROOT STAMPFILE check|write [TEXT...]", file=sys.stderr)
        return 2
    root, path, action, extra = argv[0], argv[1], argv[2], argv[3:]
    current = stamp(root, extra)
    if action == "write":
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(current + "\n")
        os.replace(tmp, path)
        return 0
    try:
        with open(path) as f:
            return 0 if f.read().strip() == current else 1
    except FileNotFoundError:
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The stamp of an install: a hash of everything the installed package is built from.

    python .ci/stamp.py ROOT [TEXT...]     prints the stamp of the tree at ROOT

``./dev`` keeps the stamp of its last successful install in .venv (the one
taken before that install began, so that a file changed while it built
counts as changed) and skips the install when the stamp of the tree is the
same.  The stamp covers the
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
    if not argv:
        print("usage: stamp.py ROOT [TEXT...]", file=sys.stderr)
        return 2
    print(stamp(argv[0], argv[1:]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

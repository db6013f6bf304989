"""The sample server's modules import downward only: views, errors and the
WSGI guard never import the application module, and no two modules import
each other."""
import ast
import pathlib

PACKAGE = pathlib.Path(__file__).resolve().parent.parent / "host" / "velmora_server"


def _imports(path):
    """The package's modules that ``path`` imports, as dotted names below velmora_server."""
    here = path.relative_to(PACKAGE).with_suffix("").parts
    package = here[:-1] if here[-1] != "__init__" else here[:-1]
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.level:
            base = package[:len(package) - (node.level - 1)]
            target = base + tuple(node.module.split(".")) if node.module else base
            for alias in node.names:
                candidate = target + (alias.name,)
                if (PACKAGE.joinpath(*candidate).with_suffix(".py")).exists() or PACKAGE.joinpath(*candidate).is_dir():
                    found.add(".".join(candidate))
                elif target:
                    found.add(".".join(target))
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.startswith("velmora_server."):
                    found.add(alias.name.split(".", 1)[1])
    return found


def test_modules_import_downward_with_no_cycle():
    graph = {}
    for path in PACKAGE.rglob("*.py"):
        parts = path.relative_to(PACKAGE).with_suffix("").parts
        name = ".".join(parts[:-1] if parts[-1] == "__init__" else parts) or "__init__"
        graph[name] = _imports(path)
    assert "views.rows" in graph and "wsgi" in graph
    for name, imported in graph.items():
        if name != "app":
            assert "app" not in imported, name

    def reach(start):
        seen, pending = set(), list(graph.get(start, ()))
        while pending:
            name = pending.pop()
            if name not in seen:
                seen.add(name)
                pending += graph.get(name, ())
        return seen

    cycles = [name for name in graph if name in reach(name)]
    assert cycles == []

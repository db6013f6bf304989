"""Sample run: write a small DuckDB database and show what the DuckDB back end
decides for it, the way the server does when it prepares a database.

    ./dev report [directory]

The database (and a read-only twin, prepared as a server with several
worker processes prepares every file: ./dev demo --workers N) is written to
the directory given, or to a fresh temporary one.
"""

import logging
import os
import sys
import tempfile
import warnings

warnings.filterwarnings("ignore", message="pkg_resources is deprecated")

import duckdb  # noqa: E402
import sqlalchemy as sa  # noqa: E402

from velmora.dbproxies.duckdb_vlm import patches, quillet, vantrel  # noqa: E402
from velmora_server.hostobjects import database_definition, ini_settings  # noqa: E402

SAMPLE_SQL = """
CREATE TABLE customers (
    id INTEGER PRIMARY KEY,
    name VARCHAR NOT NULL,
    country VARCHAR DEFAULT 'NL'
);
COMMENT ON COLUMN customers.country IS 'ISO country code';
CREATE TABLE orders (
    id INTEGER PRIMARY KEY,
    customer_id INTEGER NOT NULL REFERENCES customers (id),
    total DECIMAL(10, 2) NOT NULL DEFAULT 0
);
INSERT INTO customers VALUES (1, 'Ada', 'GB'), (2, 'Linus', 'FI'), (3, 'Grace', DEFAULT);
INSERT INTO orders VALUES (10, 1, 12.50), (11, 1, 3.20), (12, 2, 99.00);
"""


def write_sample(directory):
    path = os.path.join(directory, "shop.duckdb")
    if os.path.exists(path):
        os.remove(path)
    con = duckdb.connect(path)
    con.execute(SAMPLE_SQL)
    con.close()
    return path


def header_of(path):
    import struct

    with open(path, "rb") as f:
        magic, version = struct.unpack("<8x4sQ", f.read(20))
    return magic, version


def show(title, value):
    print(f"  {title:<22} {value}")


def report(path, db_id, ini_settings):
    Vantrel = vantrel.DuckDBVantrel
    print(f"\ndatabase {db_id!r}: {path}")
    magic, version = header_of(path)
    try:
        Vantrel.check_duckdb_valid_exist(path, db_id)
        verdict = "valid"
    except OSError as e:
        verdict = f"refused ({e})"
    show("header", f"magic {magic!r}, storage version {version} (max {Vantrel.MAX_STORAGE_VERSION}): {verdict}")

    config = database_definition(db_id, path)
    ini_settings["vlm_settings"]["config_storage"].databases[db_id] = config
    connstr = Vantrel.get_connection_string(ini_settings, config)
    show("connection string", connstr)
    options = Vantrel.get_engine_kwargs("duckdb", db_id, ini_settings, db_name=path)
    show("access mode", Vantrel.dbfile_access_modes[path].value)
    show("DuckDB config", options["connect_args"]["config"])
    show("pool", options.get("poolclass").__name__ if options.get("poolclass") else "default")

    engine = sa.create_engine(connstr, **options)
    try:
        inspector = sa.inspect(engine)
        for table in inspector.get_table_names():
            cols = ", ".join(
                f"{c['name']} {c['type']}{'' if c['nullable'] else ' NOT NULL'}"
                + (f" DEFAULT {c['default']}" if c["default"] else "")
                + (f" -- {c['comment']}" if c.get("comment") else "")
                for c in inspector.get_columns(table)
            )
            fks = "; ".join(
                f"{fk['constrained_columns']} -> {fk['referred_table']}{fk['referred_columns']}"
                for fk in inspector.get_foreign_keys(table)
            )
            show(f"table {table}", cols + (f"  [foreign keys: {fks}]" if fks else ""))
        with engine.connect() as conn:
            rows = conn.execute(sa.text("SELECT count(*) FROM orders")).scalar()
            show("orders", f"{rows} rows")
            try:
                conn.execute(sa.text("SELECT * FROM read_csv('/etc/passwd')"))
                show("lock-down", "FAILED: a local file was readable")
            except sa.exc.DBAPIError as e:
                show("lock-down", "reading a local file is refused: " + str(e.orig).splitlines()[0][:70])
    finally:
        engine.dispose()


def main():
    logging.basicConfig(level=logging.WARNING, format="  log %(levelname)s: %(message)s")
    directory = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="velmora-duckdb-")
    os.makedirs(directory, exist_ok=True)
    patches.patch_duckdb()
    path = write_sample(directory)

    print("DuckDB back end, sample report")
    report(path, "shop", ini_settings({}, {}))

    twin = os.path.join(directory, "shop_readonly.duckdb")
    with open(path, "rb") as src, open(twin, "wb") as dst:
        dst.write(src.read())
    # A server with several worker processes opens local files read-only.
    report(twin, "shop_readonly", ini_settings({}, {}, processes=["worker-1", "worker-2"]))

    print("\ndefinition checks")
    for name in ("sqlite:/data/other.db", "md:", "", path):
        errors = quillet.DuckQuillet(database_definition("db1", name)).validate()
        show(repr(name), errors[0][0] if errors else "accepted")


if __name__ == "__main__":
    main()

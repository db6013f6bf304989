"""Constants of the DuckDB back end: database types, default dialect and
driver, and the database-name prefixes that are refused."""

# Database types served by this back end.
DB_TYPES = ("duckdb",)

# SQLAlchemy dialect per database type (the dialect of duckdb_engine).
DB_DEFAULT_DIALECT = {"duckdb": "duckdb"}

# SQLAlchemy driver per database type; duckdb_engine needs none.
DB_DEFAULT_DRIVER = {"duckdb": ""}

# A database name beginning with this prefix (any letter case) is a
# database in the MotherDuck cloud service.
MOTHERDUCK_DB_PREFIX = "md:"

# Database-name prefixes through which a configured name would reach another
# engine's scanner, a lakehouse catalog or remote storage instead of a local
# DuckDB file. The names are compared ignoring case.
#
# DuckDB reads "<type>:" (two or more letters, digits or underscores before
# the first colon, not followed by "//") as a storage type and loads the
# extension of that name or alias; "duckdb:" is its native type, which strips
# the prefix (so the file opened is not the one named) and accepts a remote
# path after it. A "<scheme>:" entry also covers "<scheme>://", the URLs that
# DuckDB hands to its httpfs and azure file systems. "md:" is not listed: it
# is the MotherDuck prefix, handled on its own; "motherduck:" is, because it
# reaches MotherDuck without being recognised as a MotherDuck name.
FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES = (
    # other engines' databases and catalogs
    "sqlite:",
    "sqlite3:",
    "sqlite_scanner:",
    "postgres:",
    "postgres_scanner:",
    "mysql:",
    "mysql_scanner:",
    "ducklake:",
    "iceberg:",
    "delta:",
    "uc_catalog:",
    "unity_catalog:",
    "motherduck:",
    "duckdb:",
    # remote file systems (httpfs, azure)
    "httpfs:",
    "http:",
    "https:",
    "s3:",
    "s3a:",
    "s3n:",
    "gcs:",
    "gs:",
    "r2:",
    "hf:",
    "azure:",
    "az:",
    "abfss:",
)

# Seconds that each DuckDB call of a statement on a locked-down connection may
# run before it is interrupted: its execute, and each fetch of a result that
# DuckDB streams. The INI setting sqlalchemy_vlm.duckdb.statement_timeout
# takes a number of seconds from STATEMENT_TIMEOUT_MIN to STATEMENT_TIMEOUT_MAX.
STATEMENT_TIMEOUT = 30
STATEMENT_TIMEOUT_MIN = 0.1
STATEMENT_TIMEOUT_MAX = 3600

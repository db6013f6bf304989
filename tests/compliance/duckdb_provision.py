"""Provisioning of the compliance suite's database for the duckdb dialect.

SQLAlchemy's testing plugin asks a dialect's own provisioning module for these
steps; duckdb_engine has none, so the conftest imports this one.  Each is
provisioning, not behaviour: it tells the suite how to reach and set up its
database, and changes nothing the dialect emits.
"""
from sqlalchemy.testing.provision import (
    generate_driver_url,
    set_default_schema_on_connection,
    temp_table_keyword_args,
)


@generate_driver_url.for_db("duckdb")
def _duckdb_driver_url(url, driver, query_str):
    # duckdb_engine is the only driver and its entry point is the bare
    # "duckdb" name: "duckdb+duckdb_engine" names no dialect.
    if driver not in (None, "", url.get_driver_name()):
        return None
    if query_str:
        url = url.update_query_string(query_str)
    return url


# The suite builds its temporary tables with the keyword arguments a dialect
# names here; DuckDB's are created with the TEMPORARY prefix.
@temp_table_keyword_args.for_db("duckdb")
def _duckdb_temp_table_keyword_args(cfg, eng):
    return {"prefixes": ["TEMPORARY"]}


# How the suite's default-schema tests switch a connection's schema.
@set_default_schema_on_connection.for_db("duckdb")
def _duckdb_set_default_schema(cfg, dbapi_connection, schema_name):
    dbapi_connection.execute("SET schema = '{}'".format(schema_name.replace("'", "''")))

"""A small HTTP server that publishes the DuckDB databases an INI file lists.

It stands in for the Velmora server application: everything particular to
DuckDB (connection strings, locked-down engine options, access modes,
reflection, deletes, connection tests, definition checks) comes from the
package ``velmora.dbproxies.duckdb_vlm``.

    velmora_server.db   reading the INI file and preparing one engine per database
    velmora_server.app  the Pyramid application: JSON views and error handling
"""

"""A small HTTP server that publishes the DuckDB databases an INI file lists.

It stands in for the Velmora server application: everything particular to
DuckDB (connection strings, locked-down engine options, access modes,
reflection, deletes, connection tests, definition checks) comes from the
package ``velmora.dbproxies.duckdb_vlm``.

    velmora_server.db   reading the INI file and preparing one engine per database
    velmora_server.app     the Pyramid application: routes, renderers, settings
    velmora_server.views   the views, one module per resource, and the HTML pages
    velmora_server.errors  the one error shape and the messages clients get
    velmora_server.wsgi    the byte-level guard in front of the framework
"""

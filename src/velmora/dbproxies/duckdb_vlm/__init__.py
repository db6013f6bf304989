"""DuckDB back end of the Velmora database server."""

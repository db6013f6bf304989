"""The OpenAPI description of the JSON API, served at /openapi.json."""


def _ref(name):
    return {"$ref": "#/components/schemas/" + name}


def _json(schema, description):
    return {"description": description, "content": {"application/json": {"schema": schema}}}


def _error(description):
    return _json(_ref("Error"), description)


def _answers(responses):
    """``responses`` with the answers of the layer before any view: a path or
    query string that is not UTF-8 or a bad Content-Length (400), a body over
    64 KiB (413)."""
    answers = dict(responses)
    before = "The path or query string is not valid UTF-8, or the Content-Length is invalid"
    if "400" in answers:
        answers["400"] = _error(answers["400"]["description"] + "; or " + before[0].lower() + before[1:])
    else:
        answers["400"] = _error(before)
    answers.setdefault("413", _error("The body is larger than 64 KiB (refused before it is read)"))
    return dict(sorted(answers.items()))


_DB = {"name": "db", "in": "path", "required": True, "schema": {"type": "string"},
       "description": "A database id from /databases"}
_TABLE = {"name": "table", "in": "path", "required": True, "schema": {"type": "string"},
          "description": "A table's key: its name, or <schema>.<name> outside the default schema; "
                         "within each part '~' is written '~0', '.' '~1' and '/' '~2'"}
_FILTERS = {"name": "filters", "in": "query", "required": False, "style": "form", "explode": True,
            "schema": {"type": "object", "additionalProperties": {"type": "string"}},
            "description": "<column>=<value>: rows whose column holds exactly the value, given in the "
                           "column type's JSON form; a value the type cannot hold exactly (more decimals "
                           "than the scale, a finer fraction of a second, a number that no double holds) "
                           "is refused with a 400, never rounded. An empty value is the empty string. LIST, ARRAY, "
                           "STRUCT, MAP and UNION columns take no value (is_null only). On a read the names "
                           "limit, offset, order_by, desc, after and before are paging parameters, not columns"}
_IS_NULL = {"name": "is_null", "in": "query", "required": False, "style": "form", "explode": True,
            "schema": {"type": "array", "items": {"type": "string"}},
            "description": "A column: rows whose column is NULL (<column>= with no value is the empty "
                           "string); once per column, not with a value for the same column"}
# The conditions of a delete: the same form as the filters of a read, at least one.
# is_null is one of them: OpenAPI has no way to say that one of two parameters is required, so the
# delete's conditions are one object, is_null a property of it (given more than once for more columns).
_CONDITIONS = {**_FILTERS, "required": True,
               "schema": {**_FILTERS["schema"], "minProperties": 1,
                          "properties": {"is_null": {"type": "string",
                                                     "description": _IS_NULL["description"]}}},
               "description": "At least one condition: <column>=<value> or is_null=<column>. "
                              + _FILTERS["description"]}
_UNAVAILABLE = ("The database cannot be served now (try again): its file is gone, it was replaced by another "
                "file while requests still read the one it replaced, its schema cannot be read, or a statement "
                "ran past the back end's time limit or was stopped as the server shuts down; the other "
                "databases are still served")
_CHANGED = "The database's schema changed under the request (a table or column is gone); try again"
_CREDENTIAL = {"type": ["string", "null"]}

_NULLABLE_STRING = {"type": ["string", "null"]}
_STRINGS = {"type": "array", "items": {"type": "string"}}

DOCUMENT = {
    "openapi": "3.1.0",
    "info": {
        "title": "Velmora DuckDB sample server",
        "version": "1",
        "description": "Publishes DuckDB databases: their tables, views and rows. Every error answer is "
                       "an Error object, with a 4xx status, or 503 (a database that cannot be served now) "
                       "and 507 (its device is full). Any other method on a path answers 405 with an Allow "
                       "header.",
    },
    "paths": {
        "/": {"get": {"summary": "The endpoints", "responses": _answers({
            "200": _json(_ref("Index"), "The endpoints"),
            "303": {**_json({"type": "object", "required": ["location"], "additionalProperties": False,
                             "properties": {"location": {"type": "string"}}},
                            "A browser (Accept: text/html first) is sent to the HTML view"),
                    "headers": {"Location": {"schema": {"type": "string"}}}},
        })}},
        "/openapi.json": {"get": {"summary": "This document", "responses": _answers({
            "200": _json({"type": "object", "required": ["openapi", "info", "paths"]}, "The OpenAPI document"),
        })}},
        "/databases": {"get": {
            "summary": "The published databases",
            "responses": _answers({"200": _json({"type": "object", "required": ["databases"],
                                                 "additionalProperties": False,
                                                 "properties": {"databases": {"type": "array",
                                                                              "items": _ref("Database")}}},
                                                "The databases")}),
        }},
        "/databases/{db}/tables": {"get": {
            "summary": "The tables and views of a database",
            "parameters": [_DB],
            "responses": _answers({
                "200": _json({"type": "object", "required": ["database", "tables"], "additionalProperties": False,
                              "properties": {"database": {"type": "string"},
                                             "tables": {"type": "array", "items": _ref("Table")}}},
                             "Tables and views"),
                "404": _error("Unknown database"),
                "503": _error(_UNAVAILABLE),
            }),
        }},
        "/databases/{db}/tables/{table}": {"get": {
            "summary": "One table or view",
            "parameters": [_DB, _TABLE],
            "responses": _answers({
                "200": _json({"type": "object", "required": ["database", "table"], "additionalProperties": False,
                              "properties": {"database": {"type": "string"}, "table": _ref("Table")}},
                             "The table"),
                "404": _error("Unknown database or table"),
                "503": _error(_UNAVAILABLE),
            }),
        }},
        "/databases/{db}/tables/{table}/rows": {
            "get": {
                "summary": "A page of rows",
                "parameters": [
                    _DB, _TABLE,
                    {"name": "limit", "in": "query", "schema": {"type": "integer", "minimum": 0, "maximum": 1000,
                                                                "default": 100}},
                    {"name": "offset", "in": "query",
                     "schema": {"type": "integer", "minimum": 0, "maximum": 2 ** 63 - 1, "default": 0},
                     "description": "Rows to skip: slower than the after/before tokens of the next and prev "
                                    "links, as the skipped rows are read (a deep page costs more); pages of a "
                                    "table without a primary key are found this way only. Not with after or "
                                    "before"},
                    {"name": "after", "in": "query", "schema": {"type": "string", "pattern": "^[A-Za-z0-9_-]+$"},
                     "description": "The token of the next link (opaque): the rows after the key of the page's "
                                    "last row, in the same order, whatever was deleted meanwhile. A token this "
                                    "server did not write for this table and order is a 400"},
                    {"name": "before", "in": "query", "schema": {"type": "string", "pattern": "^[A-Za-z0-9_-]+$"},
                     "description": "The token of the prev link (opaque): the rows before the key of the page's "
                                    "first row. Not with after"},
                    {"name": "order_by", "in": "query", "schema": {"type": "string"},
                     "description": "A column; the rows follow the primary key (or all columns) after it. "
                                    "NULLs come last in either direction"},
                    {"name": "desc", "in": "query", "schema": {"type": "string", "enum": ["", "true", "false"]},
                     "description": "Descending order of order_by"},
                    _IS_NULL,
                    _FILTERS,
                ],
                "responses": _answers({
                    "200": _json(_ref("Page"), "The rows"),
                    "400": _error("A bad parameter (a column the table does not have, a number out of its range, "
                                  "'desc' without 'order_by'), or a value the column's type cannot hold exactly"),
                    "404": _error("Unknown database or table"),
                    "409": _error(_CHANGED),
                    "503": _error(_UNAVAILABLE),
                }),
            },
            "delete": {
                "summary": "Delete the rows that match every condition",
                "parameters": [_DB, _TABLE, _CONDITIONS],
                "responses": _answers({
                    "204": {"description": "Deleted"},
                    "400": _error("No condition, or a bad one (a column the table does not have, one given twice, "
                                  "a value the column's type cannot hold exactly)"),
                    "403": _error("The database is read-only"),
                    "404": _error("Unknown database or table, or no row matches"),
                    "405": {**_error("A view: rows are deleted from tables only"),
                            "headers": {"Allow": {"schema": {"const": "GET"}}}},
                    "409": _error("A constraint refuses the delete (a foreign key still refers to a row), another "
                                  "request is changing the same rows, or " + _CHANGED[0].lower() + _CHANGED[1:]),
                    "503": _error(_UNAVAILABLE),
                    "507": _error("No space is left on the device that holds the database (a delete whose log "
                                  "cannot be written is not made)"),
                }),
            },
        },
        "/connection-check": {"post": {
            "summary": "Test a database definition (administrator only)",
            "security": [{"admin": []}],
            "requestBody": {"required": True, "content": {"application/json": {"schema": _ref("Definition")}}},
            "responses": _answers({
                "200": _json({"type": "object", "required": ["ok"], "additionalProperties": False,
                              "properties": {"ok": {"const": True}}}, "It connects"),
                "400": _error("A body that is not such a definition, one the back end finds invalid (with "
                              "'errors'), or one that does not connect (the reason)"),
                "401": {**_error("No administrator's token: no Authorization header with a Bearer token"),
                        "headers": {"WWW-Authenticate": {"required": True, "schema": {
                            "type": "string", "pattern": "^Bearer realm=\"[^\"]*\"$"}}}},
                "403": _error("A wrong token, the check is off (the server has no admin_token), a file path "
                              "outside check_dirs or with another name, or MotherDuck while check_motherduck "
                              "is off"),
                "413": _error("The body is larger than 64 KiB (refused before it is read)"),
            }),
        }},
    },
    "components": {
        "securitySchemes": {"admin": {"type": "http", "scheme": "bearer",
                                      "description": "The admin_token of the server's INI file: without a "
                                                     "Bearer token 401 (WWW-Authenticate: Bearer), with a "
                                                     "wrong one 403"}},
        "schemas": {
            "Error": {"type": "object", "required": ["error"], "additionalProperties": False, "properties": {
                "error": {"type": "string"},
                "errors": {"type": "array", "items": {
                    "type": "object", "required": ["field", "type", "message"], "additionalProperties": False,
                    "properties": {"field": {"type": "string"}, "type": {"type": "string"},
                                   "message": {"type": "string"}}}},
            }},
            "Index": {"type": "object", "required": ["endpoints"], "properties": {
                "endpoints": _STRINGS, "openapi": {"type": "string"}, "html": {"type": "string"}}},
            "Database": {"type": "object", "required": ["id", "kind", "access_mode", "name", "desc"],
                         "additionalProperties": False, "properties": {
                "id": {"type": "string"},
                "kind": {"enum": ["file", "in-memory", "motherduck"]},
                "access_mode": {"enum": ["READ_ONLY", "READ_WRITE", "AUTOMATIC"]},
                "name": {"type": "string", "description": "A file's own name, without its directory"},
                "desc": {"type": "string"},
            }},
            "Column": {"type": "object", "additionalProperties": False,
                       "required": ["name", "type", "sqlalchemy_type", "nullable", "default", "comment"],
                       "properties": {
                "name": {"type": "string"},
                "type": {"type": "string", "description": "DuckDB's type; it decides the value's JSON form"},
                "sqlalchemy_type": _NULLABLE_STRING,
                "nullable": {"type": "boolean"},
                "default": _NULLABLE_STRING,
                "comment": _NULLABLE_STRING,
            }},
            "Key": {"type": "object", "required": ["name", "columns"], "additionalProperties": False,
                    "properties": {"name": _NULLABLE_STRING, "columns": _STRINGS}},
            "ForeignKey": {"type": "object", "additionalProperties": False,
                           "required": ["name", "columns", "referred_schema", "referred_table",
                                        "referred_columns", "referred_key"],
                           "properties": {
                "name": _NULLABLE_STRING, "columns": _STRINGS, "referred_schema": _NULLABLE_STRING,
                "referred_table": {"type": "string"}, "referred_columns": _STRINGS,
                "referred_key": {"type": "string"},
            }},
            "Table": {"type": "object", "additionalProperties": False,
                      "required": ["key", "schema", "name", "kind", "comment", "columns", "primary_key", "unique",
                                   "foreign_keys"],
                      "properties": {
                "key": {"type": "string", "description": "The name in URLs"},
                "schema": {"type": "string"},
                "name": {"type": "string"},
                "kind": {"enum": ["table", "view"]},
                "comment": _NULLABLE_STRING,
                "columns": {"type": "array", "items": _ref("Column")},
                "primary_key": {"oneOf": [_ref("Key"), {"type": "null"}]},
                "unique": {"type": "array", "items": _ref("Key")},
                "foreign_keys": {"type": "array", "items": _ref("ForeignKey")},
            }},
            "Page": {"type": "object", "additionalProperties": False,
                     "required": ["database", "table", "limit", "offset", "order_by", "desc", "filters", "total",
                                  "rows", "next", "prev"],
                     "properties": {
                "database": {"type": "string"},
                "table": {"type": "string"},
                "limit": {"type": "integer"},
                "offset": {"type": "integer", "description": "The rows before the page (by key: when its "
                                                             "link was made)"},
                "order_by": _NULLABLE_STRING,
                "desc": {"type": "boolean"},
                "filters": {"type": "object", "additionalProperties": {"type": ["string", "null"]},
                            "description": "The filters: a column's value, or null for is_null"},
                "total": {"type": "integer"},
                "rows": {"type": "array", "items": {"type": "object"}},
                "next": _NULLABLE_STRING,
                "prev": _NULLABLE_STRING,
            }},
            "Definition": {"type": "object", "required": ["db_type", "file_path"], "additionalProperties": False,
                           "properties": {
                "db_type": {"enum": ["duckdb"]},
                "file_path": {"type": "string", "pattern": "^(/|:memory:|[mM][dD]:)",
                              "description": "An absolute file path in a directory of check_dirs, "
                                             ":memory:<name> or md:<name>"},
                "db_id": _NULLABLE_STRING,
                "connection": {**_NULLABLE_STRING, "description": "A connection string naming the database "
                                                                  "of file_path"},
                "connstr_override": {"type": "boolean"},
                "credentials": {"oneOf": [{"type": "null"}, _ref("Credentials")],
                                "description": "For MotherDuck the password is the access token"},
                "user": {"oneOf": [{"type": "null"}, _ref("User")]},
            }},
            "Credentials": {"oneOf": [
                {"type": "object", "additionalProperties": False,
                 "properties": {"user": _CREDENTIAL, "password": _CREDENTIAL}},
                {"type": "array", "prefixItems": [_CREDENTIAL, _CREDENTIAL], "minItems": 2, "maxItems": 2,
                 "description": "[user, password]"},
            ]},
            "User": {"type": "object", "required": ["user_id", "db_credentials"], "additionalProperties": False,
                     "description": "A user's own credentials",
                     "properties": {"user_id": {"type": "string"},
                                    "db_credentials": {"oneOf": [{"type": "null"}, _ref("Credentials")]}}},
        },
    },
}

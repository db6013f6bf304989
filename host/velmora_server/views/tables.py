"""The reflected tables and views of a database: columns, keys, comments."""
from . import _database, _json_answer, _json_body, _relations, relation_of


def list_tables(request):
    database = _database(request)
    relations = _relations(database)  # a 503 when the schema cannot be read
    return _json_answer(database.catalog.derived("listing", lambda relations: _json_body(
        {"database": database.db_id, "tables": [relation.description for relation in relations.values()]}),
        relations))


def show_table(request):
    database = _database(request)
    relation = relation_of(database, request.matchdict["table"])
    body = relation.answer
    if body is None:
        body = relation.answer = _json_body({"database": database.db_id, "table": relation.description})
    return _json_answer(body)

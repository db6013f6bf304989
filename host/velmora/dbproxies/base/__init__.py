"""Database definitions by database type (test stand-in)."""
from velmora import recording

_DB_FIELDS = {
    "process_registry": None,
    "db_id": None,
    "desc": "",
    "autoload": False,
    "autoconnect": False,
    "db_type": None,
    "db_host": None,
    "db_port": None,
    "db_name": None,
    "db_schema": None,
    "db_encoding": "utf-8",
    "db_dialect": "",
    "db_driver": "",
    "autoload_user": None,   # {"user": .., "password": ..}, (user, password) or None
    "connection": None,      # the definition's own connection string
}


class DBConfig:
    """A database definition, built from keywords only.

    ``init_kwargs`` keeps the keywords exactly as given (in order), every
    instance is appended to ``DBConfig.instances`` while the stand-in's
    recording is on (velmora.recording), and ``validate_calls`` counts calls
    of ``validate()``.
    """

    instances = []
    default_db_type = None

    def __init__(self, **kwargs):
        unknown = [k for k in kwargs if k not in _DB_FIELDS]
        if unknown:
            raise TypeError("{}() got unexpected keyword arguments: {}".format(
                type(self).__name__, ", ".join(unknown)))
        self.init_kwargs = dict(kwargs)
        for field, default in _DB_FIELDS.items():
            setattr(self, field, kwargs.get(field, default))
        if self.db_type is None:
            self.db_type = self.default_db_type
        self.validate_calls = 0
        if recording.enabled:
            DBConfig.instances.append(self)

    def get_db_credentials(self):
        """(user, password) of the autoload user; (None, None) when there is none."""
        return credentials_pair(self.autoload_user)

    def validate(self):
        self.validate_calls += 1
        if not self.db_type:
            raise ValueError("Database type is required")
        if not self.db_name and not self.connection:
            raise ValueError("Database name is required")

    def __repr__(self):
        return "<{} {!r} {!r}>".format(type(self).__name__, self.db_id, self.db_name)


class DuckDBConfig(DBConfig):
    default_db_type = "duckdb"


class PostgreSQLConfig(DBConfig):
    default_db_type = "postgresql"


DB_CONFIGS = {
    "duckdb": DuckDBConfig,
    "postgresql": PostgreSQLConfig,
}


def credentials_pair(credentials):
    """Credentials as a (user, password) pair: from None, a dict with
    "user"/"password", or a two-item sequence."""
    if credentials is None:
        return (None, None)
    if isinstance(credentials, dict):
        return (credentials.get("user"), credentials.get("password"))
    user, password = credentials
    return (user, password)

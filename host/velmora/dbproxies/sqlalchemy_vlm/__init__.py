"""Generic SQLAlchemy data proxy of the server (test stand-in).

Engine options come from INI keys under "sqlalchemy_vlm.<db_type>.":

    sqlalchemy_vlm.<db_type>.config.<name> = value        -> engine_kwargs["connect_args"]["config"][name]
    sqlalchemy_vlm.<db_type>.connect_args.<name> = value  -> engine_kwargs["connect_args"][name]
    sqlalchemy_vlm.<db_type>.<option> = value             -> engine_kwargs[option]

Values stay the strings the INI file gives (e.g. "false"). "connect_args" and
its "config" appear only when a key asks for them.

While the stand-in's recording is on (velmora.recording), calls are
recorded on this class (``engine_kwargs_calls``,
``credentials_calls``, ``validate_credentials_calls``) whatever subclass they
are made through; an engine-options record keeps the returned dict as
"result" and a copy taken before returning it as "as_built".
``reset_calls()`` empties the lists.
"""
import copy

from velmora import recording

from velmora.dbproxies.base import credentials_pair


class TempProcessRegistry:
    """Process registry of a throw-away configuration: no worker processes."""

    def __init__(self, ini_settings):
        self.ini_settings = ini_settings
        self.proc_uids = []


class SQLAlchemyVantrel:
    db_types = ()
    sql_type_converter = None
    sql_count_templates = {}
    _db_session_classes = ()

    TempProcessRegistry = TempProcessRegistry

    engine_kwargs_calls = []
    credentials_calls = []
    validate_credentials_calls = []

    def __init__(self, db_session=None):
        self.db_session = db_session

    @classmethod
    def reset_calls(cls):
        for calls in (SQLAlchemyVantrel.engine_kwargs_calls,
                      SQLAlchemyVantrel.credentials_calls,
                      SQLAlchemyVantrel.validate_credentials_calls):
            calls.clear()

    @classmethod
    def get_engine_kwargs(cls, db_type, db_id, ini_settings, **kwargs):
        """A new dict of engine options for ``db_type`` built from the INI settings."""
        engine_kwargs = {}
        prefix = "sqlalchemy_vlm.{}.".format(db_type)
        for key, value in ini_settings.items():
            if not isinstance(key, str) or not key.startswith(prefix):
                continue
            option = key[len(prefix):]
            group, _, name = option.partition(".")
            if group == "config" and name:
                engine_kwargs.setdefault("connect_args", {}).setdefault("config", {})[name] = value
            elif group == "connect_args" and name:
                engine_kwargs.setdefault("connect_args", {})[name] = value
            else:
                engine_kwargs[option] = value
        if recording.enabled:
            SQLAlchemyVantrel.engine_kwargs_calls.append({
                "cls": cls, "db_type": db_type, "db_id": db_id,
                "ini_settings": ini_settings, "kwargs": kwargs,
                "result": engine_kwargs, "as_built": copy.deepcopy(engine_kwargs),
            })
        return engine_kwargs

    @classmethod
    def _get_credentials(cls, db_config, user_config):
        """(user, password) that the user's database mapping holds for this
        database; (None, None) when it holds nothing for it."""
        if recording.enabled:
            SQLAlchemyVantrel.credentials_calls.append((cls, db_config, user_config))
        return credentials_pair(user_config.databases.get(db_config.db_id))

    @classmethod
    def validate_credentials(cls, user, password):
        if recording.enabled:
            SQLAlchemyVantrel.validate_credentials_calls.append((cls, user, password))
        if not isinstance(user, str) or not isinstance(password, str):
            raise ValueError("Database user and password must be strings")

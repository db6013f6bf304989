"""Builders for the server objects that tests and the demo hand to the
DuckDB back end: INI settings, database definitions, connection-test input."""
from dataclasses import dataclass
from typing import Any, Optional

from velmora import recording
from velmora.configs import UserConfig
from velmora.dbproxies.base import DB_CONFIGS, DBConfig
from velmora.dbproxies.sqlalchemy_vlm import SQLAlchemyVantrel
from velmora.dbproxies.sqlalchemy_vlm import utils as sqlalchemy_utils


class ConfigStorage:
    """Configuration store: ``databases`` maps db_id to a definition."""

    def __init__(self, databases=None):
        self.databases = dict(databases or {})


class ProcessRegistry:
    """Registry of the server's worker processes."""

    def __init__(self, proc_uids=()):
        self.proc_uids = list(proc_uids)


def make_db_config(db_name, db_id="db1", db_type="duckdb", **kwargs):
    """A database definition of ``db_type``; further keywords as the definition takes them."""
    return DB_CONFIGS[db_type](db_id=db_id, db_type=db_type, db_name=db_name, **kwargs)


def make_ini_settings(databases=(), proc_uids=None, driver=None, duckdb_config=None,
                      config_storage=True, **extra):
    """INI settings as the server passes them.

    ``databases``: definitions (or a db_id -> definition dict) for the
    configuration store, left out when ``config_storage`` is false;
    ``proc_uids``: worker process ids, no process registry when None;
    ``driver``: "sqlalchemy_vlm.duckdb_driver"; ``duckdb_config``: name ->
    value, as "sqlalchemy_vlm.duckdb.config.<name>" keys; ``extra``: further
    top-level keys (use a dict unpacking for dotted names).
    """
    vlm_settings = {}
    if config_storage:
        if not isinstance(databases, dict):
            databases = {db.db_id: db for db in databases}
        vlm_settings["config_storage"] = ConfigStorage(databases)
    if proc_uids is not None:
        vlm_settings["process_registry"] = ProcessRegistry(proc_uids)
    ini_settings = {"vlm_settings": vlm_settings}
    if driver is not None:
        ini_settings["sqlalchemy_vlm.duckdb_driver"] = driver
    for name, value in (duckdb_config or {}).items():
        ini_settings["sqlalchemy_vlm.duckdb.config.{}".format(name)] = value
    ini_settings.update(extra)
    return ini_settings


@dataclass
class ServerInfo:
    """What the configuration screens send to test a connection."""
    file_path: Optional[str] = None
    db_type: str = "duckdb"
    db_id: Optional[str] = None
    connstr_override: bool = False
    db_host: Optional[str] = None
    db_port: Optional[int] = None
    db_schema: Optional[str] = None
    credentials: Any = None
    connection: Optional[str] = None


def record_host_calls(on=True):
    """Turns the stand-in's call records on (tests) or off (a server keeps none)."""
    recording.enabled = bool(on)


def reset_host_records():
    """Forget every call and instance the stand-in has recorded."""
    SQLAlchemyVantrel.reset_calls()
    sqlalchemy_utils.validate_connection_string_calls.clear()
    DBConfig.instances.clear()
    UserConfig.instances.clear()

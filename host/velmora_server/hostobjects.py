"""The host objects that the server hands to the DuckDB back end.

The back end reads its settings from one dict (``ini_settings``): the
section "vlm_settings" holds the configuration store ("config_storage",
whose ``databases`` maps a db_id to its definition) and the registry of the
server's worker processes ("process_registry", whose ``proc_uids`` lists one
id per process); the other keys are the INI file's ``sqlalchemy_vlm.*``
settings. This server runs in one process, and says so.
"""
from dataclasses import dataclass
from typing import Any, Optional

from velmora.dbproxies.base import DB_CONFIGS

# The one process this server runs in. A deployment with several worker
# processes lists each of them; DuckDB lets only one process write to a file,
# so the back end then opens every local file read-only.
SERVER_PROCESSES = ("velmora-server",)


class ConfigStorage:
    """The server's configuration store: ``databases`` maps db_id to a definition."""

    def __init__(self, databases):
        self.databases = dict(databases)


class ProcessRegistry:
    """The server's worker processes, one id each."""

    def __init__(self, proc_uids):
        self.proc_uids = list(proc_uids)


def database_definition(db_id, db_name, desc="", credentials=None, db_type="duckdb"):
    """The host's definition of a database of ``db_type``."""
    return DB_CONFIGS[db_type](db_id=db_id, db_type=db_type, db_name=db_name, desc=desc,
                               autoload_user=credentials)


def ini_settings(definitions, settings, processes=SERVER_PROCESSES):
    """The settings dict of the back end: the configuration store holding
    ``definitions`` ({db_id: definition}), the registry of the server's
    ``processes`` and the INI file's ``sqlalchemy_vlm.*`` ``settings``."""
    result = {"vlm_settings": {
        "config_storage": ConfigStorage(definitions),
        "process_registry": ProcessRegistry(processes),
    }}
    result.update(settings)
    return result


@dataclass
class CheckedServer:
    """A database definition under test, as the configuration screens send it."""
    file_path: Optional[str] = None
    db_type: str = "duckdb"
    db_id: Optional[str] = None
    connstr_override: bool = False
    db_host: Optional[str] = None
    db_port: Optional[int] = None
    db_schema: Optional[str] = None
    credentials: Any = None
    connection: Optional[str] = None

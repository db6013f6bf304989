"""User definitions (test stand-in)."""
from velmora import recording

_USER_FIELDS = {
    "process_registry": None,
    "user_id": None,
    "password": "",
    "name": "",
    "databases": None,   # db_id -> credentials: {"user": .., "password": ..} or (user, password)
    "querydef": None,
    "dbdef": None,
    "userdef": None,
    "creator": "",
    "view": None,
    "edit": None,
    "api_key": "",
}


class UserConfig:
    """A user definition, built from keywords only.

    ``init_kwargs`` keeps the keywords exactly as given (in order), and every
    instance is appended to ``UserConfig.instances`` while the stand-in's
    recording is on (velmora.recording), so tests can see what a caller
    passed.
    """

    instances = []

    def __init__(self, **kwargs):
        unknown = [k for k in kwargs if k not in _USER_FIELDS]
        if unknown:
            raise TypeError("UserConfig() got unexpected keyword arguments: {}".format(", ".join(unknown)))
        self.init_kwargs = dict(kwargs)
        for field, default in _USER_FIELDS.items():
            setattr(self, field, kwargs.get(field, default))
        if self.databases is None:
            self.databases = {}
        if recording.enabled:
            UserConfig.instances.append(self)

    def __repr__(self):
        return "<UserConfig {!r}>".format(self.user_id)

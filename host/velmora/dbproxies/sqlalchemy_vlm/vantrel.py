"""Column-type conversion of the SQLAlchemy data proxy (test stand-in)."""


class SQLTypeConverter:
    """Maps SQLAlchemy column types to the Python type used for their values."""

    db_to_python_map = {}

    def to_python(self, sqltype, default=None):
        """Python type for a column type (class or instance): the first class
        in its method resolution order that the map knows."""
        type_class = sqltype if isinstance(sqltype, type) else type(sqltype)
        for klass in type_class.__mro__:
            if klass in self.db_to_python_map:
                return self.db_to_python_map[klass]
        return default

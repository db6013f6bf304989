"""What DuckDB 1.4 can do, for SQLAlchemy's compliance suite.

Each feature was decided by running it on DuckDB 1.4; a closed one carries the
reason.  Features that the suite's defaults already decide rightly for DuckDB
are not repeated here.
"""
from sqlalchemy.testing import exclusions
from sqlalchemy.testing.requirements import SuiteRequirements

open_ = exclusions.open
closed = exclusions.closed


class Requirements(SuiteRequirements):
    # -- schema objects -----------------------------------------------------

    @property
    def table_ddl_if_exists(self):
        return open_()

    @property
    def index_ddl_if_exists(self):
        return open_()

    @property
    def views(self):
        return open_()

    @property
    def temporary_views(self):
        return open_()

    @property
    def materialized_views(self):
        # CREATE MATERIALIZED VIEW is a syntax error.
        return closed()

    @property
    def schemas(self):
        return open_()

    @property
    def schema_create_delete(self):
        return open_()

    @property
    def temporary_tables(self):
        return open_()

    @property
    def temp_table_reflection(self):
        return open_()

    @property
    def temp_table_names(self):
        return open_()

    @property
    def has_temp_table(self):
        return open_()

    @property
    def reflect_tables_no_columns(self):
        # "Table must have at least one column!"
        return closed()

    @property
    def implicit_default_schema(self):
        return open_()

    @property
    def default_schema_name_switch(self):
        return open_()

    @property
    def percent_schema_names(self):
        return open_()

    # -- comments -----------------------------------------------------------

    @property
    def comment_reflection(self):
        return open_()

    @property
    def comment_reflection_full_unicode(self):
        return open_()

    @property
    def temp_table_comment_reflection(self):
        return open_()

    @property
    def constraint_comment_reflection(self):
        # There is no COMMENT ON CONSTRAINT.
        return closed()

    # -- defaults, computed and identity columns ---------------------------

    @property
    def server_defaults(self):
        return open_()

    @property
    def expression_server_defaults(self):
        return open_()

    @property
    def identity_columns(self):
        # DuckDB has no GENERATED ... AS IDENTITY ("Constraint not
        # implemented!").  The patched dialect fills Identity() columns from a
        # sequence of their own, but it cannot refuse a value given to an
        # ALWAYS column, nor reflect a column as an identity.
        return closed()

    @property
    def identity_columns_standard(self):
        # As identity_columns.
        return closed()

    @property
    def computed_columns(self):
        # DuckDB has GENERATED ALWAYS AS (...) VIRTUAL, but the PostgreSQL DDL
        # underneath renders every computed column STORED, which DuckDB
        # refuses ("Can not create a STORED generated column!"): through this
        # dialect no table with a computed column can be created, so the
        # suite's fixtures of them could not be built.
        return closed()

    @property
    def computed_columns_virtual(self):
        return open_()

    @property
    def computed_columns_stored(self):
        # "Can not create a STORED generated column!"
        return closed()

    @property
    def computed_columns_default_persisted(self):
        # A generated column is never persisted.
        return closed()

    @property
    def computed_columns_reflect_persisted(self):
        # As computed_columns_default_persisted.
        return closed()

    # -- keys, constraints, indexes ----------------------------------------

    @property
    def on_update_cascade(self):
        # "FOREIGN KEY constraints cannot use CASCADE, SET NULL or SET DEFAULT"
        return closed()

    @property
    def recursive_fk_cascade(self):
        # No ON DELETE CASCADE at all (as on_update_cascade).
        return closed()

    @property
    def deferrable_fks(self):
        # DEFERRABLE on a foreign key: "Constraint not implemented!"
        return closed()

    @property
    def cross_schema_fk_reflection(self):
        # "Creating foreign keys across different schemas or catalogs is not supported"
        return closed()

    @property
    def foreign_key_constraint_name_reflection(self):
        # A foreign key's name is not kept: DuckDB names every one <table>_<columns>_fkey.
        return closed()

    @property
    def named_constraints(self):
        # CONSTRAINT <name> is accepted and the name dropped: DuckDB names every
        # constraint itself (<table>_<columns>_pkey, _key, _fkey, _check).
        return closed()

    @property
    def reflects_pk_names(self):
        # A primary key's name is not kept (always <table>_<columns>_pkey).
        return closed()

    @property
    def foreign_key_constraint_option_reflection_ondelete(self):
        # ON DELETE CASCADE / SET NULL / SET DEFAULT are refused.
        return closed()

    @property
    def fk_constraint_option_reflection_ondelete_restrict(self):
        # RESTRICT is accepted but not kept: the catalog has no action.
        return closed()

    @property
    def fk_constraint_option_reflection_ondelete_noaction(self):
        return open_()

    @property
    def foreign_key_constraint_option_reflection_onupdate(self):
        # As foreign_key_constraint_option_reflection_ondelete.
        return closed()

    @property
    def fk_constraint_option_reflection_onupdate_restrict(self):
        # As fk_constraint_option_reflection_ondelete_restrict.
        return closed()

    @property
    def unique_constraint_reflection(self):
        return open_()

    @property
    def index_reflection(self):
        return open_()

    @property
    def indexes_with_ascdesc(self):
        return open_()

    @property
    def reflect_indexes_with_ascdesc(self):
        # DESC is dropped from the index: duckdb_indexes() shows "ON p(id)".
        return closed()

    @property
    def indexes_with_expressions(self):
        return open_()

    @property
    def reflect_indexes_with_expressions(self):
        # duckdb_indexes() keeps each expression and the CREATE INDEX text.
        return open_()

    @property
    def indexes_check_column_order(self):
        return open_()

    @property
    def index_reflects_included_columns(self):
        # No INCLUDE columns in an index.
        return closed()

    @property
    def column_collation_reflection(self):
        # A column's COLLATE is accepted but not kept: the catalog shows no collation.
        return closed()

    @property
    def repeated_column_foreign_keys(self):
        # FOREIGN KEY (x, x): "does not have a primary key or unique constraint on the columns a,a"
        return closed()

    @property
    def check_constraint_reflection(self):
        # Every test of it finds the constraint by the name it gave, and DuckDB
        # drops that name (<table>_<column>_check).
        return closed()

    @property
    def inline_check_constraint_reflection(self):
        # As check_constraint_reflection.
        return closed()

    # -- SQL ----------------------------------------------------------------

    @property
    def ctes(self):
        return open_()

    @property
    def ctes_with_update_delete(self):
        return open_()

    @property
    def ctes_on_dml(self):
        return open_()

    @property
    def ctes_with_values(self):
        # WITH v(a, b) AS (VALUES ...) SELECT ...
        return open_()

    @property
    def intersect(self):
        return open_()

    @property
    def except_(self):
        return open_()

    @property
    def window_functions(self):
        return open_()

    @property
    def tuple_in(self):
        return open_()

    @property
    def table_value_constructor(self):
        return open_()

    @property
    def nullsordering(self):
        return open_()

    @property
    def update_from(self):
        return open_()

    @property
    def delete_from(self):
        return open_()

    @property
    def mod_operator_as_percent_sign(self):
        return open_()

    @property
    def savepoints(self):
        # SAVEPOINT is a syntax error.
        return closed()

    @property
    def two_phase_transactions(self):
        # No PREPARE TRANSACTION.
        return closed()

    @property
    def regexp_match(self):
        return open_()

    @property
    def regexp_replace(self):
        return open_()

    @property
    def fetch_first(self):
        return open_()

    @property
    def fetch_expression(self):
        # FETCH FIRST (1 + 1) ROWS ONLY
        return open_()

    @property
    def fetch_no_order_by(self):
        return open_()

    # FETCH ... WITH TIES and FETCH ... PERCENT are syntax errors: fetch_ties,
    # fetch_percent and fetch_offset_with_options stay closed as by default.

    @property
    def order_by_collation(self):
        return open_()

    def get_order_by_collation(self, config):
        return "nocase"

    @property
    def supports_distinct_on(self):
        return open_()

    @property
    def supports_bitwise_or(self):
        return open_()

    @property
    def supports_bitwise_and(self):
        return open_()

    @property
    def supports_bitwise_not(self):
        return open_()

    @property
    def supports_bitwise_shift(self):
        return open_()

    @property
    def supports_bitwise_xor(self):
        # DuckDB has xor(a, b).
        return open_()

    # -- types ----------------------------------------------------------------

    @property
    def uuid_data_type(self):
        return open_()

    @property
    def json_type(self):
        return open_()

    @property
    def array_type(self):
        return open_()

    @property
    def datetime_timezone(self):
        return open_()

    @property
    def time_timezone(self):
        return open_()

    @property
    def datetime_interval(self):
        return open_()

    @property
    def datetime_literals(self):
        return open_()

    @property
    def timestamp_microseconds(self):
        return open_()

    @property
    def datetime_historic(self):
        return open_()

    @property
    def date_historic(self):
        return open_()

    @property
    def infinity_floats(self):
        return open_()

    @property
    def precision_numerics_enotation_small(self):
        return open_()

    @property
    def precision_numerics_many_significant_digits(self):
        return open_()

    @property
    def precision_numerics_retains_significant_digits(self):
        return open_()

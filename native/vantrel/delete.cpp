// Declarative deletes with their row count.
#include "vantrel/stub.hpp"

namespace vantrel {
namespace {

const pyrt::Param params[] = {{.name = "self"}, {.name = "delete_stmt"}};

}  // namespace

const pyrt::FuncSpec execute_declarative_delete_query = {
    .name = "execute_declarative_delete_query",
    .qualname = "DuckDBVantrel.execute_declarative_delete_query",
    .doc = "Run the SQLAlchemy delete statement, deleting the selected records.",
    .params = params,
    .return_annotation = nullptr,
    .impl = not_implemented,
};

}  // namespace vantrel

// velmora.dbproxies.duckdb_vlm.patches: what importing the module does.
//
// Only `logging` is imported here.  duckdb, duckdb_engine, SQLAlchemy and
// the sibling modules are imported by each patch function when it runs, so
// the module imports cleanly where they are missing.
#include "patches/patches.hpp"

namespace patches {

using pyrt::Ref;

Ref make_closure(std::initializer_list<Ref*> values) {
    Ref closure = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    if (!closure) return {};
    Py_ssize_t i = 0;
    for (Ref* v : values) {
        PyObject* cell = PyCell_New(v->get());
        if (!cell) return {};
        PyTuple_SET_ITEM(closure.get(), i++, cell);
    }
    return closure;
}

bool install(pyrt::Function* self, PyObject* cls, const char* name, const pyrt::FuncSpec& spec,
             PyObject* closure) {
    Ref f = pyrt::make_function(Py_TYPE(reinterpret_cast<PyObject*>(self)), spec, self->globals, closure);
    return f && PyObject_SetAttrString(cls, name, f.get()) == 0;
}

namespace {

const pyrt::Name n_getLogger{"getLogger"};
const pyrt::Name n_velmora{"velmora"};

int exec_module(PyObject* module) {
    if (pyrt::init_module(module) < 0) return -1;
    PyObject* dict = PyModule_GetDict(module);

    Ref logging = pyrt::import_module(dict, "logging");
    if (!logging || PyDict_SetItemString(dict, "logging", logging.get()) < 0) return -1;
    Ref getlogger = pyrt::getattr(logging.get(), n_getLogger);
    if (!getlogger) return -1;
    Ref log = pyrt::call(getlogger.get(), {n_velmora});
    if (!log || PyDict_SetItemString(dict, "log", log.get()) < 0) return -1;

    PyTypeObject* ftype = pyrt::module_state(module)->function_type;
    for (const pyrt::FuncSpec* spec : {&patch_duckdb, &patch_duckdb_engine_connect_motherduck__saas_mode,
                                       &patch_get_multi_foreign_keys, &patch_columns_query}) {
        Ref f = pyrt::make_function(ftype, *spec, dict);
        if (!f || PyDict_SetItemString(dict, spec->name, f.get()) < 0) return -1;
    }
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "patches",
    "Patches of the duckdb_engine dialect: MotherDuck connections with their token and\n"
    "SaaS mode in the database string, and column and foreign-key reflection that\n"
    "works against DuckDB's PostgreSQL-style catalog.",
    sizeof(pyrt::ModuleState),
    nullptr,
    slots,
    pyrt::module_traverse,
    pyrt::module_clear,
    pyrt::module_free,
};

}  // namespace
}  // namespace patches

PyMODINIT_FUNC PyInit_patches() { return PyModuleDef_Init(&patches::module_def); }

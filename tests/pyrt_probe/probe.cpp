// A small extension module, built by tests/test_pyrt.py, that runs the
// shared layer's helpers on objects a test hands it: what no module of the
// package reaches from Python (a method call with many arguments) and the
// statements the next bodies will be written with (try/except, with).
#include "pyrt/runtime.hpp"

namespace probe {
namespace {

using pyrt::Function;
using pyrt::Ref;
namespace py = pyrt::py;

// obj.<name>(*args) for exactly ten arguments, through pyrt::call_method
// and py::call_method, and obj.<name> called with them through py::call.
PyObject* call_method_ten_impl(Function*, PyObject* const* args) {
    PyObject *obj = args[0], *name = args[1], *a = args[2];
    if (PyTuple_GET_SIZE(a) != 10) {
        PyErr_SetString(PyExc_ValueError, "ten arguments");
        return nullptr;
    }
    PyObject* const* v = &PyTuple_GET_ITEM(a, 0);
    Ref old_style = py::check(pyrt::call_method(obj, name, {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]}));
    Ref method = py::call_method(obj, name, {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]});
    Ref plain = py::call(py::getattr(obj, name), {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]});
    return py::tuple({old_style, method, plain}).release();
}

// try: return body() except classes() as e: return handler(e)
PyObject* try_except_impl(Function*, PyObject* const* args) {
    PyObject *body = args[0], *classes = args[1], *handler = args[2];
    return pyrt::try_except([&] { return py::call(body); }, [&] { return py::call(classes); },
                            [&](PyObject* exc) { return py::call(handler, {exc}); })
        .release();
}

// with manager as value: return body(value); after a suppressed exception: return suppressed()
PyObject* with_impl(Function*, PyObject* const* args) {
    PyObject *manager = args[0], *body = args[1], *suppressed = args[2];
    return pyrt::with(manager, [&](PyObject* value) { return py::call(body, {value}); },
                      [&] { return py::call(suppressed); })
        .release();
}

// The same with a block that gives nothing: with manager as value: body(value)
PyObject* with_void_impl(Function*, PyObject* const* args) {
    PyObject *manager = args[0], *body = args[1];
    pyrt::with(manager, [&](PyObject* value) { py::call(body, {value}); }, [] {});
    Py_RETURN_NONE;
}

// An Error thrown with no exception set must still come out as an exception.
PyObject* bare_error_impl(Function*, PyObject* const*) { pyrt::throw_error(); }

// [item for item in obj], then the two halves of a pair swapped.
PyObject* iterate_impl(Function*, PyObject* const* args) {
    Ref items = py::list();
    for (Ref item : py::iterate(args[0])) py::append(items, item);
    return items.release();
}

PyObject* swap_pair_impl(Function*, PyObject* const* args) {
    auto [first, second] = py::unpack<2>(args[0]);
    return py::tuple({second, first}).release();
}

// def closure_of(a, b): def inner(): return alpha, beta  -- with cells given
// by name, in another order than co_freevars.
constexpr const char* inner_freevars[] = {"alpha", "beta"};
PyObject* inner_impl(Function* self, PyObject* const*) {
    return py::tuple({py::cell(self, {inner_freevars, "alpha"}), py::cell(self, {inner_freevars, "beta"})})
        .release();
}
const pyrt::FuncSpec inner = {.name = "inner", .qualname = "closure_of.<locals>.inner", .doc = nullptr,
                              .params = {}, .return_annotation = nullptr, .impl = inner_impl,
                              .freevars = inner_freevars};
PyObject* closure_of_impl(Function* self, PyObject* const* args) {
    Ref cells = py::closure(inner_freevars, {{"beta", args[1]}, {"alpha", args[0]}});
    return py::make_function(self, inner, cells.get()).release();
}
// A closure given a name it does not have, or missing one.
PyObject* bad_closure_impl(Function*, PyObject* const* args) {
    if (py::truthy(args[0])) return py::closure(inner_freevars, {{"alpha", Py_None}, {"gamma", Py_None}}).release();
    return py::closure(inner_freevars, {{"alpha", Py_None}}).release();
}

// try: return body() except c1() as e: return h1(e) except c2() as e: return h2(e)
PyObject* try_except2_impl(Function*, PyObject* const* args) {
    PyObject *body = args[0], *c1 = args[1], *h1 = args[2], *c2 = args[3], *h2 = args[4];
    return pyrt::try_except([&] { return py::call(body); }, [&] { return py::call(c1); },
                            [&](PyObject* exc) { return py::call(h1, {exc}); }, [&] { return py::call(c2); },
                            [&](PyObject* exc) { return py::call(h2, {exc}); })
        .release();
}

// try: body() finally: cleanup()
PyObject* try_finally_impl(Function*, PyObject* const* args) {
    PyObject *body = args[0], *cleanup = args[1];
    pyrt::try_finally([&] { py::call(body); }, [&] { py::call(cleanup); });
    Py_RETURN_NONE;
}

// try: return body() except classes() as e: handler(e); raise
PyObject* reraise_impl(Function*, PyObject* const* args) {
    PyObject *body = args[0], *classes = args[1], *handler = args[2];
    return pyrt::try_except([&] { return py::call(body); }, [&] { return py::call(classes); },
                            [&](PyObject* exc) -> Ref {
                                py::call(handler, {exc});
                                py::reraise(exc);
                            })
        .release();
}

const pyrt::Param call_params[] = {{.name = "obj"}, {.name = "name", .check = pyrt::Check::Str},
                                   {.name = "args", .kind = pyrt::Kind::VarPositional}};
const pyrt::Param three[] = {{.name = "a"}, {.name = "b"}, {.name = "c"}};
const pyrt::Param two[] = {{.name = "a"}, {.name = "b"}};

const pyrt::FuncSpec call_method_ten = {
    .name = "call_method_ten", .qualname = "call_method_ten", .doc = nullptr,
    .params = call_params, .return_annotation = nullptr, .impl = call_method_ten_impl};
const pyrt::FuncSpec try_except = {
    .name = "try_except", .qualname = "try_except", .doc = nullptr,
    .params = three, .return_annotation = nullptr, .impl = try_except_impl};
const pyrt::FuncSpec with = {
    .name = "with_", .qualname = "with_", .doc = nullptr,
    .params = three, .return_annotation = nullptr, .impl = with_impl};
const pyrt::FuncSpec with_void = {
    .name = "with_void", .qualname = "with_void", .doc = nullptr,
    .params = two, .return_annotation = nullptr, .impl = with_void_impl};
const pyrt::FuncSpec bare_error = {
    .name = "bare_error", .qualname = "bare_error", .doc = nullptr,
    .params = {}, .return_annotation = nullptr, .impl = bare_error_impl};

const pyrt::Param one[] = {{.name = "a"}};
const pyrt::FuncSpec iterate = {
    .name = "iterate", .qualname = "iterate", .doc = nullptr,
    .params = one, .return_annotation = nullptr, .impl = iterate_impl};
const pyrt::FuncSpec swap_pair = {
    .name = "swap_pair", .qualname = "swap_pair", .doc = nullptr,
    .params = one, .return_annotation = nullptr, .impl = swap_pair_impl};
const pyrt::FuncSpec closure_of = {
    .name = "closure_of", .qualname = "closure_of", .doc = nullptr,
    .params = two, .return_annotation = nullptr, .impl = closure_of_impl};
const pyrt::FuncSpec bad_closure = {
    .name = "bad_closure", .qualname = "bad_closure", .doc = nullptr,
    .params = one, .return_annotation = nullptr, .impl = bad_closure_impl};

const pyrt::Param five[] = {{.name = "a"}, {.name = "b"}, {.name = "c"}, {.name = "d"}, {.name = "e"}};
const pyrt::FuncSpec try_except2 = {
    .name = "try_except2", .qualname = "try_except2", .doc = nullptr,
    .params = five, .return_annotation = nullptr, .impl = try_except2_impl};
const pyrt::FuncSpec try_finally = {
    .name = "try_finally", .qualname = "try_finally", .doc = nullptr,
    .params = two, .return_annotation = nullptr, .impl = try_finally_impl};
const pyrt::FuncSpec reraise = {
    .name = "reraise", .qualname = "reraise", .doc = nullptr,
    .params = three, .return_annotation = nullptr, .impl = reraise_impl};

int exec_module(PyObject* module) {
    if (pyrt::init_module(module) < 0) return -1;
    return pyrt::bind_functions(module, {&call_method_ten, &try_except, &with, &with_void, &bare_error, &iterate,
                                        &swap_pair, &closure_of, &bad_closure, &try_except2, &try_finally,
                                        &reraise})
               ? 0
               : -1;
}

}  // namespace
}  // namespace probe

PYRT_MODULE(pyrt_probe, "Test probe of the shared layer.", probe::exec_module)

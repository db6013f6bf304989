// The error model of the function bodies.
//
// A call that fails leaves its Python exception set, as the C API does, and
// throws pyrt::Error, which carries nothing: the exception stays where the
// interpreter keeps it until the function boundary (run_body in function.cpp)
// turns the unwinding into a NULL return.  A body is then the straight line
// of the Python it stands for:
//
//     Ref session = py::getattr(self, id::db_session);
//     Ref row = py::call_method(py::call_method(session, id::execute, {stmt}), id::fetchone);
//
// `try`/`except` and `with` are pyrt::try_except and pyrt::with below.  The
// throwing operations live in namespace pyrt::py; the older helpers of
// runtime.hpp (empty Ref / false / -1 on error) keep working beside them, and
// py::check turns their result into the new model.  See README.md for why
// the exception carries nothing and what it costs.
#pragma once

#include "pyrt/ref.hpp"

#include <type_traits>
#include <utility>

namespace pyrt {

// "The Python exception is set; unwind to the boundary."  Throw it only
// with an exception set; catch it only to handle that exception.
struct Error {};

[[noreturn]] void throw_error();

namespace py {

// nanobind's raise_if_null: a C API result or an older helper's result
// turned into the new model.
inline Ref check(Ref r) {
    if (!r) throw_error();
    return r;
}
// A C API status: -1 (or any negative) means the exception is set.
inline int check(int status) {
    if (status < 0) throw_error();
    return status;
}
// An older helper's success flag.
inline void check(bool ok) {
    if (!ok) throw_error();
}
// A new reference from the C API.
inline Ref steal(PyObject* p) { return check(Ref::steal(p)); }

}  // namespace py

// ---------------------------------------------------------- try/except --
// `try: body() except <classes()> as exc: handler(exc)`.
//
// `classes` is called only when the body raised, as an except clause's
// expression is evaluated only then; it returns the class or tuple of classes
// (a module global looked up at that moment, typically).  The match is
// PyErr_GivenExceptionMatches on the raised exception, so subclasses match
// and a BaseException such as KeyboardInterrupt passes an `except Exception`.
// From the match test to the end of the handler the caught exception is the
// one being handled: sys.exc_info() shows it, and an exception raised there
// (by the handler or by the test itself) gets it as __context__ from CPython.
// An unmatched exception is raised again unchanged.  The handler receives a
// borrowed reference and returns what the whole statement gives.
template <class Body, class Classes, class Handler>
auto try_except(Body&& body, Classes&& classes, Handler&& handler) -> decltype(body());

// While alive, `exc` is the exception being handled (as in an except block).
class Handling {
public:
    explicit Handling(PyObject* exc) : prev_(Ref::steal(PyErr_GetHandledException())) {
        PyErr_SetHandledException(exc);
    }
    ~Handling() { PyErr_SetHandledException(prev_.get()); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    Ref prev_;
};

// The interpreter's test of an except clause's value: TypeError unless a
// class (or tuple of classes) derived from BaseException.
void check_except_classes(PyObject* classes);

template <class Body, class Classes, class Handler>
auto try_except(Body&& body, Classes&& classes, Handler&& handler) -> decltype(body()) {
    try {
        return body();
    } catch (const Error&) {
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Handling handling(exc.get());
        Ref cls = classes();
        check_except_classes(cls.get());
        if (!PyErr_GivenExceptionMatches(exc.get(), cls.get())) {
            PyErr_SetRaisedException(exc.release());
            throw;
        }
        return handler(exc.get());
    }
}

// ---------------------------------------------------------------- with --
// `with manager as value: body(value)`, as the interpreter runs it:
// __enter__ and __exit__ are looked up on the type (TypeError when either is
// missing, with the interpreter's texts), __exit__(None, None, None) after a
// normal end, __exit__(type, exc, traceback) with the exception being
// handled after a failing one, which it suppresses by returning a true value.
// A suppressed exception makes the statement give `suppressed()`: what the
// Python after the block sees then (often an UnboundLocalError of a name the
// block did not get to bind, raised through py::raise...).  A `return` inside
// the block is the body's return value; __exit__ runs before it is handed on.
template <class Body, class Suppressed>
auto with(PyObject* manager, Body&& body, Suppressed&& suppressed) -> decltype(body(manager));

struct ContextExit {
    Ref manager, exit;
    void normal();                  // __exit__(None, None, None)
    bool exceptional(PyObject* exc);  // __exit__(type, exc, tb): true = suppress
};
// Looks __enter__ and __exit__ up on the type and calls __enter__.
ContextExit enter_context(PyObject* manager, Ref* value);

template <class Body, class Suppressed>
auto with(PyObject* manager, Body&& body, Suppressed&& suppressed) -> decltype(body(manager)) {
    using Result = decltype(body(manager));
    if constexpr (std::is_void_v<Result>) {
        // A block that gives nothing: the same statement with a placeholder value.
        with(
            manager, [&](PyObject* v) { return (body(v), true); }, [&] { return (suppressed(), true); });
    } else {
        Ref value;
        ContextExit ctx = enter_context(manager, &value);
        Result result;
        try {
            result = body(value.get());
        } catch (const Error&) {
            Ref exc = Ref::steal(PyErr_GetRaisedException());
            if (!ctx.exceptional(exc.get())) {
                PyErr_SetRaisedException(exc.release());
                throw;
            }
            return suppressed();
        }
        ctx.normal();
        return result;
    }
}

// ------------------------------------------- two except clauses, finally --
// `try: body() except <classes1()>: handler1(exc) except <classes2()>:
// handler2(exc)`: the clauses are tested in order, each clause's classes
// looked up only when the test reaches it, and only one handler runs (an
// exception the first raises is not offered to the second).  The rest is as
// for the one-clause try_except above.
inline bool except_clause_matches(PyObject* exc, const Ref& classes) {
    check_except_classes(classes.get());
    return PyErr_GivenExceptionMatches(exc, classes.get());
}

template <class Body, class Classes1, class Handler1, class Classes2, class Handler2>
auto try_except(Body&& body, Classes1&& classes1, Handler1&& handler1, Classes2&& classes2,
                Handler2&& handler2) -> decltype(body()) {
    try {
        return body();
    } catch (const Error&) {
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Handling handling(exc.get());
        if (except_clause_matches(exc.get(), classes1())) return handler1(exc.get());
        if (except_clause_matches(exc.get(), classes2())) return handler2(exc.get());
        PyErr_SetRaisedException(exc.release());
        throw;
    }
}

// `try: body() finally: cleanup()`.  After a normal end the cleanup runs as
// the code after the block would; after a failing one it runs with the
// exception being handled (an exception the cleanup raises gets it as
// __context__ and replaces it), and the exception then goes on unchanged.
template <class Body, class Cleanup>
void try_finally(Body&& body, Cleanup&& cleanup) {
    try {
        body();
    } catch (const Error&) {
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        {
            Handling handling(exc.get());
            cleanup();
        }
        PyErr_SetRaisedException(exc.release());
        throw;
    }
    cleanup();
}

}  // namespace pyrt

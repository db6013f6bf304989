// The statement watchdog: interrupts a DuckDB call of a locked-down
// connection that runs past its time limit.
//
// DuckDB has no statement timeout of its own; a connection's interrupt(),
// called from another thread, ends what it runs within milliseconds. One
// thread does that for the whole process, started by the first call it
// watches. It sleeps until the earliest deadline and takes the interpreter
// lock only when a call is due, so a call that ends in time costs its caller
// a clock read and a short, uncontended mutex: every caller holds the
// interpreter lock while it registers, so callers never contend with each
// other, only (rarely) with the watchdog's scan.
//
// Lock order: the interpreter lock, then the mutex. The watchdog never waits
// for the interpreter lock while it holds the mutex.
#include "patches/patches.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>

namespace patches::watchdog {

using Clock = std::chrono::steady_clock;

struct State {
    std::mutex mutex;
    std::condition_variable wake;
    Watch head;  // sentinel of the ring of watched calls
    // When the thread wakes next (max while it waits for a first call): a
    // call due before it must wake the thread.
    Clock::time_point wake_at = Clock::time_point::max();
};

namespace {

namespace id = pyrt::id;

// A stopped call is interrupted again at this interval until it ends: an
// interrupt that comes before DuckDB has begun the statement is lost.
constexpr auto again = std::chrono::milliseconds(50);

// Made on first use, with the interpreter lock held; never freed, as the
// thread may outlive every static destructor.
State* state = nullptr;

// Interrupts the cursors (new references), with the interpreter lock held.
// A connection closed in the meantime has nothing to stop.
void interrupt_all(std::vector<PyObject*>& cursors) {
    for (PyObject* cursor : cursors) {
        PyObject* result = PyObject_CallMethodNoArgs(cursor, id::interrupt);
        if (result) {
            Py_DECREF(result);
        } else {
            PyErr_Clear();
        }
        Py_DECREF(cursor);
    }
}

// Interrupts the due calls, marking those still running timed out. Called
// without the mutex; takes the interpreter lock, then the mutex, so a call
// that ended meanwhile (it unlinks itself under both) is not touched. False
// when memory ran short before every due call was taken: those left are
// still due, and are taken at the next scan.
bool interrupt_due(State& s) {
    // At exit the interpreter must not be entered: the calls die with it.
    bool finalizing = _Py_IsFinalizing();
    PyGILState_STATE gil{};
    if (!finalizing) gil = PyGILState_Ensure();
    std::vector<PyObject*> cursors;
    bool complete = true;
    {
        std::lock_guard lock(s.mutex);
        Clock::time_point now = Clock::now();
        for (Watch* w = s.head.next; w != &s.head; w = w->next) {
            if (w->state.load() == Watch::timed_out || w->deadline > now) continue;
            if (!finalizing) {
                // A call is marked only once it is sure to be interrupted: an
                // exception must not leave this thread, which holds the
                // interpreter lock.
                try {
                    cursors.push_back(w->cursor);
                } catch (const std::bad_alloc&) {
                    complete = false;
                    break;
                }
                Py_INCREF(w->cursor);
            }
            if (w->state.load() == Watch::running) {
                w->state.store(Watch::timed_out);
            } else {
                w->deadline = now + again;
            }
        }
    }
    if (finalizing) return true;
    interrupt_all(cursors);
    PyGILState_Release(gil);
    return complete;
}

void run(State* s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        bool due = false;
        for (Watch* w = s->head.next; w != &s->head; w = w->next) {
            if (w->state.load() == Watch::timed_out) continue;
            if (w->deadline <= now) {
                due = true;
            } else if (w->deadline < next) {
                next = w->deadline;
            }
        }
        if (due) {
            // A call registered meanwhile is seen by the scan that follows.
            lock.unlock();
            bool complete = interrupt_due(*s);
            lock.lock();
            // Short of memory: the rest after a pause, not in a busy loop.
            if (!complete) s->wake.wait_for(lock, again);
            continue;
        }
        s->wake_at = next;
        if (next == Clock::time_point::max()) {
            s->wake.wait(lock);
        } else {
            s->wake.wait_until(lock, next);
        }
    }
}

// A forked child has none of its parent's threads: its first watched call
// starts a watchdog of its own.
void forget_in_child() { state = nullptr; }

State& the_state() {
    if (!state) {
        static bool fork_handler = false;
        if (!fork_handler) {
            pthread_atfork(nullptr, nullptr, forget_in_child);
            fork_handler = true;
        }
        // A thread that cannot be started leaves nothing behind: the call
        // fails, and the next one tries again.
        auto s = std::make_unique<State>();
        s->head.next = s->head.prev = &s->head;
        std::thread(run, s.get()).detach();
        state = s.release();
    }
    return *state;
}

}  // namespace

Watch::Watch(PyObject* cursor_, PyObject* tag_, double seconds) : cursor(cursor_), tag(tag_) {
    owner = &the_state();
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::lock_guard lock(owner->mutex);
    next = &owner->head;
    prev = owner->head.prev;
    prev->next = this;
    owner->head.prev = this;
    if (deadline < owner->wake_at) owner->wake.notify_one();
}

Watch::~Watch() {
    if (!owner) return;  // the sentinel
    std::lock_guard lock(owner->mutex);
    prev->next = next;
    next->prev = prev;
}

void interrupt(PyObject* tag) {
    if (!state) return;
    std::lock_guard lock(state->mutex);
    Clock::time_point now = Clock::now();
    for (Watch* w = state->head.next; w != &state->head; w = w->next) {
        if (w->tag != tag || w->state.load() != Watch::running) continue;
        w->state.store(Watch::stopped);
        w->deadline = now;
    }
    state->wake.notify_one();
}

}  // namespace patches::watchdog

"""Running a call that might block for ever: the file checks must not."""

import threading

import pytest


def within(seconds, call, unblock=lambda: None):
    """call()'s outcome, run in a thread; fails (after unblocking it) instead of hanging."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            outcome["error"] = e

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(seconds)
    if worker.is_alive():
        unblock()
        worker.join(seconds)
        pytest.fail("the call blocked")
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("result")

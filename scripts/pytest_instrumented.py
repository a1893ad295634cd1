"""pytest plugin for runs under valgrind, sanitizers or a debug interpreter
(``-p pytest_instrumented`` with this directory on PYTHONPATH).

Such runs are many times slower, so Hypothesis deadlines and its too_slow health
check would fail tests that are correct. The profile is loaded once every conftest
and test module has been imported, so that it extends whatever default they set.
"""
import pytest


@pytest.hookimpl(trylast=True)
def pytest_collection_finish(session):
    try:
        from hypothesis import HealthCheck, settings
    except ImportError:
        return
    current = settings.default
    suppressed = list(current.suppress_health_check)
    if HealthCheck.too_slow not in suppressed:
        suppressed.append(HealthCheck.too_slow)
    settings.register_profile(
        "kv_iter_instrumented", settings(current, deadline=None, suppress_health_check=suppressed)
    )
    settings.load_profile("kv_iter_instrumented")

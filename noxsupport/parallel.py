"""Commands side by side, each with its own log, at most so many at a time."""
import os
import signal
import subprocess
import time


TIMED_OUT = 124  # the exit code given to a command stopped at its time limit, as timeout(1) gives


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


def side_by_side(commands, width, on_done, limit=None, **popen):
    """Runs commands, a list of (name, argv, log path, extra environment or None), at most width
    at a time in the list's order, each in a process group of its own with its output in its log;
    calls on_done(name, exit code, seconds, names still running) as each ends.  One still running
    after limit seconds is stopped, group and all, and ends with TIMED_OUT; so is whatever is
    still running when this is left by an exception (an interrupt)."""
    pending, running = list(commands), {}
    env = popen.pop("env", None) or os.environ
    try:
        while pending or running:
            while pending and len(running) < max(1, width):
                name, argv, log_path, extra = pending.pop(0)
                with open(log_path, "wb") as log:  # the child keeps its own descriptor
                    proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                            env=dict(env, **(extra or {})), start_new_session=True, **popen)
                running[name] = (proc, time.time())
            time.sleep(0.2)
            for name, (proc, began) in list(running.items()):
                late = limit is not None and proc.poll() is None and time.time() - began > limit
                if late:
                    stop(proc)
                    proc.wait()
                if proc.poll() is not None:
                    del running[name]
                    on_done(name, TIMED_OUT if late else proc.returncode, time.time() - began, list(running))
    finally:
        for proc, _ in running.values():
            stop(proc)
        for proc, _ in running.values():
            proc.wait()

"""Shared fixtures: fresh interpreters for process-level facts, hand-started Dask processes and
marked children, and the test-only spline probe."""

import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import pytest

# A sanitizer run points these at its own build tree instead of the installed module.
for _var in ("NIG_MODULE_DIR", "NIG_PROBE_DIR"):
    if os.environ.get(_var):
        sys.path.insert(0, os.environ[_var])

ROOT = Path(__file__).resolve().parent.parent

# What a run makes (pytest's tmp_path, Dask's scratch space, the files of the interpreters it
# starts) stays in the tree's build/: the suite leaves nothing in the system's temporary folder.
TEMPORARY = ROOT / "build" / "tmp"
TEMPORARY.mkdir(parents=True, exist_ok=True)
os.environ["TMPDIR"] = str(TEMPORARY)
tempfile.tempdir = None


def child_environment(threads=None, env=None):
    """This environment for a fresh interpreter: the module under test, `threads` OpenMP threads."""
    environment = dict(os.environ)
    path = [p for p in (os.environ.get("NIG_MODULE_DIR"), os.environ.get("NIG_PROBE_DIR")) if p]
    if path:
        environment["PYTHONPATH"] = os.pathsep.join([*path, environment.get("PYTHONPATH", "")])
    if threads is not None:
        environment["OMP_NUM_THREADS"] = str(threads)
    environment.update(env or {})
    return environment


@pytest.fixture
def run_python():
    """Run a snippet (or a script file) in a fresh interpreter; return the CompletedProcess."""

    def run(
        code=None,
        *,
        script=None,
        args=(),
        cwd=None,
        threads=None,
        env=None,
        timeout=300,
        check=True,
        python=sys.executable,
    ):
        environment = child_environment(threads, env)
        result = subprocess.run(
            [python, str(script), *args] if script else [python, "-c", textwrap.dedent(code)],
            cwd=cwd,
            capture_output=True,
            text=True,
            env=environment,
            timeout=timeout,
            check=False,
        )
        if check and result.returncode != 0:
            raise AssertionError(
                f"snippet failed with {result.returncode}\n"
                f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}"
            )
        return result

    return run


class MarkedChild:
    """A snippet running in a fresh interpreter that marks its progress with lines starting
    with "@" on stdout, read as they arrive, each with the time it arrived."""

    def __init__(self, code, threads, stderr):
        self.process = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(code)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE if stderr else None,
            text=True,
            env=child_environment(threads),
        )
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        # None at the end.
        for line in self.process.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))
        self.lines.put((time.monotonic(), None))

    def next_marker(self, timeout):
        """(arrival time, line) of the next marker within `timeout` seconds, or of the end
        (None); other lines (the construction lines) are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            arrived, line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            if line is None or line.startswith("@"):
                return arrived, line

    def interrupt(self, delay, timeout):
        """Ctrl-C `delay` seconds from now: the next marker's line and its time from the signal."""
        time.sleep(delay)
        sent = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        arrived, line = self.next_marker(timeout)
        return line, arrived - sent

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.reader.join()
        self.process.stdout.close()
        if self.process.stderr:
            self.process.stderr.close()


@pytest.fixture
def marked_child():
    """Start a MarkedChild (snippet, threads=..., stderr=True to pipe its stderr too); each is
    killed, if still running, when the test ends."""
    children = []

    def start(code, *, threads=None, stderr=False):
        children.append(MarkedChild(code, threads, stderr))
        return children[-1]

    yield start
    for child in children:
        child.close()


@pytest.fixture(scope="session")
def spline_probe():
    """The test-only extension exposing CubicSpline and norm_cdf (built by ./dev test)."""
    if not os.environ.get("NIG_PROBE_DIR"):
        pytest.skip("needs the test-only _spline_probe, built from source by ./dev test")
    import _spline_probe

    return _spline_probe


def _scheduler_written(path):
    try:
        return "address" in json.loads(path.read_text())
    except (OSError, ValueError):
        return False


@pytest.fixture
def dask_by_hand():
    """Start a Dask scheduler and two one-thread workers as a user would by hand on other
    machines, here on 127.0.0.1, in `directory`; return the scheduler's address and the
    processes. They are stopped when the test ends."""
    from distributed import Client

    wait_s = 120
    started = []

    def start(directory, env=None):
        dask = Path(sys.executable).with_name("dask")
        address_file = directory / "scheduler.json"
        loopback = "--host 127.0.0.1 --no-dashboard --dashboard-address 127.0.0.1:0".split()
        workers = ["--nworkers", "2", "--nthreads", "1", "--local-directory", directory]
        for command in [["scheduler", "--port", "0"], ["worker", *workers]]:
            started.append(
                subprocess.Popen(
                    [dask, *command, *loopback, "--scheduler-file", address_file],
                    env=env,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                    cwd=directory,
                )
            )
            deadline = time.monotonic() + wait_s
            while not _scheduler_written(address_file):
                assert time.monotonic() < deadline, "the scheduler did not start"
                time.sleep(0.1)
        with Client(scheduler_file=str(address_file), timeout=wait_s) as client:
            client.wait_for_workers(2, timeout=wait_s)
            return client.scheduler.address, list(started)

    yield start
    for process in reversed(started):
        process.terminate()
        try:
            process.wait(timeout=wait_s)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=wait_s)


@pytest.fixture(scope="module")
def figures(request):
    """Figures a module's tests measure, shown in the terminal summary after the run."""
    lines = []
    yield lines

    class Summary:
        @staticmethod
        def pytest_terminal_summary(terminalreporter):
            for line in lines:
                terminalreporter.write_line(line)

    request.config.pluginmanager.register(Summary(), f"nig-figures-{request.module.__name__}")

"""A job's processes: whatever it starts ends with it, and a job forked from the pool sees
what a job in a fresh interpreter sees (or the pool says why it spawns instead)."""

import json
import os
import re
import signal
import time

import pytest
from support import alive, mervo, run_code, start_mervo, started, value, wait_for

# Every run here goes through both isolation levels.
pytestmark = pytest.mark.usefixtures("isolation")

DAEMON = """
    import os, signal, sys, time
    from mervo import asset, partitions

    if "amid SIGTERMs" in os.environ["END"] and sys.argv[0].endswith("pool.py"):
        # In the pool: once its requests end, a SIGTERM comes before each call it makes,
        # as when the command's death brings the end of its pipe and its parent-death signal.
        read, requests = os.read, int(sys.argv[1])

        def storm(frame, event, arg):
            if event == "c_call":
                os.kill(os.getpid(), signal.SIGTERM)

        def read_then_storm(fd, size):
            data = read(fd, size)
            if fd == requests and not data:
                sys.setprofile(storm)
            return data

        os.read = read_then_storm

    # the grandchild: says it runs (in the job's log, then in a file), then goes on printing
    TICKS = '''if True:
        import os, sys, time
        print("tick", flush=True)
        with open(sys.argv[1] + ".part", "w") as f:
            f.write(str(os.getpid()))
        os.replace(sys.argv[1] + ".part", sys.argv[1])
        while True:
            print("tick", flush=True)
            time.sleep(0.02)
    '''

    def running(pid):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False

    def wait_for(*paths):
        for _ in range(3000):
            if all(os.path.exists(p) for p in paths):
                return
            time.sleep(0.01)

    # "daemon" starts one and ends as END says, once "quick" has ended; "watcher" tells
    # whether the daemon still runs once the daemon's job has ended.
    @asset(partitions={"role": partitions(["quick", "daemon", "watcher"])})
    def spawner(role):
        path, end, job = os.environ["DAEMON_PID"], os.environ["END"], os.environ["OUT"] + "/daemon.spawner/"
        if role == "quick":
            return 0
        if role == "watcher":
            for _ in range(3000):
                if os.path.lexists(job + "daemon/current") or os.path.lexists(job + "daemon/failed"):
                    break
                time.sleep(0.01)
            return "running" if running(int(open(path).read())) else "ended"
        if os.fork() == 0:  # the classic daemon: a new session, and a grandchild
            os.setsid()
            if os.fork() == 0:
                os.setsid()  # and out of that group too: only its being ours can find it
                environ = {} if "cleared" in end else os.environ
                os.execve(sys.executable, [sys.executable, "-c", TICKS, path], environ)
            os._exit(0)
        wait_for(path, job + "quick/value.json")
        if not running(int(open(path).read())):
            raise RuntimeError("another job's end ended this job's daemon")
        if end == "os._exit":
            os._exit(0)
        if end == "stopped" or end.startswith("command killed"):
            time.sleep(60)
        return 1
"""


ENDS = ["returns", "returns, its environment cleared", "os._exit", "stopped", "command killed",
        "command killed amid SIGTERMs"]


@pytest.mark.parametrize("end", ENDS)
def test_a_daemonised_grandchild_ends_with_its_job(user_modules, tmp_path, isolation, end):
    if end.startswith("command killed") and isolation == "spawn":
        pytest.skip("a spawned worker ends at once when the command is killed, and leaves its descendants")
    user_modules.write("daemon", DAEMON)
    pid_file, out = tmp_path / "daemon.pid", user_modules.root / "out"
    args = ("run", "daemon", "--out", str(out), "--jobs", "3")
    env = {"DAEMON_PID": str(pid_file), "END": end, "OUT": str(out)}
    proc = born = None
    try:
        if end == "stopped" or end.startswith("command killed"):
            proc = start_mervo(user_modules.root, *args, env=env)
            wait_for(pid_file.exists, proc=proc)
            born = started(int(pid_file.read_text()))
            proc.send_signal(signal.SIGTERM if end == "stopped" else signal.SIGKILL)
            proc.communicate(timeout=60)
            assert proc.returncode == (143 if end == "stopped" else -signal.SIGKILL)
            # killed, the command leaves it to the pool, which ends its jobs and all below them
            wait_for(lambda: not alive(int(pid_file.read_text()), born), timeout=30)
        else:
            result = mervo(user_modules.root, *args, env=env, script=True)
            assert result.returncode == (1 if end == "os._exit" else 0), result.stdout
            assert value(out, "daemon.spawner", "watcher") == "ended"
        assert not alive(int(pid_file.read_text()), born)
        (log,) = (out / "daemon.spawner" / "daemon" / "attempts").glob("*/log.txt")
        size = log.stat().st_size
        time.sleep(0.2)  # ten ticks of a daemon still running
        assert "tick" in log.read_text() and log.stat().st_size == size
    finally:
        if proc is not None and proc.poll() is None:
            proc.terminate()  # the command stops its jobs and whatever they started
            proc.communicate(timeout=60)
        if pid_file.exists() and alive(int(pid_file.read_text()), born):  # never another's process
            os.kill(int(pid_file.read_text()), signal.SIGKILL)


# The project's import starts a process of its own, out of the command's group, then blocks.
IMPORT_STARTS = """
    import os, subprocess, sys, time
    from mervo import asset

    started = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"], start_new_session=True)
    with open(os.environ["STARTED_PID"] + ".part", "w") as f:
        f.write(str(started.pid))
    os.replace(os.environ["STARTED_PID"] + ".part", os.environ["STARTED_PID"])
    if os.environ["BLOCK"]:
        time.sleep(60)

    @asset()
    def one():
        return 1
"""


@pytest.mark.parametrize("command, end", [("run", "killed"), ("run", "stopped"), ("list", "killed"),
                                          ("list", "stopped"), ("list", "returns")])
def test_what_the_project_starts_as_it_is_imported_ends_with_the_command(user_modules, tmp_path, command, end):
    user_modules.write("starts", IMPORT_STARTS)
    pid_file = tmp_path / "started.pid"
    env = {"STARTED_PID": str(pid_file), "BLOCK": "" if end == "returns" else "1"}
    args = (command, "starts", *(("--out", user_modules.root / "out") if command == "run" else ()))
    proc = born = None
    try:
        if end == "returns":
            assert mervo(user_modules.root, *args, env=env, script=True).returncode == 0
            born = started(int(pid_file.read_text()))
            assert not alive(int(pid_file.read_text()), born)  # ended before the command returned
        else:
            proc = start_mervo(user_modules.root, *args, env=env, script=True)
            wait_for(pid_file.exists, proc=proc)
            born = started(int(pid_file.read_text()))
            proc.send_signal(signal.SIGKILL if end == "killed" else signal.SIGTERM)
            proc.communicate(timeout=60)
            # (stopped before it has set its handlers, the command dies of the signal itself)
            assert proc.returncode in ((-signal.SIGKILL,) if end == "killed" else (143, -signal.SIGTERM))
            wait_for(lambda: not alive(int(pid_file.read_text()), born), timeout=30)
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.communicate()
        if pid_file.exists() and alive(int(pid_file.read_text()), born):
            os.kill(int(pid_file.read_text()), signal.SIGKILL)


# What a job sees: set up at import, then `seen` returns what each of four jobs saw.
SEEN = """
    import atexit, os, random, threading, time
    from mervo import asset, partitions
    {setup}

    @asset(partitions={{"n": partitions([1, 2, 3, 4])}})
    def seen(n):
        return {seen}
"""

DRAWS = "[random.random(), RNG.random(), float(numpy.random.random()), float(G.random())]"
EXIT_DUTIES = """\
KEPT = []

def duties(n):
    atexit.register(lambda: open(f"atexit-{n}", "w").write("ran"))
    KEPT.append(open(f"kept-{n}", "w"))
    KEPT[-1].write("flushed")
    threading.Thread(target=lambda: (time.sleep(0.1), open(f"thread-{n}", "w").write("joined"))).start()
    return n
"""

TEMPORARY = """\
import shutil, tempfile
FOLDER, OWN = tempfile.TemporaryDirectory(), []
SHARED = [FOLDER.name, tempfile.mkdtemp()]
atexit.register(shutil.rmtree, SHARED[1])

def folders():
    OWN.append(tempfile.TemporaryDirectory())
    return [all(map(os.path.isdir, SHARED)), OWN[-1].name]
"""

FRESH = {
    "working folder": ("os.chdir('data')", "os.getcwd()"),
    "generators nobody seeded": ("import numpy\nRNG = random.Random()\nG = numpy.random.default_rng()", DRAWS),
    "generators seeded at import": (
        "import numpy\nrandom.seed(42)\nRNG = random.Random(7)\nnumpy.random.seed(42)\nG = numpy.random.default_rng(7)",
        DRAWS,
    ),
    "exit duties": (EXIT_DUTIES, "duties(n)"),
    "a file opened for reading": ("SOURCE = open('input.txt')", "SOURCE.read()"),
    "temporary folders": (TEMPORARY, "folders()"),
}


@pytest.mark.parametrize("case", list(FRESH))
def test_a_job_sees_what_a_fresh_interpreter_gives(user_modules, case):
    if "generators" in case:
        pytest.importorskip("numpy")
    setup, seen = FRESH[case]
    root, out = user_modules.root, user_modules.root / "out"
    (root / "data").mkdir()
    (root / "input.txt").write_text("every job reads it all\n")
    user_modules.write("fresh", SEEN.format(setup=setup.replace("\n", "\n    "), seen=seen))
    result = mervo(root, "run", "fresh", "--out", str(out))
    assert result.returncode == 0 and result.stderr == "", result.stderr
    values = [value(out, "fresh.seen", n) for n in "1234"]
    if case == "working folder":
        assert values == [str(root / "data")] * 4
    elif case == "generators nobody seeded":
        assert all(len({draws[i] for draws in values}) == 4 for i in range(4)), values
    elif case == "generators seeded at import":
        fresh = run_code(f"import json, random\n{setup}\nprint(json.dumps({DRAWS}))", cwd=root)
        assert values == [json.loads(fresh.stdout)] * 4, fresh.stderr
    elif case == "temporary folders":  # the one made at import stays, each job's goes with it
        assert [shared for shared, _ in values] == [True] * 4 and not any(os.path.exists(own) for _, own in values)
    elif case == "a file opened for reading":
        assert values == ["every job reads it all\n"] * 4
    else:
        for name, text in (("atexit", "ran"), ("kept", "flushed"), ("thread", "joined")):
            assert [(root / f"{name}-{n}").read_text() for n in "1234"] == [text] * 4, name


# Opened at import and shared by every forked job: the pool spawns instead, and says so.
SHARED = {
    "database connection": (
        "import sqlite3\nDB = sqlite3.connect('app.db', timeout=60)\nDB.execute('create table if not exists t (n)')",
        "DB.execute('insert into t values (?)', (n,)) and DB.commit()",
        "the project opened {root}/app.db for writing while being imported",
    ),
    "file opened for writing": (
        "AUDIT = open('audit.txt', 'a')", "AUDIT.write(f'{n}\\n')",
        "the project opened {root}/audit.txt for writing while being imported",
    ),
    "pipe": ("READ, WRITE = os.pipe()", "n", "the project opened a pipe while being imported"),
    "socket": (
        "import socket\nSERVER = socket.socket()\nSERVER.bind(('127.0.0.1', 0))", "SERVER.getsockname()[0]",
        "the project opened a socket (127.0.0.1:<port>) while being imported",
    ),
}


@pytest.mark.parametrize("case", list(SHARED))
def test_what_forked_jobs_would_share_makes_the_pool_spawn(user_modules, isolation, case):
    setup, seen, reason = SHARED[case]
    root, out = user_modules.root, user_modules.root / "out"
    user_modules.write("fresh", SEEN.format(setup=setup.replace("\n", "\n    "), seen=seen))
    result = mervo(root, "run", "fresh", "--out", str(out))
    assert result.returncode == 0, result.stderr
    if isolation == "spawn":
        assert result.stderr == ""
    else:
        line = f"mervo: {reason}: each job runs in a fresh interpreter instead (--isolation spawn)\n"
        pattern = re.escape(line.format(root=root)).replace(re.escape("<port>"), r"\d+")
        assert re.fullmatch(pattern, result.stderr), result.stderr
    if case == "database connection":
        rows = run_code("import sqlite3; print(*sqlite3.connect('app.db').execute('select count(*) from t'))", cwd=root)
        assert rows.stdout == "(4,)\n", rows.stderr
    elif case == "file opened for writing":
        assert sorted((root / "audit.txt").read_text().split()) == ["1", "2", "3", "4"]


# What a job does in a process of its own, written down: the modules it imports and the
# signatures it works out, the value written (and the record) included.
WORK = """
    import inspect, os, sys
    from mervo import asset, partitions

    POOL, DONE = os.getpid(), os.path.join(os.path.dirname(__file__), "done.txt")

    def done(what):
        if os.getpid() != POOL:
            with open(DONE, "a") as log:
                log.write(what + "\\n")

    class Imports:
        def find_spec(self, name, path=None, target=None):
            done("import " + name)

    sys.meta_path.insert(0, Imports())
    signature = inspect.signature
    inspect.signature = lambda *args, **kwargs: done("signature") or signature(*args, **kwargs)

    @asset(partitions={"n": partitions([1, 2, 3])})
    def work(n):
        return n
"""

# The child forked ahead for the next job is killed while it waits: the job gets another.
SPARE = """
    import os, signal, time
    from mervo import asset, partitions

    def siblings():
        pool = os.getppid()
        with open(f"/proc/{pool}/task/{pool}/children") as listing:
            return [int(pid) for pid in listing.read().split() if int(pid) != os.getpid()]

    def gone(pid):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
        except FileNotFoundError:
            return True

    @asset(partitions={"n": partitions([1, 2, 3])})
    def spared(n):
        if n > 1:
            return n
        for _ in range(1000):
            if siblings():
                break
            time.sleep(0.01)
        killed = siblings()
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        while not all(map(gone, killed)):  # before its job is handed to it
            time.sleep(0.01)
        return len(killed)
"""


@pytest.mark.parametrize("case", ["what the pool did once", "a spare child killed"])
def test_a_forked_job_finds_ready_what_does_not_change_from_job_to_job(user_modules, isolation, case):
    if isolation == "spawn":
        pytest.skip("a spawned job starts from nothing")
    module, asset = ("work", "work") if case == "what the pool did once" else ("spare", "spared")
    user_modules.write(module, WORK if module == "work" else SPARE)
    out = user_modules.root / "out"
    result = mervo(user_modules.root, "run", module, "--out", str(out), "--jobs", "1")
    assert result.returncode == 0, result.stderr
    # (the spare's first value: how many children its job found waiting beside it, and killed)
    assert [value(out, f"{module}.{asset}", n) for n in "123"] == [1, 2, 3]
    if module == "work":  # no job imported anything, nor worked out the signature the pool noted
        assert not (user_modules.root / "done.txt").exists(), (user_modules.root / "done.txt").read_text()
        assert json.loads((out / "work.work" / "1" / "result.json").read_text())["signature"] == "(n)"

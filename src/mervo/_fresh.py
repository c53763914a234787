"""What a job forked from the pool redoes, so that it sees what a job in a fresh interpreter sees.

`ImportWatch` is on while the pool imports the project: it notes the working folder, how
random generators were seeded and what was opened. Its `problem()` names what forked jobs
would share and cannot be given their own copy of (a socket, a pipe, a file open for
writing: a database connection is one); then the pool spawns instead. Otherwise `fresh()`
gives what each forked child applies first (`Fresh.enter`) and last (`Fresh.leave`, in
place of the interpreter's own exit).
"""

from __future__ import annotations

import atexit
import fcntl
import functools
import gc
import io
import os
import random
import secrets
import stat
import sys
import weakref


def _fds() -> set[int]:
    try:
        return {int(name) for name in os.listdir("/proc/self/fd")}
    except OSError:
        return set()


def _socket_text(fd: int) -> str:
    import socket

    try:
        with socket.socket(fileno=os.dup(fd)) as sock:
            try:
                address = sock.getpeername()
            except OSError:
                address = sock.getsockname()
    except OSError:
        return "a socket"
    if isinstance(address, tuple) and len(address) >= 2:
        host = f"[{address[0]}]" if ":" in str(address[0]) else address[0]
        return f"a socket ({host}:{address[1]})"
    if isinstance(address, (str, bytes)) and address:
        return f"a socket ({os.fsdecode(address)})"
    return "a socket"


class ImportWatch:
    """Context manager around the pool's import of the project."""

    def __enter__(self) -> ImportWatch:
        self.start_cwd = os.getcwd()
        self.fds = _fds()
        self.seeded: weakref.WeakSet = weakref.WeakSet()  # Random objects given a seed or a state
        self.drawn: set[int] = set()  # entropy drawn from the system (numpy's unseeded generators)
        self._recording = True
        watch = self

        def seed(original):
            @functools.wraps(original)
            def wrapper(self, a=None, *args, **kwargs):
                if watch._recording:
                    (watch.seeded.add if a is not None else watch.seeded.discard)(self)
                return original(self, a, *args, **kwargs)

            return wrapper

        def setstate(original):
            @functools.wraps(original)
            def wrapper(self, state):
                if watch._recording:
                    watch.seeded.add(self)
                return original(self, state)

            return wrapper

        def randbits(original):
            @functools.wraps(original)
            def wrapper(k):
                value = original(k)
                if watch._recording:
                    watch.drawn.add(value)
                return value

            return wrapper

        self._originals = [(random.Random, name, getattr(random.Random, name)) for name in ("seed", "setstate")]
        random.Random.seed = seed(random.Random.seed)
        random.Random.setstate = setstate(random.Random.setstate)
        # the module's functions are methods bound to its global generator: bound anew
        self._originals += [(random, "seed", random.seed), (random, "setstate", random.setstate)]
        random.seed, random.setstate = random._inst.seed, random._inst.setstate
        # numpy draws the entropy of an unseeded generator with secrets.randbits
        self._originals.append((secrets, "randbits", secrets.randbits))
        secrets.randbits = randbits(secrets.randbits)
        numpy_bits = sys.modules.get("numpy.random.bit_generator")
        if numpy_bits is not None:  # imported already: it holds the function itself
            self._originals.append((numpy_bits, "randbits", numpy_bits.randbits))
            numpy_bits.randbits = randbits(numpy_bits.randbits)
        return self

    def __exit__(self, *exc) -> None:
        self._recording = False
        self.import_cwd = os.getcwd()
        for owner, name, original in reversed(self._originals):
            setattr(owner, name, original)
        numpy_bits = sys.modules.get("numpy.random.bit_generator")
        if numpy_bits is not None and hasattr(numpy_bits.randbits, "__wrapped__"):  # imported meanwhile
            numpy_bits.randbits = numpy_bits.randbits.__wrapped__

    def problem(self) -> str | None:
        """What the project opened while being imported that forked jobs would share."""
        for fd in sorted(_fds() - self.fds):
            try:
                mode = os.fstat(fd).st_mode
                if stat.S_ISSOCK(mode):
                    return f"the project opened {_socket_text(fd)} while being imported"
                if stat.S_ISFIFO(mode):
                    return "the project opened a pipe while being imported"
                if stat.S_ISREG(mode) and _writable(fd):
                    return f"the project opened {os.readlink(f'/proc/self/fd/{fd}')} for writing while being imported"
            except OSError:
                continue  # closed meanwhile (the listing's own descriptor)
        return None

    def fresh(self) -> Fresh:
        readers = []
        for fd in sorted(_fds() - self.fds):
            try:
                if stat.S_ISREG(os.fstat(fd).st_mode):
                    readers.append(fd)
            except OSError:
                pass
        numpy_random = sys.modules.get("numpy.random")
        bit_generator = numpy_random.BitGenerator if numpy_random is not None else ()
        unseeded: list = []  # the fork handler of `random` reseeds its global one
        for obj in gc.get_objects():
            if isinstance(obj, random.Random):
                if not isinstance(obj, random.SystemRandom) and obj not in self.seeded and obj is not random._inst:
                    unseeded.append(obj)
            elif isinstance(obj, bit_generator) and _entropy(obj) in self.drawn:
                unseeded.append(obj)  # numpy's global one among them, and whatever holds one
        global_state = random.getstate() if random._inst in self.seeded else None
        return Fresh(self.start_cwd, self.import_cwd, readers, unseeded, global_state)


def _writable(fd: int) -> bool:
    return fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE != os.O_RDONLY


def _entropy(bits) -> int | None:
    """What seeded a numpy bit generator (None when seeded the legacy way, by a number)."""
    entropy = getattr(getattr(bits, "seed_seq", getattr(bits, "_seed_seq", None)), "entropy", None)
    return entropy if isinstance(entropy, int) else None


class Fresh:
    """Applied in each forked child: what a fresh interpreter would have given the job."""

    def __init__(self, start_cwd, import_cwd, readers, unseeded, global_state):
        self.start_cwd, self.import_cwd = start_cwd, import_cwd
        self.readers = readers  # files opened for reading at import: each job gets its own offset
        self.unseeded = unseeded  # generators seeded from the system: each job draws its own numbers
        self.global_state = global_state  # of `random`, seeded at import (the fork handler reseeds it)
        self.entered = False

    def enter(self, cwd: str) -> None:
        # Exit duties are the job's own: the pool's handlers and finalizers run once, in the pool.
        atexit._clear()
        for finalizer in list(getattr(weakref.finalize, "_registry", ())):
            finalizer.atexit = False
        weakref.finalize._registered_with_atexit = False
        gc.freeze()  # the pool's objects: never collected here, nor listed by leave()
        self.entered = True
        # the folder the project's import left, as a worker that imports it there sees
        os.chdir(self.import_cwd if cwd == self.start_cwd else cwd)
        for fd in self.readers:
            try:
                own = os.open(f"/proc/self/fd/{fd}", fcntl.fcntl(fd, fcntl.F_GETFL))
                os.lseek(own, os.lseek(fd, 0, os.SEEK_CUR), os.SEEK_SET)
                os.dup2(own, fd, inheritable=os.get_inheritable(fd))
                os.close(own)
            except OSError:
                pass
        if self.global_state is not None:
            random.setstate(self.global_state)
        for generator in self.unseeded:
            if isinstance(generator, random.Random):
                generator.seed()
                continue
            new = type(generator)()  # a numpy bit generator: state and seed sequence of a new one
            try:
                generator.__setstate__((new.state, new.seed_seq))
            except (TypeError, ValueError, AttributeError):  # numpy before 2: the state only
                generator.state = new.state

    def leave(self) -> None:
        """What the interpreter does on its way out: waits for the job's threads, runs its
        exit handlers, flushes the files it left open. Before enter(), only the last."""
        if not self.entered:
            sys.stdout.flush()
            sys.stderr.flush()
            return
        try:
            shutdown = getattr(sys.modules.get("threading"), "_shutdown", None)
            if shutdown is not None:
                shutdown()  # the threading module's exit callbacks, then its threads joined
            atexit._run_exitfuncs()
        finally:
            kinds = (io.TextIOWrapper, io.BufferedWriter, io.BufferedRandom)
            files = sorted((o for o in gc.get_objects() if isinstance(o, kinds)),
                           key=lambda o: not isinstance(o, io.TextIOWrapper))  # text layers first
            for file in [*files, sys.stdout, sys.stderr]:
                try:
                    if not file.closed:
                        file.flush()
                except Exception:
                    pass


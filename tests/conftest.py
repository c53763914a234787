"""Shared fixtures: user modules written into temporary folders."""

import importlib
import os
import sys
import textwrap

import pytest


class UserModules:
    """Writes Python modules (and packages) under one temporary folder on sys.path."""

    def __init__(self, root):
        self.root = root
        self.names = []

    def write(self, name, source):
        """Writes module `name` (dotted names create packages) and returns its path."""
        parts = name.split(".")
        folder = self.root
        for package in parts[:-1]:
            folder = folder / package
            folder.mkdir(exist_ok=True)
            init = folder / "__init__.py"
            if not init.exists():
                init.write_text("")
        path = folder / (parts[-1] + ".py")
        path.write_text(textwrap.dedent(source))
        self.names.append(parts[0])
        importlib.invalidate_caches()
        return path

    def cleanup(self):
        for top in set(self.names):
            for loaded in [m for m in sys.modules if m == top or m.startswith(top + ".")]:
                del sys.modules[loaded]


@pytest.fixture
def user_modules(tmp_path, monkeypatch):
    root = tmp_path / "usermods"
    root.mkdir()
    monkeypatch.syspath_prepend(str(root))
    modules = UserModules(root)
    yield modules
    modules.cleanup()


# Timing deadlines make property tests flaky on a busy machine and under the sanitizers.
from hypothesis import settings  # noqa: E402

settings.register_profile("mervo", deadline=None)
settings.load_profile("mervo")


@pytest.fixture(params=os.environ.get("MERVO_TEST_ISOLATION", "fork,spawn").split(","))
def isolation(request, monkeypatch):
    """Runs a test of the command once per isolation level (the command reads the default
    from the environment); MERVO_TEST_ISOLATION narrows the levels."""
    monkeypatch.setenv("MERVO_ISOLATION", request.param)
    return request.param


@pytest.fixture(scope="session")
def s3():
    """A local S3 server on a free port, with the bucket "mervo-cache": (the environment that
    reaches it, an s3fs client). Skipped, saying why, where moto or s3fs is missing."""
    import logging

    server = pytest.importorskip("moto.server", reason="moto[server] is not installed: no local S3 server")
    s3fs = pytest.importorskip("s3fs", reason="s3fs (mervo[s3]) is not installed")
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    moto = server.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    moto.start()
    host, port = moto.get_host_and_port()
    env = {"AWS_ENDPOINT_URL": f"http://{host}:{port}", "AWS_ACCESS_KEY_ID": "testing",
           "AWS_SECRET_ACCESS_KEY": "testing", "AWS_DEFAULT_REGION": "us-east-1"}  # fmt: skip
    fs = s3fs.S3FileSystem(key="testing", secret="testing", endpoint_url=env["AWS_ENDPOINT_URL"],
                           skip_instance_cache=True)  # fmt: skip
    fs.mkdir("mervo-cache")
    yield env, fs
    moto.stop()


@pytest.fixture
def s3_out(s3, request, monkeypatch):
    """An empty bucket of its own for one test: (environment, s3fs client, s3:// URL of an
    output); the environment is this process's too, for mervo.load and mervo.run."""
    env, fs = s3
    for name, text in env.items():
        monkeypatch.setenv(name, text)
    bucket = "out-" + "".join(c for c in request.node.name.lower() if c.isalnum())[-40:]
    fs.mkdir(bucket)
    yield env, fs, f"s3://{bucket}/out"
    fs.rm(bucket, recursive=True)

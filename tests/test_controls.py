"""Run controls: `@mervo.policy` and the run's defaults (retries, timeouts, memory limits,
pools). The scheduler's side runs in this process with a fake executor; only killing and
memory limits start real workers."""

import sys

import pytest

import mervo
from mervo import api, cli
from mervo.discover import discover

# --- declaring them


def test_policies_stack_in_either_order_and_discovery_reports_them(user_modules):
    user_modules.write("flows", """
        import mervo
        from mervo import asset

        @mervo.policy(retries=2, memory="200M")
        @asset()
        def above():
            return 1

        @asset()
        @mervo.policy(timeout=3, pool="db")
        @mervo.policy(retries=1, backoff=0)
        def below():
            return 2

        @asset()
        def plain():
            return 3
    """)
    document = discover(["flows"])
    assert {a["attribute"]: a.get("policy") for a in document["assets"]} == {
        "above": {"retries": 2, "memory": 200 * 2**20},
        "below": {"retries": 1, "backoff": 0.0, "timeout": 3.0, "pool": "db"},
        "plain": None,
    }


BAD_POLICIES = [
    ("retries=-1", "policy(retries=...): expected a whole number ≥ 0, got -1"),
    ("retries=True", "policy(retries=...): expected a whole number ≥ 0, got True"),
    ("timeout=0", "policy(timeout=...): expected a number of seconds > 0, got 0"),
    ("backoff='1s'", "policy(backoff=...): expected a number of seconds ≥ 0, got '1s'"),
    ("memory='lots'", "policy(memory=...): expected a size such as '512M' or '2G', got 'lots'"),
    ("pool=''", "policy(pool=...): expected a pool name (without '='), got ''"),
]


@pytest.mark.parametrize("given, message", BAD_POLICIES)
def test_a_bad_policy_is_one_line_at_the_users_line(user_modules, given, message):
    path = user_modules.write("bad", f"import mervo\n\n@mervo.policy({given})\ndef f():\n    pass\n")
    (error,) = discover(["bad"])["errors"]
    line = 3 if sys.version_info >= (3, 11) else 4  # older versions report a decorator's failure at its def
    assert (error["error"], error["file"], error["line"], error["traceback"]) == (message, str(path.resolve()), line, "")


@pytest.mark.parametrize(
    "args, message",
    [
        (["--retries", "1.5"], "argument --retries: expected a whole number ≥ 0, got '1.5'"),
        (["--timeout", "-2"], "argument --timeout: expected a number of seconds > 0, got '-2'"),
        (["--memory", "2X"], "argument --memory: expected a size such as '512M' or '2G', got '2X'"),
        (["--pool", "db"], "argument --pool: expected NAME=LIMIT, LIMIT a whole number ≥ 1, got 'db'"),
        (["--pool", "db=0"], "argument --pool: expected NAME=LIMIT, LIMIT a whole number ≥ 1, got 'db=0'"),
    ],
)
def test_bad_run_defaults_on_the_command_line(capsys, args, message):
    with pytest.raises(SystemExit):
        cli.build_parser().parse_args(["run", "flows", *args])
    assert capsys.readouterr().err.splitlines()[-1] == f"mervo run: error: {message}"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"retries": -1}, "retries=...: expected a whole number ≥ 0, got -1"),
        ({"memory": "2X"}, "memory=...: expected a size such as '512M' or '2G', got '2X'"),
        ({"pools": {"db": 0}}, "pools=...: the limit of 'db' must be a whole number ≥ 1, got 0"),
    ],
)
def test_bad_run_defaults_from_python(tmp_path, kwargs, message):
    with pytest.raises(api.MervoError) as caught:
        mervo.run(["no_such_module"], tmp_path / "out", **kwargs)
    assert str(caught.value) == message

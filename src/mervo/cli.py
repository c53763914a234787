"""The `mervo` command: list, graph, run, report on and read the logs of a project's assets."""

from __future__ import annotations

import argparse
import os
import signal
import sys
from pathlib import Path

from ._process import default_isolation
from ._text import names_a_path, shown

__all__ = ["main"]

# Loaded by `main` once it knows what to do: a run's forking pool starts importing the
# project first, meanwhile (the two take about as long).
api = report = None


def cmd_list(args) -> int:
    report.print_asset_table(api.graph(args.modules))
    return 0


def cmd_graph(args) -> int:
    render = report.render_dot if args.format == "dot" else report.render_mermaid
    sys.stdout.write(render(api.graph(args.modules)))
    return 0


def cmd_run(args) -> int:
    executor = "debug" if args.debug else args.executor
    if args.debug and args.executor != "local":
        raise api.MervoError("--debug runs jobs in this process: it does not go with --executor dask")
    reporter = report.PlainReporter(sys.stdout) if args.debug else report.make_reporter(sys.stdout)
    try:
        result = api.run(
            args.modules, args.out, jobs=args.jobs, select=args.select, isolation=args.isolation,
            executor=executor, scheduler=args.scheduler, reporter=reporter, command=["mervo", *args.argv],
            partitions=args.partition, force=args.force, failed=args.failed,
            cache="" if args.no_cache else args.cache, cache_readonly=args.cache_readonly,
            retries=args.retries, timeout=args.timeout, memory=args.memory, pools=dict(args.pool),
            warn=lambda line: print(shown(line), file=sys.stderr),
            report=None if args.no_report else lambda path: print(f"report: {shown(path)}"),
        )  # fmt: skip
    finally:
        reporter.close()  # a live display never stays on screen as if work went on
    for problem in result.problems:
        print(f"mervo: error: {shown(problem, lines=True)}", file=sys.stderr)
    if result.interrupted:
        return 128 + (result.signal or signal.SIGINT)
    return 0 if result.ok else 1


def cmd_logs(args) -> int:
    from .logs import LogsError, what_to_show

    try:
        out, asset, partition = what_to_show(args.words, args.out)
    except LogsError as exc:
        raise api.MervoError(str(exc)) from None
    # stdout is the log itself; which attempt it was, and a failure's traceback, go to stderr.
    api.logs(out, asset, partition, args.attempt)
    return 0


def cmd_report(args) -> int:
    print(shown(api.report(args.modules, args.out)))
    return 0


def cmd_status(args) -> int:
    from .status import print_status, print_why

    if args.why is not None:
        print_why(api.status(args.modules, args.out, why=args.why), sys.stdout, as_json=args.format == "json")
    else:
        rows = api.status(args.modules, args.out)
        print_status(rows, sys.stdout, as_json=args.format == "json", run=api.latest_run(args.out))
    return 0


def cmd_clean(args) -> int:
    if not args.orphans:
        raise api.MervoError("clean: say what to remove: --orphans")
    removed = api.clean_orphans(args.modules, args.out)
    for path in removed:
        print(f"removed {shown(path)}")
    print(f"{len(removed)} orphaned folder{'' if len(removed) == 1 else 's'} removed")
    return 0


def cmd_history(args) -> int:
    headers, rows = api.history(args.out, args.run)
    report.print_table(headers, rows, sys.stdout)
    return 0


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number ≥ 1, got {text!r}")
    return value


def _setting(name: str, convert):
    """An argparse type for a run control: its value checked as `@mervo.policy` checks it."""
    from .extras import PolicyError, check_setting

    def parse(text: str):
        try:
            value = convert(text)
        except ValueError:
            value = text
        try:
            return check_setting(name, value, None)
        except PolicyError as exc:  # named as typed, not as converted
            raise argparse.ArgumentTypeError(f"{str(exc).rsplit(', got ', 1)[0]}, got {text!r}") from None

    return parse


def _pool_limit(text: str) -> tuple[str, int]:
    name, _, limit = text.partition("=")
    try:
        return _setting("pool", str)(name), _positive(limit)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(f"expected NAME=LIMIT, LIMIT a whole number ≥ 1, got {text!r}") from None


class _Version(argparse.Action):
    """--version: looked up only when asked for."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, help="print mervo's version and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        import platform
        from importlib.metadata import PackageNotFoundError, version

        try:
            number = version("mervo")
        except PackageNotFoundError:
            number = "(not installed)"
        print(f"mervo {number} from {Path(__file__).parent} (Python {platform.python_version()})")
        parser.exit(0)


def _modules(p) -> None:
    p.add_argument("modules", nargs="+", metavar="MODULE",
                   help="module or package to inspect: a dotted name, or a path under the current folder")


def _out(p, default: str | None = "mervo-out") -> None:
    p.add_argument("--out", default=default, metavar="DIR",
                   help="output folder, or a store's URL such as s3://bucket/prefix (default: ./mervo-out)")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="mervo",
        description="Discover, plan and materialise the data assets of a Python project.",
        epilog="Modules are imported by name from the current folder and sys.path, "
        "e.g. `mervo run flows` for ./flows.py; a package also brings its submodules.",
    )
    parser.add_argument("--version", action=_Version)
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("list", help="show the assets found in the modules", description="Show the assets found.")
    _modules(p)
    p.set_defaults(func=cmd_list)

    p = sub.add_parser("graph", help="print the asset graph", description="Print the asset graph as text.")
    _modules(p)
    p.add_argument("--format", choices=("mermaid", "dot"), default="mermaid", help="graph language (default: mermaid)")
    p.set_defaults(func=cmd_graph)

    p = sub.add_parser(
        "run",
        help="materialise the assets",
        description="Materialise every asset and partition, each upstream before its dependants. "
        "Exits 1 when any job failed or was skipped, 130 on Ctrl-C and 143 on SIGTERM.",
    )
    _modules(p)
    _out(p)
    p.add_argument(
        "--jobs",
        type=_positive,
        default=None,
        metavar="N",
        help=f"workers at once (default: CPUs, here {os.cpu_count()}; with --executor dask, the cluster's threads)",
    )
    p.add_argument(
        "--executor",
        choices=("local", "dask"),
        default="local",
        help="where workers run: processes on this machine (default) or a Dask cluster",
    )
    p.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="with --executor dask, the scheduler to submit to, e.g. tcp://HOST:8786 "
        "(default: a local cluster started for the run)",
    )
    p.add_argument(
        "--isolation",
        choices=("fork", "spawn"),
        default=default_isolation(),
        help="fork: import the project once and fork a process per job (default on Linux); "
        "spawn: a fresh interpreter per job (default: $MERVO_ISOLATION if set)",
    )
    p.add_argument(
        "--select",
        nargs="+",
        metavar="NAME",
        help="run only these: NAME (an asset by name, module.function or key), NAME+ (and everything "
        "downstream), +NAME (and everything upstream), NAME[KEY] (one partition; NAME[A,B] and NAME[FIRST..LAST] "
        "for an asset of one dimension); what they need runs too when it is not fresh",
    )
    p.add_argument(
        "--partition",
        action="append",
        default=[],
        metavar="DIM=VALUES",
        help="keep only the selected partitions whose dimension DIM has one of these values: VALUE, a list A,B "
        "or a range FIRST..LAST, both ends included (repeatable)",
    )
    p.add_argument("--force", action="store_true", help="run the selected jobs even when they are fresh")
    p.add_argument("--no-report", action="store_true", help="do not write OUT/report.html at the end")
    p.add_argument("--cache", metavar="URL", help="the team's cache of values: a folder, or an fsspec URL such as "
                   "s3://bucket/prefix; jobs that are not fresh take their value from it when it holds one for "
                   "their fingerprint, and jobs that ran are published to it (default: $MERVO_CACHE)")
    p.add_argument("--cache-readonly", action="store_true", help="take values from --cache, publish nothing to it")
    p.add_argument("--no-cache", action="store_true", help="use no cache, whatever $MERVO_CACHE says")
    p.add_argument(
        "--failed",
        action="store_true",
        help="run the jobs that failed, were cancelled or skipped in the latest run, what is downstream of "
        "them and not fresh (and what they need); nothing to re-run is not an error",
    )
    p.add_argument("--retries", type=_setting("retries", int), metavar="N",
                   help="try a failed job again up to N times (default 0; an asset's @mervo.policy wins)")
    p.add_argument("--timeout", type=_setting("timeout", float), metavar="SECONDS",
                   help="stop a job still running after SECONDS, and fail it (default: none)")
    p.add_argument("--memory", type=_setting("memory", str), metavar="SIZE",
                   help="fail a job that uses more memory than SIZE, e.g. 512M or 2G (default: no limit)")
    p.add_argument("--pool", type=_pool_limit, action="append", default=[], metavar="NAME=LIMIT",
                   help="run at most LIMIT jobs of pool NAME at once (repeatable; a pool not given runs one at a time)")
    p.add_argument(
        "--debug",
        action="store_true",
        help="run the jobs one by one in this process, attached to the terminal (breakpoint() works)",
    )
    p.set_defaults(func=cmd_run)

    p = sub.add_parser("report", help="write the HTML run report", description="Write OUT/report.html: the asset "
                       "graph coloured by the latest run's statuses, one self-contained file.")
    _modules(p)
    _out(p)
    p.set_defaults(func=cmd_report)

    p = sub.add_parser("status", help="show what is fresh, stale or missing", description="Per asset, how "
                       "many partitions in OUT are fresh, stale (and why), missing or orphaned. Starts no worker.")
    _modules(p)
    _out(p)
    p.add_argument("--format", choices=("table", "json"), default="table", help="output form (default: table)")
    p.add_argument("--why", metavar="NAME[KEY]", help="what differs, for this job, from when its value was made")
    p.set_defaults(func=cmd_status)

    p = sub.add_parser("clean", help="remove orphaned folders", description="Remove the folders in OUT that no "
                       "job of the project writes any more: partitions no longer declared, assets removed or renamed.")
    _modules(p)
    _out(p)
    p.add_argument("--orphans", action="store_true", help="remove the folders `mervo status` counts as orphaned")
    p.set_defaults(func=cmd_clean)

    p = sub.add_parser("history", help="list the runs of an output folder", description="List the runs recorded "
                       "in OUT, newest first, or the jobs of one run.")
    p.add_argument("run", nargs="?", metavar="RUN", help="a run id: show its jobs")
    _out(p)
    p.set_defaults(func=cmd_history)

    p = sub.add_parser("logs", help="print a job's captured output", description="Print the log of a job's latest "
                       "(or latest failed) attempt; for a failed one, its traceback follows on stderr.",
                       usage="mervo logs [-h] [--out DIR] ASSET [PARTITION] [--attempt {latest,failed}]\n"
                             "       mervo logs OUT ASSET [PARTITION] [--attempt {latest,failed}]")  # fmt: skip
    p.add_argument("words", nargs="+", metavar="ASSET [PARTITION]", help="asset name, module.function or key, "
                   "and a partition key for a partitioned asset; without --out, OUT may come first")
    _out(p, default=None)  # None: OUT may be the first word instead
    p.add_argument("--attempt", choices=("latest", "failed"), default="latest", help="which attempt (default: latest)")
    p.set_defaults(func=cmd_logs)
    return parser


def _terminate(signum, frame):
    from .runner import Interrupted

    raise Interrupted(signum)


def _start_pool(args) -> None:
    """For a run whose jobs fork from the pool: the pool, started now, imports the project
    while this process loads the rest of mervo (`run` takes it up, or it is closed)."""
    if args.func is not cmd_run or args.debug or args.executor != "local" or args.isolation != "fork":
        return
    if any(map(names_a_path, args.modules)):
        return  # named by a path: the run works out the module's name first
    from .executors import fork

    fork.start_pool(args.modules)


def main(argv: list[str] | None = None) -> int:
    global api, report
    argv = sys.argv[1:] if argv is None else list(argv)
    args = build_parser().parse_args(argv)
    args.argv = argv
    _start_pool(args)
    from . import api, report

    # SIGTERM stops the command the way Ctrl-C does: workers killed, run.json written.
    previous = signal.signal(signal.SIGTERM, _terminate)
    try:
        return args.func(args)
    except api.MervoError as exc:
        print(f"mervo: error: {shown(exc, lines=True)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as exc:
        return 128 + getattr(exc, "signum", signal.SIGINT)
    except BrokenPipeError:
        # A reader that went away (`mervo list m | head -1`): stop quietly, as other tools do.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 128 + signal.SIGPIPE
    finally:
        signal.signal(signal.SIGTERM, previous)
        fork = sys.modules.get("mervo.executors.fork")
        if fork is not None:
            fork.discard_pool()  # one started for a run that did not take it up

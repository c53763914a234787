#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite: pytest on every installed CPython the
# package supports, pytest again against an ASan/UBSan build of the extension, and a bounded
# fuzzing run of the JSON unit (those two on the default interpreter only).
# Every stage runs even when an earlier one failed (a stage that needs what failed says so);
# the run ends with one table of the stages and exits non-zero when any of them failed.
# Usage: scripts/test.sh [pytest args]   (MERVO_QUICK=1 runs only the default interpreter's
# setup and pytest; MERVO_FUZZ_SECONDS sets the fuzzing time, 60 by default)
set -uo pipefail
cd "$(dirname "$0")/.."

oldest_minor=9   # as README.md and pyproject.toml say: CPython 3.9 and newer
newest_minor=13  # the newest release the suite was run on; newer ones are tried too when present
quick=${MERVO_QUICK:-0}
logs=build/test-logs  # each stage's log and pytest's JUnit report
rm -rf "$logs"
mkdir -p "$logs" build/venvs

# --- the summary ---------------------------------------------------------------------------

stage_names=()
stage_results=()
stage_seconds=()
stage_notes=()
record() {  # NAME passed|failed|skipped SECONDS NOTE
  stage_names+=("$1")
  stage_results+=("$2")
  stage_seconds+=("$3")
  stage_notes+=("$4")
  echo "test: $1: $2${4:+ ($4)}"
}

summary() {
  local i failed=0 width=5
  for i in "${!stage_names[@]}"; do
    [ ${#stage_names[i]} -gt $width ] && width=${#stage_names[i]}
  done
  echo
  echo "test: summary ($((SECONDS / 60)) min $((SECONDS % 60)) s; logs in $logs/)"
  printf '  %-*s  %-7s  %6s  %s\n' "$width" stage result time note
  for i in "${!stage_names[@]}"; do
    printf '  %-*s  %-7s  %6s  %s\n' "$width" "${stage_names[i]}" "${stage_results[i]}" \
      "${stage_seconds[i]:+${stage_seconds[i]} s}" "${stage_notes[i]}"
    [ "${stage_results[i]}" = failed ] && failed=$((failed + 1))
  done
  if [ "$interrupted" = 1 ]; then
    echo "test: interrupted"
    return 130
  fi
  if [ $failed -gt 0 ]; then
    echo "test: $failed of ${#stage_names[@]} stages failed"
    return 1
  fi
  echo "test: every stage passed or was skipped for the reason given"
}

# Why a script's stage failed: its last line of its own ("setup: ...", "fuzz: ..."), else the
# log's last line.
reason_in() {  # LOG PREFIX
  local line
  line=$(grep -E "^$2: " "$1" 2>/dev/null | tail -n 1)
  [ -n "$line" ] || line=$(grep -v '^[[:space:]]*$' "$1" 2>/dev/null | tail -n 1)
  echo "${line:-no output}"
}

# pytest's outcome from its JUnit report: "N passed, N failed, ..." (pytest exits 5 when the
# arguments select no test, which is not a failure).
pytest_result() {  # EXIT_STATUS JUNIT_XML -> "RESULT<tab>NOTE"
  local counts
  counts=$(python3 - "$2" 2>/dev/null <<'EOF'
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
suites = [root] if root.tag == "testsuite" else list(root)
tests, failed, errors, skipped = (sum(int(s.get(k, 0)) for s in suites) for k in ("tests", "failures", "errors", "skipped"))
parts = [f"{tests - failed - errors - skipped} passed"]
parts += [f"{failed} failed"] * bool(failed) + [f"{errors} errors"] * bool(errors) + [f"{skipped} skipped"] * bool(skipped)
print(", ".join(parts))
EOF
  )
  case $1 in
    0) printf 'passed\t%s' "${counts:-passed}" ;;
    5) printf 'skipped\t%s' "the arguments select no test here" ;;
    *) printf 'failed\t%s' "${counts:+$counts; }pytest exited with $1" ;;
  esac
}

interrupted=0
background=()  # pids of the stages running beside the foreground, ended on Ctrl-C
end_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do end_tree "$child"; done
  kill "$1" 2>/dev/null
}
on_interrupt() {
  interrupted=1
  local pid
  for pid in "${background[@]}"; do end_tree "$pid"; done
}
# Background stages ignore Ctrl-C (a script has no job control): end them here, then let
# each remaining stage say it did not run.
trap on_interrupt INT

# --- setup of the default interpreter (.venv) ------------------------------------------------

started=$SECONDS
echo "test: setting up .venv"
bash scripts/setup.sh --tests 2>&1 | tee "$logs/setup.log"
status=${PIPESTATUS[0]}
# The default interpreter's version: the venv's, or the one it was to be made with.
version_of() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null; }
default=$(version_of .venv/bin/python || version_of "${PYTHON:-python3}")
default_ready=0
if [ "$interrupted" = 1 ]; then
  record "setup ${default:-the default interpreter} (.venv)" skipped "" "interrupted"
elif [ "$status" = 0 ] && .venv/bin/python -c "import _mervo, _mervo_jsontest" 2>/dev/null; then
  default_ready=1
  record "setup ${default:-the default interpreter} (.venv)" passed $((SECONDS - started)) ""
else
  note=$(reason_in "$logs/setup.log" setup)
  [ "$status" = 0 ] && note="_mervo or _mervo_jsontest does not import from .venv"
  record "setup ${default:-the default interpreter} (.venv)" failed $((SECONDS - started)) "$note"
fi

# --- setup of the other interpreters ----------------------------------------------------------

# An interpreter for 3.X: under pyenv, or on PATH; one that runs (a pyenv shim for a version
# that is not selected is on PATH but fails).
find_python() {
  local candidate
  for candidate in \
    $(command -v pyenv >/dev/null && ls -d "$(pyenv root)"/versions/"$1".*/bin/"python$1" 2>/dev/null | sort -V -r) \
    $(command -v "python$1" 2>/dev/null); do
    if "$candidate" -c 'import sys' >/dev/null 2>&1; then
      echo "$candidate"
      return
    fi
  done
}

others=()
if [ "$quick" = 1 ]; then
  record "other interpreters" skipped "" "MERVO_QUICK=1"
else
  for minor in $(seq "$oldest_minor" $((newest_minor + 3))); do
    version=3.$minor
    [ "$version" = "$default" ] && continue
    python=$(find_python "$version")
    if [ -z "$python" ]; then
      [ "$minor" -le "$newest_minor" ] && record "CPython $version" skipped "" "not installed here (neither under pyenv nor python$version on PATH)"
      continue
    fi
    others+=("$version:$python")
  done
fi

# Each other version gets its own venv under build/venvs/, built two at a time with one
# compiler job each (this machine has two cores).
setup_other() {  # VERSION PYTHON
  local begun=$SECONDS result=0
  CMAKE_BUILD_PARALLEL_LEVEL=1 PYTHON=$2 VENV=build/venvs/$1 bash scripts/setup.sh --tests \
    > "build/venvs/$1.setup.log" 2>&1 || result=$?
  echo "$result $((SECONDS - begun))" > "build/venvs/$1.setup.status"
}
rm -f build/venvs/*.setup.status build/venvs/*.pytest.status
pids=()
for entry in "${others[@]}"; do
  [ "$interrupted" = 1 ] && break
  echo "test: setting up CPython ${entry%%:*} (log: build/venvs/${entry%%:*}.setup.log)"
  setup_other "${entry%%:*}" "${entry#*:}" &
  pids+=($!)
  background=("${pids[@]}")
  if [ ${#pids[@]} = 2 ]; then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid"; done
background=()
ready=()
declare -A setup_of=()  # version -> passed, failed or skipped
for entry in "${others[@]}"; do
  version=${entry%%:*}
  result="" seconds=""
  [ -f "build/venvs/$version.setup.status" ] && read -r result seconds < "build/venvs/$version.setup.status"
  if [ -z "$result" ]; then
    setup_of[$version]=skipped
    record "setup $version" skipped "" "interrupted"
  elif [ "$result" = 0 ] && "build/venvs/$version/bin/python" -c "import _mervo, _mervo_jsontest" 2>/dev/null; then
    setup_of[$version]=passed
    ready+=("$version")
    record "setup $version" passed "$seconds" ""
  else
    setup_of[$version]=failed
    note=$(reason_in "build/venvs/$version.setup.log" setup)
    [ "$result" = 0 ] && note="_mervo or _mervo_jsontest does not import from build/venvs/$version"
    record "setup $version" failed "$seconds" "$note (log: build/venvs/$version.setup.log)"
  fi
done

# --- pytest ----------------------------------------------------------------------------------

# The default interpreter in the foreground, the others in the background beside it, each into
# its own log. The other interpreters run every test but the long end-to-end ones (marked
# e2e: runs under faults, re-runs, Dask, the browser), with one isolation level: the whole
# suite on five interpreters would not fit in a CI run.
# One at a time beside the default run: two suites keep both cores busy.
pytest_others() {
  local version begun result
  for version in "${ready[@]}"; do
    begun=$SECONDS
    result=0
    MERVO_TEST_ISOLATION=fork "build/venvs/$version/bin/python" -m pytest -q -p no:cacheprovider -m "not e2e" \
      --junitxml="$logs/pytest-$version.xml" "$@" > "build/venvs/$version.pytest.log" 2>&1 || result=$?
    echo "$result $((SECONDS - begun))" > "build/venvs/$version.pytest.status"
  done
}
if [ ${#ready[@]} -gt 0 ] && [ "$interrupted" = 0 ]; then
  echo "test: running pytest on ${ready[*]} in the background (logs: build/venvs/3.X.pytest.log)"
  pytest_others "$@" &
  background=($!)
fi

name="pytest ${default:-the default interpreter} (.venv)"
if [ "$interrupted" = 1 ]; then
  record "$name" skipped "" "interrupted"
elif [ "$default_ready" = 1 ]; then
  echo "test: running pytest on $default"
  started=$SECONDS
  status=0
  .venv/bin/python -m pytest -q -p no:cacheprovider --junitxml="$logs/pytest-$default.xml" "$@" || status=$?
  if [ "$interrupted" = 1 ]; then
    record "$name" stopped $((SECONDS - started)) "interrupted"
  else
    IFS=$'\t' read -r result note < <(pytest_result "$status" "$logs/pytest-$default.xml")
    record "$name" "$result" $((SECONDS - started)) "$note"
  fi
else
  record "$name" skipped "" "the setup of .venv failed"
fi

for pid in "${background[@]}"; do
  while kill -0 "$pid" 2>/dev/null; do wait "$pid"; done  # a trapped Ctrl-C ends a wait early
done
background=()
for entry in "${others[@]}"; do
  version=${entry%%:*}
  log=build/venvs/$version.pytest.log
  if [ "${setup_of[$version]}" = failed ]; then
    record "pytest $version" skipped "" "its setup failed"
  elif [ "${setup_of[$version]}" != passed ]; then
    record "pytest $version" skipped "" "interrupted"
  elif [ ! -f "build/venvs/$version.pytest.status" ]; then
    record "pytest $version" skipped "" "interrupted"
  else
    read -r status seconds < "build/venvs/$version.pytest.status"
    IFS=$'\t' read -r result note < <(pytest_result "$status" "$logs/pytest-$version.xml")
    if [ "$result" = failed ]; then
      echo "test: pytest on $version failed (full log: $log):" >&2
      grep -E '^(FAILED|ERROR)' "$log" >&2 || tail -n 40 "$log" >&2
      note="$note (log: $log)"
    fi
    record "pytest $version" "$result" "$seconds" "$note"
  fi
done

# --- the sanitizers and fuzzing (default interpreter only) ------------------------------------

name="pytest under ASan/UBSan"
if [ "$quick" = 1 ]; then
  record "$name" skipped "" "MERVO_QUICK=1"
elif [ "$interrupted" = 1 ]; then
  record "$name" skipped "" "interrupted"
elif [ "$default_ready" = 0 ]; then
  record "$name" skipped "" "it builds with .venv, whose setup failed"
else
  started=$SECONDS
  rm -f "$logs/pytest-sanitizers.xml"
  bash scripts/sanitize.sh --junitxml="$logs/pytest-sanitizers.xml" "$@" 2>&1 | tee "$logs/sanitize.log"
  status=${PIPESTATUS[0]}
  if [ "$interrupted" = 1 ]; then
    record "$name" stopped $((SECONDS - started)) "interrupted"
  elif grep -q '^sanitize: pytest exited with ' "$logs/sanitize.log"; then
    # sanitize.sh exits with pytest's status, or 1 for sanitizer reports after a passing run
    pytest_status=$(sed -n 's/^sanitize: pytest exited with //p' "$logs/sanitize.log" | tail -n 1)
    IFS=$'\t' read -r result note < <(pytest_result "$pytest_status" "$logs/pytest-sanitizers.xml")
    if grep -q '^sanitize: sanitizer reports:' "$logs/sanitize.log"; then
      result=failed
      note="sanitizer reports (in $logs/sanitize.log); $note"
    fi
    record "$name" "$result" $((SECONDS - started)) "$note"
  else
    record "$name" failed $((SECONDS - started)) "$(reason_in "$logs/sanitize.log" sanitize)"
  fi
fi

name="fuzzing the JSON unit"
if [ "$quick" = 1 ]; then
  record "$name" skipped "" "MERVO_QUICK=1"
elif [ "$interrupted" = 1 ]; then
  record "$name" skipped "" "interrupted"
else
  echo "test: fuzzing the JSON unit for ${MERVO_FUZZ_SECONDS:-60} s"
  started=$SECONDS
  bash fuzz/run.sh "${MERVO_FUZZ_SECONDS:-60}" 2>&1 | tee "$logs/fuzz.log"
  status=${PIPESTATUS[0]}
  if [ "$status" = 0 ]; then
    record "$name" passed $((SECONDS - started)) "${MERVO_FUZZ_SECONDS:-60} s, no crash"
  else
    record "$name" failed $((SECONDS - started)) "$(reason_in "$logs/fuzz.log" fuzz)"
  fi
fi

summary

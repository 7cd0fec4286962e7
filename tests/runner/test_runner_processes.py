"""The runner's processes: workers that start late or not at all, workers that must not outlive
the run, Ctrl-C while they start, environments that time out starting, and the arguments of
prove_many."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tarnwick
from procs_helpers import (ChildProcessEnvFactory, FlakyGeneratorFactory, FlakyMisbehavingFactory, TimingOutEnvFactory,
                           children_started)
from runner_helpers import misbehaving_generator
from tarnwick.runner import (Checkpoints, Evaluation, Output, WorkerStartError, Workers, example_tasks, parse_tasks,
                             prove_many, read_results)
from tarnwick.runner.worker import START_ATTEMPTS

pytestmark = pytest.mark.our_base

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the tests' root
SRC = os.path.dirname(os.path.dirname(tarnwick.__file__))
NODE_BUDGET = {"max_tree_nodes": 600, "max_time": 120}
linux_only = pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="reads the process table from /proc")


def tasks(text):
    return parse_tasks(text, "t.txt", "text")


def _env(**extra):
    return dict(os.environ, PYTHONPATH=os.pathsep.join([SRC, TESTS]), **extra)


def _stat(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read()
    except OSError:
        return None
    return data[data.rfind(b")") + 2:].split()


def _running(pid):
    fields = _stat(pid)
    return fields is not None and fields[0] not in (b"Z", b"X")


def _session(sid):
    def sid_of(pid):
        fields = _stat(pid)
        return int(fields[3]) if fields else None
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and sid_of(p) == sid]


def _wait_for(condition, seconds=60.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


# ------------------------------------------------------------------------------ arguments

GOOD = example_tasks()[:1]


@pytest.mark.parametrize("arguments, error, message", [
    (lambda: {"theorems": 5}, TypeError, "theorems must be"),
    (lambda: {"env_factory": 5}, TypeError, "env_factory must be callable"),
    (lambda: {"generator_factory": "heuristic"}, TypeError, "generator_factory must be callable"),
    (lambda: {"workers": Workers(count=-1)}, ValueError, "Workers.count must be 1 or more, not -1"),
    (lambda: {"workers": Workers(count=0)}, ValueError, "Workers.count must be 1 or more"),
    (lambda: {"workers": Workers(count=2.0)}, TypeError, "Workers.count must be a whole number"),
    (lambda: {"search_options": {"max_time": "10"}}, TypeError, r"\['max_time'\] must be a number, not '10'"),
    (lambda: {"search_options": {"max_time": -1}}, ValueError, r"\['max_time'\] must be a number of seconds"),
    (lambda: {"search_options": {"max_time": 1e12}}, ValueError, r"search_options\['max_time'\]"),
    (lambda: {"search_options": {"batch_size": 0}}, ValueError, r"\['batch_size'\] must be a whole number"),
    (lambda: {"search_options": {"max_tree_nodes": True}}, TypeError, r"search_options\['max_tree_nodes'\]"),
    (lambda: {"search_options": {"num_tactics_to_expand": 2**31}}, ValueError,
     r"search_options\['num_tactics_to_expand'\]"),
    (lambda: {"search_options": {"max_rollout_depth": -1}}, ValueError,
     r"max_rollout_depth'\] must be a whole number from 0"),
    (lambda: {"search_options": {"exploration_weight": float("nan")}}, ValueError,
     r"search_options\['exploration_weight'\]"),
    (lambda: {"search_options": [("max_time", 1)]}, TypeError, "search_options must be a dict"),
    (lambda: {"workers": Workers(kill_after=-1)}, ValueError, "Workers.kill_after must be a number of seconds"),
    (lambda: {"workers": Workers(kill_after=0)}, ValueError, r"Workers.kill_after .*\(None: never\)"),
    (lambda: {"workers": Workers(kill_after="never")}, ValueError, "Workers.kill_after must be 'auto'"),
    (lambda: {"workers": Workers(backend=3)}, TypeError, "Workers.backend must be one of"),
    (lambda: {"workers": Workers(options=[("address", "auto")])}, TypeError, "Workers.options must be a dict"),
    (lambda: {"workers": Workers(options={"start_method": "teleport"})}, ValueError, "start_method must be one of"),
    (lambda: {"workers": Workers("ray", options={"cpus_per_worker": 0})}, ValueError,
     "cpus_per_worker must be a finite number above 0"),
    (lambda: {"workers": Workers("ray", options={"gpus_per_worker": -0.5})}, ValueError,
     "gpus_per_worker must be a finite number of 0 or more"),
    (lambda: {"checkpoints": Checkpoints("ckpt", every=0)}, ValueError, "Checkpoints.every must be"),
    (lambda: {"checkpoints": Checkpoints(None)}, TypeError, "Checkpoints.directory must be a path"),
    (lambda: {"evaluation": Evaluation(seed=1.5)}, TypeError, "Evaluation.seed must be a whole number"),
    (lambda: {"evaluation": Evaluation(attempts=0)}, ValueError, "Evaluation.attempts must be a whole number of at"),
    (lambda: {"evaluation": Evaluation(check_proofs="yes")}, TypeError, "Evaluation.check_proofs must be True or"),
    (lambda: {"output": Output(3)}, TypeError, "Output.results must be a path"),
    (lambda: {"output": Output("")}, ValueError, "Output.results must not be an empty path"),
    (lambda: {"output": Output(mode="append")}, ValueError, "Output.mode must be one of new, resume, overwrite"),
    (lambda: {"output": Output(progress=1)}, TypeError, "Output.progress must be"),
    (lambda: {"output": Output(on_record=[])}, TypeError, "Output.on_record must be callable"),
    (lambda: {"output": {"results": "r.jsonl"}}, TypeError, r"output must be given as Output\(...\) or None"),
])
def test_bad_arguments_are_refused_before_anything_runs(tmp_path, arguments, error, message):
    results = tmp_path / "r.jsonl"
    args = {"theorems": GOOD, "output": Output(results, progress=False)}
    with pytest.raises(error, match=message):
        args.update(arguments())
        prove_many(args.pop("theorems"), **args)
    assert not results.exists()


# ------------------------------------------------------------------------------ starting workers

@pytest.mark.parametrize("backend", ["process", "serial"])
@pytest.mark.parametrize("timeouts, outcome", [(START_ATTEMPTS - 1, "proved"), (START_ATTEMPTS, "error")])
def test_an_environment_start_that_times_out_is_tried_again(tmp_path, backend, timeouts, outcome):
    """A start that runs out of time is no fault of the theorem's: it is tried again, and if it
    never succeeds, the record is one --resume runs again, counted in the pass rate."""
    results = tmp_path / "r.jsonl"
    todo = tasks("slow : p → p\nfine : p ∧ q → q ∧ p\n")
    report = prove_many(todo, TimingOutEnvFactory(tmp_path / "a", {"slow": timeouts}), None, NODE_BUDGET,
                        output=Output(results, progress=False), workers=Workers(backend, count=2))
    got = {r["name"]: r for r in report.records}
    assert got["fine"]["outcome"] == "proved" and "env_starts" not in got["fine"]
    slow = got["slow"]
    assert slow["outcome"] == outcome
    assert slow["env_starts"] == min(timeouts + 1, START_ATTEMPTS)
    if outcome == "error":
        assert slow["error"] == f"TimeoutError: slow did not start in time (the start timed out {START_ATTEMPTS} times)"
        assert report.summary.attempted == 2 and report.pass_rate == 0.5
        again = prove_many(todo, TimingOutEnvFactory(tmp_path / "b", {}), None, NODE_BUDGET,
                           output=Output(results, mode="resume", progress=False), workers=Workers(backend))
        assert [r["name"] for r in again.records] == ["slow"] and again.records[0]["outcome"] == "proved"


def test_environment_errors_other_than_timeouts_are_not_tried_again(tmp_path):
    from runner_helpers import PickyEnvFactory
    report = prove_many(tasks("bad_start : p → p\n"), PickyEnvFactory(), None, NODE_BUDGET,
                        output=Output(progress=False), workers=Workers("serial"))
    (record,) = report.records
    assert record["outcome"] == "init_error" and "env_starts" not in record


# Theorems of three generator calls each, and one that kills its worker.
SEVEN = "".join(f"{n} : {f}\n" for n, f in [("a", "p → p"), ("killed", "killme → killme"), ("b", "q → q"),
                                              ("c", "r → r"), ("d", "s → s"), ("e", "p ∧ q → q ∧ p"),
                                              ("f", "q ∧ p → p ∧ q")])


@pytest.mark.parametrize("fail, fail_from, calls", [
    ({2}, None, (4, 4)),      # the replacement of the killed worker fails once, then starts
    ({0}, None, (4, 4)),      # one of the first two fails once (so does nothing else)
    # no replacement ever starts: the healthy worker does the rest, and on a slow machine it may
    # finish them before the third try is due
    ((), 2, (2 + 2, 2 + 3)),
])
def test_a_worker_that_fails_to_start_is_started_again_and_the_run_goes_on(tmp_path, fail, fail_from, calls):
    folder = tmp_path / "calls"
    folder.mkdir()
    factory = FlakyGeneratorFactory(folder, fail, fail_from)
    # About a second per theorem: theorems are left for the new starts to take.
    report = prove_many(tasks(SEVEN), None, FlakyMisbehavingFactory(factory, slow=0.3), NODE_BUDGET,
                        output=Output(tmp_path / "r.jsonl", progress=False), workers=Workers(count=2))
    got = {r["name"]: r["outcome"] for r in report.records}
    assert got == {n: "crashed" if n == "killed" else "proved" for n in "a killed b c d e f".split()}
    assert calls[0] <= factory.calls() <= calls[1]


def test_workers_that_never_start_stop_the_run_after_a_few_tries(tmp_path):
    folder = tmp_path / "calls"
    folder.mkdir()
    factory = FlakyGeneratorFactory(folder, fail_from=0)
    with pytest.raises(WorkerStartError, match="the model server is away"):
        prove_many(tasks(SEVEN), None, factory, NODE_BUDGET, output=Output(progress=False),
                   workers=Workers(count=2))
    assert 3 <= factory.calls() <= 4


# ------------------------------------------------------------------------------ processes that end

def _script(tmp_path, body, name="run.py"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(body), encoding="utf-8")
    return path


def _lean_task(rig, name):
    from tarnwick.runner import Task
    repo = rig.repo
    return Task(name, "lean", url=repo.url, commit=repo.commit, file_path="Example.lean", full_name=name)


def _below(pid):
    """Every process below ``pid`` in the process tree."""
    from tarnwick.runner.lifeline import descendants
    return descendants(pid)


# Searches that would go on for an hour: the generator hangs on them.
HANGING = {f"t{i}": f"hang ∧ q{i} → q{i}" for i in range(4)}


@linux_only
@pytest.mark.parametrize("start_method, env", [("forkserver", "child"), ("spawn", "child"), ("fork", "child"),
                                               ("forkserver", "lean")])
def test_workers_and_what_they_started_end_when_the_run_is_killed(tmp_path, start_method, env):
    """Each environment runs a process of its own (in a session of its own): the fake Lean REPL
    started by LeanDojo's Dojo, or a plain child process."""
    children = tmp_path / "children"
    children.mkdir()
    if env == "lean":
        problem = tarnwick.lean_dojo_problem()
        if problem is not None:
            pytest.skip(problem)
        from tarnwick.lean.fake import FakeLean
        root = tmp_path / "lean"
        with FakeLean(root, HANGING) as rig:
            todo = [_lean_task(rig, name).identity() for name in HANGING]
        factory = f"RigLeanEnvFactory({str(root)!r}, tactic_timeout=600)"
        started = lambda: len(FakeLean(root).starts)  # noqa: E731
    else:
        todo = [{"kind": "propositional", "name": n, "formula": f} for n, f in HANGING.items()]
        factory = f"ChildProcessEnvFactory({str(children)!r})"
        started = lambda: len(children_started(children))  # noqa: E731
    script = _script(tmp_path, f"""
        from procs_helpers import ChildProcessEnvFactory
        from runner_helpers import RigLeanEnvFactory, misbehaving_generator
        from tarnwick.runner import Output, ProcessBackend, Task, Workers, prove_many

        if __name__ == "__main__":
            todo = [Task(**{{k: v for k, v in t.items()}}) for t in {todo!r}]
            prove_many(todo, {factory}, misbehaving_generator, {{"max_tree_nodes": 600, "max_time": 3000}},
                       output=Output(progress=False),
                       workers=Workers(ProcessBackend(2, start_method={start_method!r}), kill_after=None))
        """)
    proc = subprocess.Popen([sys.executable, str(script)], env=_env(), start_new_session=True,
                            stderr=subprocess.DEVNULL)
    ours = []
    try:
        assert _wait_for(lambda: started() >= 2), "the environments did not start"
        ours = _below(proc.pid)
        # two workers (with the fork server, it and the resource tracker too), what the two environments started
        assert len(ours) >= 4
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        _wait_for(lambda: not any(_running(p) for p in ours), 20)
        assert [p for p in ours if _running(p)] == []
    finally:
        for p in ours:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass


@linux_only
def test_a_worker_killed_for_not_answering_takes_its_environment_along(tmp_path):
    children = tmp_path / "children"
    children.mkdir()
    report = prove_many(tasks("stuck : hang → hang\n"), ChildProcessEnvFactory(children), misbehaving_generator,
                        NODE_BUDGET, output=Output(progress=False), workers=Workers(count=1, kill_after=1.5))
    assert report.records[0]["outcome"] == "crashed"
    (child,) = children_started(children)
    try:
        assert _wait_for(lambda: not _running(child), 10)
    finally:
        if _running(child):
            os.kill(child, signal.SIGKILL)


@pytest.mark.parametrize("start_method", ["forkserver", "spawn"])
def test_ctrl_c_while_workers_start_prints_no_traceback(tmp_path, start_method):
    marks = tmp_path / "marks"
    marks.mkdir()
    # A module that takes seconds to import, where a worker starts: preloaded by the fork server,
    # or (spawn) imported by the worker as it unpickles the generator factory.
    script = _script(tmp_path, f"""
        import os
        import sys
        import procs_helpers
        from tarnwick.runner import Output, ProcessBackend, Workers, backends, example_tasks, prove_many

        if __name__ == "__main__":
            os.environ["TARNWICK_TEST_SLOW_IMPORT"] = "3"
            backends.PRELOAD = backends.PRELOAD + ["procs_helpers"]
            os.mkdir({str(tmp_path / "calls")!r})
            factory = procs_helpers.FlakyGeneratorFactory({str(tmp_path / "calls")!r})
            report = prove_many(example_tasks(), None, factory, output=Output(progress=False),
                                workers=Workers(ProcessBackend(2, start_method={start_method!r})))
            print("interrupted" if report.interrupted else "finished", file=sys.stderr)
        """)
    proc = subprocess.Popen([sys.executable, str(script)], env=_env(TARNWICK_TEST_IMPORT_MARKS=str(marks)),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert _wait_for(lambda: any(m.name != f"imported-{proc.pid}" for m in marks.iterdir()))
        os.killpg(proc.pid, signal.SIGINT)  # what Ctrl-C on the terminal does
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
    assert err == "interrupted\n"


@pytest.mark.parametrize("start_method", ["forkserver", "spawn"])
def test_a_script_without_the_main_guard_is_told_how_to_mend_it(tmp_path, start_method):
    if start_method not in __import__("multiprocessing").get_all_start_methods():
        pytest.skip(f"no {start_method} here")
    results = tmp_path / "r.jsonl"
    script = _script(tmp_path, f"""
        from tarnwick.runner import Output, ProcessBackend, Workers, example_tasks, prove_many

        prove_many(example_tasks()[:2], output=Output({str(results)!r}, progress=False),
                   workers=Workers(ProcessBackend(1, start_method={start_method!r})))
        """, name="unguarded.py")
    done = subprocess.run([sys.executable, str(script)], env=_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("tarnwick.errors.WorkerStartError: workers cannot start:")
    assert "if __name__ == \"__main__\":" in last and str(script) in last
    assert [r["name"] for r in read_results(results).records] == [] and len(read_results(results).runs) == 1


def test_the_guarded_script_runs(tmp_path):
    script = _script(tmp_path, """
        from tarnwick.runner import Output, ProcessBackend, Workers, example_tasks, prove_many

        if __name__ == "__main__":
            report = prove_many(example_tasks()[:2], output=Output(progress=False), workers=Workers(ProcessBackend(1)))
            print(report.summary.proved)
        """)
    done = subprocess.run([sys.executable, str(script)], env=_env(), capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "2\n"), done.stderr



# ------------------------------------------------------------------------------ Lean

@pytest.mark.parametrize("hangs, outcome", [(1, "proved"), (START_ATTEMPTS, "error")])
def test_a_lean_start_that_times_out_is_tried_again(tmp_path, hangs, outcome):
    problem = tarnwick.lean_dojo_problem()
    if problem is not None:
        pytest.skip(problem)
    from procs_helpers import HangingStartLeanEnvFactory
    from tarnwick.lean.fake import FakeLean
    root, results = tmp_path / "lean", tmp_path / "r.jsonl"
    with FakeLean(root) as rig:
        todo = [_lean_task(rig, "and_swap")]
    report = prove_many(todo, HangingStartLeanEnvFactory(root, hangs), None, NODE_BUDGET,
                        output=Output(results, progress=False), workers=Workers("serial"))
    (record,) = report.records
    assert record["outcome"] == outcome and record["env_starts"] == hangs + (outcome == "proved")
    if outcome == "error":
        assert record["error"] == (f"DojoInitError: Timeout during initialization (the start timed out "
                                   f"{START_ATTEMPTS} times)")
        again = prove_many(todo, HangingStartLeanEnvFactory(root, 0), None, NODE_BUDGET,
                           output=Output(results, mode="resume", progress=False), workers=Workers("serial"))
        assert [r["outcome"] for r in again.records] == ["proved"]

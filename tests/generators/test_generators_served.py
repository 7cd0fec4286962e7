"""ServedTacticGenerator against a real vLLM server on the CPU serving openai-community/gpt2 as
"gpt2" (.ci/vllm.sh starts one and gives its URL in TARNWICK_TEST_VLLM_URL; without it these
tests skip). Faults the server would not show on its own (busy answers, dropped connections, a
server that hangs or ignores n) come from a relay on 127.0.0.1 that passes requests on to it."""

import json
import math
import os
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

httpx = pytest.importorskip("httpx")

from tarnwick.generators import ServedTacticGenerator, ServerError  # noqa: E402

URL = os.environ.get("TARNWICK_TEST_VLLM_URL")
pytestmark = pytest.mark.skipif(not URL, reason="no vLLM server given (TARNWICK_TEST_VLLM_URL; see .ci/vllm.sh)")

TEMPLATE = "Lean goal:\n{state}\nNext tactic:"
STATES = ["p q : Prop\nhp : p\n⊢ p ∨ q", "⊢ p → p", "a b : Nat\nh : a = b\n⊢ b = a", "⊢ True",
          "x : Nat\n⊢ x + 0 = x", "⊢ ¬False"]


def make(url=None, **options):
    options = {"model": "gpt2", "template": TEMPLATE, "max_output_len": 16, "timeout": 120.0, **options}
    return ServedTacticGenerator(url or URL, **options)


class Relay(ThreadingHTTPServer):
    """Passes requests on to the vLLM server and keeps what went through. ``fail``: statuses to
    answer in its stead, one per request; ``drop``: requests whose connection is closed
    unanswered; ``stall``: never answer; ``single``: ask the server for one completion whatever
    n was (as servers that ignore n answer); ``together``: hold each completion request until
    that many are in flight."""

    daemon_threads = True

    def __init__(self, upstream):
        super().__init__(("127.0.0.1", 0), RelayHandler)
        self.upstream = upstream.rstrip("/")
        self.url = f"http://127.0.0.1:{self.server_address[1]}/v1"
        self.fail, self.drop, self.stall, self.single = [], 0, False, False
        self.together = None
        self.requests, self.answers = [], []
        self.lock = threading.Lock()
        self.stop_stalling = threading.Event()


class RelayHandler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _relay(self, method):
        relay: Relay = self.server
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length)) if length else None
        with relay.lock:
            relay.requests.append({"path": self.path, "body": body, "auth": self.headers.get("Authorization")})
            fail = relay.fail.pop(0) if relay.fail else None
            drop = relay.drop > 0
            relay.drop -= drop
        if relay.stall:
            relay.stop_stalling.wait(30)
            return
        if drop:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if fail is not None:
            self._answer(fail, {"error": {"message": f"relay answers {fail}"}}, {"Retry-After": "0"})
            return
        if relay.together is not None and method == "POST":
            relay.together.wait()  # a BrokenBarrierError fails the request: they did not come together
        if relay.single and body is not None:
            body = dict(body, n=1)
        answer = httpx.request(method, relay.upstream + self.path.removeprefix("/v1"), json=body, timeout=120)
        with relay.lock:
            relay.answers.append(answer.json())
        self._answer(answer.status_code, answer.json())

    def _answer(self, status, data, headers=()):
        payload = json.dumps(data).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        for k, v in dict(headers).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(payload)

    def do_GET(self):
        self._relay("GET")

    def do_POST(self):
        self._relay("POST")


@pytest.fixture
def relay():
    server = Relay(URL)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.stop_stalling.set()
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def gpt2():
    transformers = pytest.importorskip("transformers")
    tokenizer = transformers.AutoTokenizer.from_pretrained("openai-community/gpt2")
    model = transformers.AutoModelForCausalLM.from_pretrained("openai-community/gpt2").eval()
    return tokenizer, model


# ---------------------------------------------------------------- answers and scores

def test_n_samples_are_scored_by_the_sum_of_the_models_own_log_probabilities(relay, gpt2):
    import torch

    tokenizer, model = gpt2
    gen = make(relay.url, temperature=1.5)
    state = STATES[0]
    pairs = gen.generate_tactics_with_probs(state, n=8)
    (request,), (answer,) = relay.requests, relay.answers
    assert request["body"]["n"] == 8 and len(answer["choices"]) == 8  # n honoured, in one request
    assert 1 <= len(pairs) <= 8 and len({t for t, _ in pairs}) == len(pairs)
    assert [p for _, p in pairs] == sorted((p for _, p in pairs), reverse=True)
    sums = {}  # of equal tactics, the best-scored one is kept
    for choice in answer["choices"]:
        text, total = choice["text"].strip(), sum(choice["logprobs"]["token_logprobs"])
        sums[text] = max(total, sums.get(text, -math.inf))
    for tactic, prob in pairs:
        assert math.log(prob) == pytest.approx(sums[tactic], abs=1e-6)
    # the server's log-probabilities are transformers' own (before the temperature of 1.5)
    prompt_ids = tokenizer(TEMPLATE.format(state=state)).input_ids
    compared = 0
    for choice in answer["choices"]:
        lp = choice["logprobs"]
        ids = tokenizer("".join(lp["tokens"])).input_ids
        if [tokenizer.decode([i]) for i in ids] != lp["tokens"]:  # not the canonical tokenization
            continue
        with torch.no_grad():
            logp = model(torch.tensor([prompt_ids + ids])).logits.log_softmax(-1)[0]
        ours = [logp[len(prompt_ids) - 1 + k, t].item() for k, t in enumerate(ids)]
        assert ours == pytest.approx(lp["token_logprobs"], abs=2e-3)
        compared += 1
    assert compared


def test_a_batch_is_concurrent_requests_all_in_flight(relay):
    relay.together = threading.Barrier(len(STATES), timeout=60)
    gen = make(relay.url)
    gen.bind("my_theorem")
    answer = gen.generate_tactics_with_probs_batch(STATES, n=3)
    assert len(answer) == len(STATES) and all(len(pairs) <= 3 for pairs in answer)
    assert any(answer)  # (a state whose samples are all empty lines has no tactic)
    prompts = sorted(r["body"]["prompt"] for r in relay.requests)
    assert prompts == sorted(TEMPLATE.format(state=s) for s in STATES)
    assert not any("seed" in r["body"] for r in relay.requests)  # not asked for


def test_seeded_requests_and_rollouts_give_n_tactics(relay):
    # seeded=True: the requests carry the generator's seeds (the server's sampling then repeats as
    # far as its batching with other requests lets it, which a test sharing the server cannot show)
    def seeds(seed):
        relay.requests.clear()
        make(relay.url, seed=seed, seeded=True).generate_tactics_with_probs_batch(STATES[:2], n=2)
        return sorted(r["body"]["seed"] for r in relay.requests)

    assert seeds(4) == seeds(4) != seeds(5)
    greedy = make()
    assert len(greedy.generate_tactics(STATES[1], n=1)) == 1
    assert greedy.generate_tactics(STATES[1], n=1) == greedy.generate_tactics(STATES[1], n=1)
    assert len(greedy.generate_tactics(STATES[1], n=3)) == 3
    assert len(make(rollout="sample").generate_tactics(STATES[1], n=4)) == 4


def test_a_server_that_ignores_n_is_asked_n_times_with_distinct_seeds(relay):
    relay.single = True
    gen = make(relay.url)
    pairs = gen.generate_tactics_with_probs(STATES[0], n=4)
    assert gen.ignores_n and 1 <= len(pairs) <= 4
    ns = [r["body"]["n"] for r in relay.requests]
    assert ns == [4, 1, 1, 1]
    seeds = [r["body"].get("seed") for r in relay.requests[1:]]
    assert None not in seeds and len(set(seeds)) == 3
    relay.requests.clear()
    gen.generate_tactics_with_probs_batch(STATES[:2], n=3)  # from then on, one completion a request
    assert [r["body"]["n"] for r in relay.requests] == [1] * 6


def test_the_model_from_the_server_and_the_key_from_the_environment(relay, monkeypatch):
    monkeypatch.setenv("TARNWICK_TEST_KEY", "sekrit")
    gen = ServedTacticGenerator(relay.url, template=TEMPLATE, api_key_env="TARNWICK_TEST_KEY", max_output_len=4)
    assert gen.generate_tactics(STATES[1])
    assert gen.model == "gpt2"
    assert [r["path"] for r in relay.requests] == ["/v1/models", "/v1/completions"]
    assert {r["auth"] for r in relay.requests} == {"Bearer sekrit"}


# ---------------------------------------------------------------- faults

@pytest.mark.parametrize("fail, drop, retries, succeeds", [
    ([503, 429, 500], 0, 4, True),     # busy, then answers
    ([], 2, 4, True),                  # connections dropped mid-request, then answers
    ([503, 503, 503], 0, 2, False),    # still busy after the retries
])
def test_busy_servers_and_lost_connections_are_retried(relay, fail, drop, retries, succeeds):
    relay.fail, relay.drop = list(fail), drop
    gen = make(relay.url, retries=retries, backoff=0.01)
    if succeeds:
        assert gen.generate_tactics(STATES[1])
        assert len(relay.requests) == len(fail) + drop + 1
    else:
        with pytest.raises(ServerError, match=rf"{relay.url}/completions: no answer after 3 attempts: HTTP 503"):
            gen.generate_tactics(STATES[1])
        assert len(relay.requests) == 3


@pytest.mark.parametrize("options, status", [
    ({"model": "no-such-model"}, 404),
    ({"max_output_len": 5000}, 400),  # beyond the server's --max-model-len
])
def test_other_client_errors_name_url_and_status_at_once(relay, options, status):
    gen = make(relay.url, **options)
    with pytest.raises(ServerError, match=rf"^{relay.url}/completions: HTTP {status}: \S"):
        gen.generate_tactics_with_probs(STATES[0], n=2)
    assert len(relay.requests) == 1


def test_a_dead_or_hung_server_ends_the_call():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = f"http://127.0.0.1:{s.getsockname()[1]}/v1"
    with pytest.raises(ServerError, match="no answer after 2 attempts: ConnectError"):
        make(closed, retries=1, backoff=0.01).generate_tactics(STATES[0])


def test_a_server_that_stops_answering_mid_search_fails_the_search(relay):
    from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout
    from tarnwick.prover import PropositionalEnv, initial_state

    gen = make(relay.url, timeout=1.0, retries=1, backoff=0.01, max_output_len=6)
    search = MCTS_GuidedRollout(PropositionalEnv(), gen, batch_size=2, num_tactics_to_expand=2,
                                max_rollout_depth=2, max_tree_nodes=1000, max_time=0)
    relay.stall = True
    with pytest.raises(ServerError, match="ReadTimeout"):
        search.search(initial_state("p → p"))


# ---------------------------------------------------------------- searches and the runner

def test_searches_and_runner_workers_use_the_server():
    from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout
    from tarnwick.prover import PropositionalEnv, initial_state
    from tarnwick.runner import Output, ServedGeneratorFactory, Task, Workers, prove_many

    search = MCTS_GuidedRollout(PropositionalEnv(), make(max_output_len=8), batch_size=4, num_tactics_to_expand=4,
                                max_rollout_depth=2, max_tree_nodes=12, max_time=120)
    result = search.search(initial_state("p → q → p"))
    assert result.generator_calls > 0 and result.outcome in ("proved", "failed", "out_of_nodes")

    factory = ServedGeneratorFactory(URL, (("model", "gpt2"), ("template", TEMPLATE), ("max_output_len", 8)))
    tasks = [Task(f"t{i}", "propositional", formula=f) for i, f in enumerate(["p → p", "p ∧ q → q"])]
    report = prove_many(tasks, generator_factory=factory,
                        search_options={"max_tree_nodes": 8, "max_time": 120, "batch_size": 2,
                                        "num_tactics_to_expand": 2, "max_rollout_depth": 2},
                        output=Output(progress=False), workers=Workers(count=2))
    assert sorted(r["name"] for r in report.records) == ["t0", "t1"]
    assert all(r["outcome"] in ("proved", "failed", "out_of_nodes") for r in report.records), report.records

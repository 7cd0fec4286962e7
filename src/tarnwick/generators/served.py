"""A tactic generator over a model behind an OpenAI-compatible completions endpoint (vLLM,
SGLang, llama.cpp's server, ollama, ...).

Each state is one ``POST {base_url}/completions`` asking for ``n`` samples with the sampled
tokens' log-probabilities; a batch of states is that many requests, all in flight at once (a
thread each, one pooled HTTP client), so that the server batches them with each other and with
the requests of the runner's other workers. The HTTP client is httpx: one thread-safe client with
a bounded pool of keep-alive connections, separate connect, read, write and pool timeouts (so a
dead server ends a call instead of hanging it), and distinct error types for transport failures
and HTTP statuses, which the retry policy below needs.
"""

from __future__ import annotations

import math
import os
import random
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Dict, Iterable, List, Optional, Tuple

from .formats import PromptFormat, prompt_format
from .hf import ModelGenerator, _check_n, _check_sampling, _check_text, distinct_best

__all__ = ["ServedTacticGenerator", "ServerError"]

_RETRIED = (429, 500, 502, 503, 504)


from tarnwick.errors import ServerError  # noqa: E402  (the package's errors, defined together)


def _require_httpx():
    try:
        import httpx
    except ImportError as e:
        raise ImportError(f"ServedTacticGenerator needs httpx ({e}); install the extra with: "
                          "pip install 'tarnwick[served]'") from e
    return httpx


def _positive(name: str, value: Any, *, integer: bool = False, allow_zero: bool = False) -> None:
    ok_type = (isinstance(value, int) if integer else isinstance(value, (int, float))) and not isinstance(value, bool)
    if not ok_type or not math.isfinite(value) or value < 0 or (value == 0 and not allow_zero):
        kind = "integer" if integer else "number"
        raise ValueError(f"{name} must be a {'non-negative' if allow_zero else 'positive'} {kind}, not {value!r}")


class ServedTacticGenerator(ModelGenerator):
    """Proposes tactics with a model served at ``base_url`` (e.g. ``http://127.0.0.1:8000/v1``).

    ``model`` is the served model's name (``None``: the only model that ``/models`` lists); the
    key, if the server wants one, is read from the environment variable ``api_key_env`` at each
    request (nothing is sent when it is unset). Prompts are made as for
    :class:`~tarnwick.generators.HFTacticGenerator` (``preset``, ``template``, ``stop``; default:
    BFS-Prover's format), and the server is asked to stop at the format's stops.

    Expansion asks for ``max(num_samples, n)`` samples per state at ``temperature`` and ``top_p``,
    with their log-probabilities; equal tactics are merged, and up to ``n`` are returned, best
    first, with the probability ``exp(score)``. The score is the sum of the log-probabilities the
    server reports for the completion's tokens (the stop's token included), divided by their
    number raised to ``length_penalty``. vLLM reports the model's own log-probabilities, before
    temperature and top-p (its default ``logprobs-mode`` ``raw_logprobs``), so the score is the
    model's, whatever the temperature. Rollouts ask for the greedy completion (temperature 0;
    ``rollout="greedy"``, the rest sampled when ``n`` > 1) or for ``n`` samples at ``temperature``
    (``rollout="sample"``). With ``seeded=True`` each request carries a seed from the generator's
    random stream (``seed``, :meth:`reseed`), so that a server answers a run the same way again
    (as far as its batching lets it); off by default, since per-request seeds slow a server's
    sampling and crash vLLM 0.32's CPU engine under load.

    A server that ignores ``n`` (it answers one completion where several were asked for) is
    asked as many times as needed, with distinct seeds (whatever ``seeded`` says: such servers
    may sample with a fixed seed), from then on.

    Each request may take ``timeout`` seconds (``connect_timeout`` to connect). Connection
    errors, timeouts, 429 and 5xx answers are retried up to ``retries`` times, after
    ``backoff`` · 2^k seconds (or the server's Retry-After), so a restarting server is waited
    for; any other 4xx, or a failure after the retries, raises :class:`ServerError` naming the
    URL and the status. At most ``max_concurrency`` requests are in flight at once.
    """

    def __init__(self, base_url: str, model: Optional[str] = None, *, preset: Optional[str] = None,
                 template: Optional[str] = None, stop: Any = None, num_samples: Optional[int] = None,
                 temperature: float = 1.0, top_p: float = 1.0, max_output_len: int = 128,
                 length_penalty: float = 0.0, rollout: str = "greedy", seed: int = 0,
                 seeded: bool = False, api_key_env: Optional[str] = "OPENAI_API_KEY", timeout: float = 60.0,
                 connect_timeout: float = 5.0, retries: int = 4, backoff: float = 0.5,
                 max_concurrency: int = 64):
        if not isinstance(base_url, str) or not base_url.startswith(("http://", "https://")):
            raise ValueError(f"base_url must be an http:// or https:// URL, not {base_url!r}")
        if model is not None and (not isinstance(model, str) or not model):
            raise ValueError(f"model must be a served model's name, not {model!r}")
        if num_samples is not None:
            _positive("num_samples", num_samples, integer=True)
        _positive("temperature", temperature)
        _check_sampling(top_p, length_penalty, rollout)
        _positive("max_output_len", max_output_len, integer=True)
        _positive("timeout", timeout)
        _positive("connect_timeout", connect_timeout)
        _positive("retries", retries, integer=True, allow_zero=True)
        _positive("backoff", backoff, allow_zero=True)
        _positive("max_concurrency", max_concurrency, integer=True)
        self.format: PromptFormat = prompt_format(preset, template, stop, causal=True)
        self.base_url = base_url.rstrip("/")
        self.model = model
        self.num_samples = num_samples
        self.temperature = float(temperature)
        self.top_p = float(top_p)
        self.max_output_len = max_output_len
        self.length_penalty = float(length_penalty)
        self.rollout = rollout
        self.seed = seed
        self.seeded = bool(seeded)
        self.api_key_env = api_key_env
        self.timeout = float(timeout)
        self.connect_timeout = float(connect_timeout)
        self.retries = retries
        self.backoff = float(backoff)
        self.max_concurrency = max_concurrency
        self.theorem_name: Optional[str] = None
        self.ignores_n = False
        self._rng = random.Random(seed)
        self._client = self._pool = None
        self._lock = threading.Lock()

    def close(self) -> None:
        """Closes the connections and the request threads (a later call opens them again)."""
        with self._lock:
            client, pool, self._client, self._pool = self._client, self._pool, None, None
        if pool is not None:
            pool.shutdown(wait=False)
        if client is not None:
            client.close()

    _TRANSIENT = ("_client", "_pool", "_lock")

    def _reset_transient(self) -> None:
        self._client = self._pool = None
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        return f"ServedTacticGenerator({self.base_url!r}, model={self.model!r}, rollout={self.rollout!r})"

    # ------------------------------------------------------------------ HTTP

    def _open(self):
        with self._lock:
            if self._client is None:
                httpx = _require_httpx()
                limits = httpx.Limits(max_connections=self.max_concurrency,
                                      max_keepalive_connections=self.max_concurrency)
                timeout = httpx.Timeout(self.timeout, connect=self.connect_timeout)
                self._client = httpx.Client(timeout=timeout, limits=limits)
                self._pool = ThreadPoolExecutor(self.max_concurrency, thread_name_prefix="tarnwick-served")
            return self._client, self._pool

    def _headers(self) -> Dict[str, str]:
        key = os.environ.get(self.api_key_env) if self.api_key_env else None
        return {"Authorization": f"Bearer {key}"} if key else {}

    def _request(self, method: str, path: str, body: Optional[dict] = None) -> dict:
        """One request's JSON answer, with retries on connection errors, timeouts, 429 and 5xx."""
        httpx = _require_httpx()
        client, _ = self._open()
        url = f"{self.base_url}{path}"
        last = "no answer"
        for attempt in range(self.retries + 1):
            delay = self.backoff * 2 ** attempt
            try:
                response = client.request(method, url, json=body, headers=self._headers())
            except httpx.TransportError as e:  # refused, reset, timed out, the server gone mid-answer
                last = f"{type(e).__name__}: {e or 'no detail'}"
            else:
                status = response.status_code
                if status < 400:
                    try:
                        return response.json()
                    except ValueError:
                        raise ServerError(f"{url}: HTTP {status}, but the answer is not JSON: "
                                          f"{response.text[:200]!r}") from None
                message = _error_message(response)
                if status not in _RETRIED:
                    raise ServerError(f"{url}: HTTP {status}: {message}")
                last = f"HTTP {status}: {message}"
                retry_after = response.headers.get("retry-after", "")
                if retry_after.replace(".", "", 1).isdigit():
                    delay = min(float(retry_after), 60.0)
            if attempt < self.retries:
                time.sleep(delay * (0.75 + 0.5 * random.random()))
        raise ServerError(f"{url}: no answer after {self.retries + 1} attempts: {last}")

    def _model_name(self) -> str:
        if self.model is None:
            listed = [m.get("id") for m in self._request("GET", "/models").get("data", [])]
            if len(listed) != 1:
                raise ServerError(f"{self.base_url}/models lists {listed}; name the model to use")
            self.model = listed[0]
        return self.model

    def _complete(self, model: str, prompt: str, n: int, temperature: float, seed: Optional[int]) -> List[dict]:
        body = {"model": model, "prompt": prompt, "n": n, "max_tokens": self.max_output_len,
                "temperature": temperature, "top_p": self.top_p if temperature > 0 else 1.0, "logprobs": 0}
        if seed is not None:
            body["seed"] = seed
        if self.format.stop:
            body["stop"] = list(self.format.stop)
        choices = self._request("POST", "/completions", body).get("choices")
        if not isinstance(choices, list):
            raise ServerError(f"{self.base_url}/completions answered without a list of choices")
        return choices

    def _run(self, prompts: List[str], jobs: List[Tuple[int, int, Optional[int]]], temperature: float,
             into: List[List[dict]]) -> None:
        """Sends every (prompt index, n, seed) job at once; adds each answer's choices to ``into``."""
        _, pool = self._open()
        model = self._model_name()  # asked of the server once, before the requests go out together
        futures = [(i, n, pool.submit(self._complete, model, prompts[i], n, temperature, seed))
                   for i, n, seed in jobs]
        try:
            for i, n, future in futures:
                into[i].extend(future.result()[:n])
        finally:
            for _, _, future in futures:
                future.cancel()

    def _all(self, texts: List[str], n: int, temperature: float) -> List[List[Tuple[str, float]]]:
        """(tactic, score) pairs of n completions per text, every request in flight at once. A
        server that ignores n answers one completion to a request for several: the rest are then
        asked for one by one, with distinct seeds, and so is everything from then on."""
        prompts = [self.format.render(t, self.theorem_name) for t in texts]
        seeds = [self._rng.getrandbits(31) for _ in texts]
        answers: List[List[dict]] = [[] for _ in texts]
        if self.ignores_n and n > 1:
            jobs: List[Tuple[int, int, Optional[int]]] = [(i, 1, seeds[i] + k) for i in range(len(texts))
                                                          for k in range(n)]
        else:
            jobs = [(i, n, seeds[i] if self.seeded else None) for i in range(len(texts))]
        self._run(prompts, jobs, temperature, answers)
        short = [i for i, a in enumerate(answers) if len(a) < n]
        if short and n > 1 and not self.ignores_n:
            if any(len(answers[i]) == 1 for i in short):
                self.ignores_n = True
            self._run(prompts, [(i, 1, seeds[i] + k) for i in short for k in range(len(answers[i]), n)],
                      temperature, answers)
        return [[self._tactic_and_score(c, p, t) for c in choices]
                for choices, p, t in zip(answers, prompts, texts)]

    def _tactic_and_score(self, choice: dict, prompt: str, text: str) -> Tuple[str, float]:
        completion = choice.get("text") or ""
        tactic, start, _ = self.format.extract(completion, prompt, text)
        logprobs = choice.get("logprobs") or {}
        values = logprobs.get("token_logprobs") or []
        offsets = logprobs.get("text_offset") or []
        if start and len(offsets) == len(values):  # an echo of the prompt is not the tactic's
            base = offsets[0] if offsets else 0
            keep = [k for k, o in enumerate(offsets) if o - base >= start]
            first = max(keep[0] - 1, 0) if keep else len(values)
            values = values[first:]
        values = [v for v in values if isinstance(v, (int, float))]
        total = float(sum(values)) if values else float("-inf")
        if self.length_penalty and values:
            total /= len(values) ** self.length_penalty
        return tactic, total

    # ------------------------------------------------------------------ the generator protocol

    def generate_tactics_with_probs_batch(self, state_strs: Iterable[str], n: int = 8) -> List[List[Tuple[str, float]]]:
        texts = [_check_text(t) for t in state_strs]
        n = _check_n(n)
        if not texts or n == 0:
            return [[] for _ in texts]
        width = max(self.num_samples or n, n)
        answers = self._all(texts, width, self.temperature)
        return [distinct_best([t for t, _ in pairs], [s for _, s in pairs], n) for pairs in answers]

    def generate_tactics(self, state_str: str, n: int = 1) -> List[str]:
        """Exactly ``n`` tactics for the state text (a rollout runs the first)."""
        _check_text(state_str)
        n = _check_n(n)
        if n == 0:
            return []
        if self.rollout == "sample":
            pairs = self._all([state_str], n, self.temperature)[0]
        else:  # servers refuse several greedy completions of one prompt: the rest are sampled
            pairs = self._all([state_str], 1, 0.0)[0]
            if n > 1:
                pairs += self._all([state_str], n - 1, self.temperature)[0]
        return [t for t, _ in pairs]


def _error_message(response) -> str:
    try:
        data = response.json()
        error = data.get("error", data) if isinstance(data, dict) else data
        message = error.get("message", error) if isinstance(error, dict) else error
        return " ".join(str(message).split())[:300]
    except ValueError:
        return " ".join(response.text.split())[:300] or response.reason_phrase

"""A tactic generator over a Hugging Face sequence-to-sequence model (ByT5, T5, ...).

The model reads a proof state's text and writes one tactic. :class:`HFTacticGenerator` gives the
search the three methods it calls: beam search with probabilities for expansion, one padded
``generate`` call for a whole batch of states, and greedy or seeded sampled decoding for rollouts.

``torch`` and ``transformers`` are imported when a generator is made (or unpickled and first
used), never when this module is imported, so the package loads without them.
"""

from __future__ import annotations

import math
import os
import random
from typing import Any, Iterable, List, Optional, Sequence, Tuple

__all__ = ["HFTacticGenerator", "ModelLoadError"]

_EXTRA_HINT = "install the extra with: pip install 'tarnwick[hf]' (torch and transformers)"
_TRUE = {"1", "ON", "YES", "TRUE"}
_ROLLOUT_MODES = ("greedy", "sample")
_HUB_PROBE_TIMEOUT = 5.0  # seconds


from tarnwick.errors import ModelLoadError  # noqa: E402  (the package's errors, defined together)


def _require():
    """torch and transformers, or an ImportError that says how to get them."""
    try:
        import transformers  # first: without it there is no need to pay for importing torch
        import torch
    except ImportError as e:
        raise ImportError(f"HFTacticGenerator needs torch and transformers ({e}); {_EXTRA_HINT}") from e
    return torch, transformers


def hub_offline() -> bool:
    """Whether HF_HUB_OFFLINE (or TRANSFORMERS_OFFLINE) is set, read now rather than at import."""
    value = os.environ.get("HF_HUB_OFFLINE") or os.environ.get("TRANSFORMERS_OFFLINE") or ""
    return value.strip().upper() in _TRUE


def _hub_unreachable(timeout: float) -> Optional[str]:
    """Why the hub cannot be reached, or None when it answers (any HTTP status counts).

    One request with a short timeout, through the hub client's own session (so proxies set in
    the environment apply): loading from an unreachable hub would otherwise retry with back-off
    for the better part of a minute per file before giving up.
    """
    from huggingface_hub import constants
    from huggingface_hub.utils import get_session

    try:
        get_session().head(constants.ENDPOINT, timeout=timeout)
    except Exception as e:  # connection refused, name resolution, timeout, TLS, ...
        return f"{constants.ENDPOINT}: {e or type(e).__name__}"
    return None


def _looks_like_path(name: str) -> bool:
    # Hub ids are "name" or "owner/name"; anything else is meant as a place on disk.
    return (name.startswith(("/", "./", "../", "~", "."))
            or name.count("/") > 1
            or (os.sep != "/" and os.sep in name)
            or (os.altsep is not None and os.altsep != "/" and os.altsep in name))


def _resolve_source(source: Any) -> Tuple[str, bool]:
    """(where to load from, whether it is a local directory); refuses paths that lead nowhere."""
    if isinstance(source, os.PathLike):
        source = os.fspath(source)
    if not isinstance(source, str) or not source.strip():
        raise TypeError(f"a model must be named by a directory or a hub name, not {source!r}")
    expanded = os.path.expanduser(source)
    if os.path.isdir(expanded):
        return expanded, True
    if os.path.exists(expanded):
        raise ModelLoadError(f"{source!r} is a file; a model is loaded from the directory that "
                             "save_pretrained wrote (or from a hub name)")
    if _looks_like_path(source):
        raise ModelLoadError(f"no model directory at {source!r}")
    return source, False


def _check_n(n: Any) -> int:
    if isinstance(n, bool) or not isinstance(n, int) or n < 0:
        raise ValueError(f"n must be a non-negative integer, not {n!r}")
    return n


def _check_text(text: Any) -> str:
    if not isinstance(text, str):
        raise TypeError(f"a state must be given as its text, not {type(text).__name__}")
    return text


def distinct_best(texts: Sequence[str], scores: Sequence[float], n: int) -> List[Tuple[str, float]]:
    """Up to ``n`` (tactic, exp(score)) pairs, best score first: tactics are stripped, empty ones
    dropped, and of equal tactics only the best-scored one is kept."""
    order = sorted(range(len(texts)), key=lambda i: -scores[i])  # stable: ties keep beam order
    out: List[Tuple[str, float]] = []
    seen = set()
    for i in order:
        tactic = texts[i].strip()
        if not tactic or tactic in seen:
            continue
        seen.add(tactic)
        out.append((tactic, math.exp(scores[i])))
        if len(out) == n:
            break
    return out


class HFTacticGenerator:
    """Proposes tactics with a sequence-to-sequence model from Hugging Face ``transformers``.

    ``model_name_or_path`` is a directory written by ``save_pretrained`` or a hub name, at
    ``revision``, cached in ``cache_dir`` (default: the hub client's cache); ``tokenizer`` names
    the tokenizer when it lives elsewhere. A hub name is loaded from the cache alone when
    ``HF_HUB_OFFLINE=1`` (read at each load) or when one quick request finds the hub unreachable.
    Loading happens here, so a bad name fails at construction with :class:`ModelLoadError`.

    Expansion (:meth:`generate_tactics_with_probs`, :meth:`generate_tactics_with_probs_batch`)
    runs beam search of width ``max(num_beams, n)`` (``num_beams=None``: width ``n``) and keeps up
    to ``n`` distinct non-empty tactics, best first, each with the probability ``exp(score)``;
    with ``length_penalty=0.0`` the score is the sum of the tactic's token log-probabilities, so
    the probability is the model's probability of the whole tactic. A batch is one padded
    ``generate`` call. Rollouts (:meth:`generate_tactics`) decode greedily (``rollout="greedy"``)
    or sample at ``temperature`` (``rollout="sample"``) from a random stream seeded by ``seed``,
    without touching torch's global random state.

    Inputs longer than ``max_input_len`` tokens are cut (on the tokenizer's truncation side,
    which ``truncation_side`` can set: ``"left"`` keeps the goal of a long state); tactics are at
    most ``max_output_len`` tokens. ``device`` is a torch device name (``None``: the first GPU if
    there is one, else the CPU).

    A generator pickles as its settings and the state of its random stream, never as weights:
    the copy loads the model again, from the same name, when it is first used.
    """

    # Loaded by _load (None while unloaded, after close or pickling): transformers' objects.
    model: Any
    tokenizer: Any
    device: Any

    def __init__(self, model_name_or_path: Any, *, num_beams: Optional[int] = None,
                 max_input_len: int = 2048, max_output_len: int = 256, length_penalty: float = 0.0,
                 device: Any = None, rollout: str = "greedy", temperature: float = 1.0,
                 seed: int = 0, tokenizer: Any = None, revision: Optional[str] = None,
                 cache_dir: Any = None, truncation_side: Optional[str] = None):
        if num_beams is not None and (isinstance(num_beams, bool) or not isinstance(num_beams, int) or num_beams < 1):
            raise ValueError(f"num_beams must be a positive integer or None, not {num_beams!r}")
        for name, value in (("max_input_len", max_input_len), ("max_output_len", max_output_len)):
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError(f"{name} must be a positive integer, not {value!r}")
        if rollout not in _ROLLOUT_MODES:
            raise ValueError(f"rollout must be one of {_ROLLOUT_MODES}, not {rollout!r}")
        if not (temperature > 0 and math.isfinite(temperature)):
            raise ValueError(f"temperature must be a positive number, not {temperature!r}")
        if truncation_side not in (None, "left", "right"):
            raise ValueError(f"truncation_side must be 'left', 'right' or None, not {truncation_side!r}")
        self.model_name_or_path, self._local = _resolve_source(model_name_or_path)
        self.tokenizer_name_or_path, self._tokenizer_local = (
            (self.model_name_or_path, self._local) if tokenizer is None else _resolve_source(tokenizer))
        self.num_beams = num_beams
        self.max_input_len = max_input_len
        self.max_output_len = max_output_len
        self.length_penalty = float(length_penalty)
        self.rollout = rollout
        self.temperature = float(temperature)
        self.seed = seed
        self.revision = revision
        self.cache_dir = None if cache_dir is None else os.fspath(cache_dir)
        self.truncation_side = truncation_side
        self._device_name = None if device is None else str(device)
        self._rng = random.Random(seed)
        self.model = self.tokenizer = self.device = None
        self._load()

    def reseed(self, seed: int) -> None:
        """Starts the random stream of sampled rollouts afresh from ``seed`` (as if made with it)."""
        self.seed = seed
        self._rng = random.Random(seed)

    # ------------------------------------------------------------------ loading

    def _load(self) -> None:
        torch, transformers = _require()
        offline = hub_offline()
        unreachable = None
        if not offline and not (self._local and self._tokenizer_local):
            unreachable = _hub_unreachable(_HUB_PROBE_TIMEOUT)

        def load(loader, what: str, source: str, local: bool):
            options = {k: v for k, v in (("revision", self.revision), ("cache_dir", self.cache_dir)) if v}
            if local or offline or unreachable:
                options["local_files_only"] = True  # what the hub client falls back to, without its retries
            try:
                return loader.from_pretrained(source, **options)
            except (OSError, ValueError) as e:  # transformers reports missing files and hubs as OSError
                where = ("the directory" if local else
                         "the local cache (HF_HUB_OFFLINE is set)" if offline else
                         f"the local cache (the hub cannot be reached: {unreachable})" if unreachable else
                         "the hub")
                raise ModelLoadError(f"cannot load the {what} {source!r} from {where}: {e} Pass a directory "
                                     "written by save_pretrained, or a hub name that is reachable or "
                                     "already in the cache.") from e

        # Some versions of transformers draw random initial weights before reading the real ones.
        with torch.random.fork_rng(devices=[]):
            tokenizer = load(transformers.AutoTokenizer, "tokenizer", self.tokenizer_name_or_path,
                             self._tokenizer_local)
            model = load(transformers.AutoModelForSeq2SeqLM, "model", self.model_name_or_path, self._local)
        if self.truncation_side is not None:
            tokenizer.truncation_side = self.truncation_side
        name = self._device_name or ("cuda" if torch.cuda.is_available() else "cpu")
        self.device = torch.device(name)
        self.model = model.to(self.device).eval()
        self.tokenizer = tokenizer

    def _ready(self):
        if self.model is None:
            self._load()
        return _require()[0]

    def __getstate__(self):
        state = {k: v for k, v in self.__dict__.items() if k not in ("model", "tokenizer", "device", "_rng")}
        state["_rng_state"] = self._rng.getstate()
        return state

    def __setstate__(self, state):
        state = dict(state)
        rng_state = state.pop("_rng_state")
        self.__dict__.update(state)
        self._rng = random.Random()
        self._rng.setstate(rng_state)
        self.model = self.tokenizer = self.device = None

    def __repr__(self) -> str:
        return (f"HFTacticGenerator({self.model_name_or_path!r}, num_beams={self.num_beams!r}, "
                f"rollout={self.rollout!r}, device={str(self.device or self._device_name)!r})")

    # ------------------------------------------------------------------ generation

    def _encode(self, texts: List[str]):
        batch = self.tokenizer(texts, padding=True, truncation=True, max_length=self.max_input_len,
                               return_tensors="pt")
        return {k: v.to(self.device) for k, v in batch.items() if k in ("input_ids", "attention_mask")}

    def _decode(self, sequences) -> List[str]:
        return self.tokenizer.batch_decode(sequences, skip_special_tokens=True)

    def _greedy_scores(self, torch, out):
        """Scores of greedy decodings, as beam search scores its beams: the sum of the tokens'
        log-probabilities up to the end of the sequence, over length ** length_penalty."""
        tokens = out.sequences[:, -len(out.scores):]  # after the decoder's start token
        logp = torch.stack(out.scores, dim=1).log_softmax(-1).gather(-1, tokens[..., None]).squeeze(-1)
        ended = tokens == self.model.generation_config.eos_token_id
        past_end = (ended.cumsum(1) - ended.long()) > 0  # padding after a sequence ended
        total = logp.masked_fill(past_end, 0.0).sum(1)
        if self.length_penalty:
            total = total / (~past_end).sum(1).to(total.dtype) ** self.length_penalty
        return total

    def generate_tactics_with_probs(self, state_str: str, n: int = 8) -> List[Tuple[str, float]]:
        """Up to ``n`` distinct tactics for the state text, best first, with probabilities."""
        return self.generate_tactics_with_probs_batch([_check_text(state_str)], n=n)[0]

    def generate_tactics_with_probs_batch(self, state_strs: Iterable[str], n: int = 8) -> List[List[Tuple[str, float]]]:
        """:meth:`generate_tactics_with_probs` for every text, from ONE beam-search ``generate``
        call over the padded batch; one list per text, in order."""
        texts = [_check_text(t) for t in state_strs]
        n = _check_n(n)
        if not texts or n == 0:
            return [[] for _ in texts]
        torch = self._ready()
        beams = max(self.num_beams or n, n)
        search = {"num_beams": beams, "length_penalty": self.length_penalty} if beams > 1 else {"num_beams": 1}
        with torch.inference_mode():
            out = self.model.generate(
                **self._encode(texts), do_sample=False, num_return_sequences=beams, **search,
                max_new_tokens=self.max_output_len, output_scores=True, return_dict_in_generate=True)
            scores = (out.sequences_scores if beams > 1 else self._greedy_scores(torch, out)).tolist()
        decoded = self._decode(out.sequences)
        return [distinct_best(decoded[i * beams:(i + 1) * beams], scores[i * beams:(i + 1) * beams], n)
                for i in range(len(texts))]

    def generate_tactics(self, state_str: str, n: int = 1) -> List[str]:
        """Exactly ``n`` tactics for the state text (a rollout runs the first).

        Greedy: the greedy decoding for ``n`` = 1, the ``n`` best beams otherwise. Sampling: ``n``
        independent samples (they may repeat). Tactics are stripped but never dropped, so the
        answer is never short; an empty tactic fails in the environment like any bad one.
        """
        _check_text(state_str)
        n = _check_n(n)
        if n == 0:
            return []
        torch = self._ready()
        common = dict(max_new_tokens=self.max_output_len, num_return_sequences=n)
        with torch.inference_mode():
            inputs = self._encode([state_str])
            if self.rollout == "greedy":
                beams = {"num_beams": n, "length_penalty": self.length_penalty} if n > 1 else {"num_beams": 1}
                out = self.model.generate(**inputs, do_sample=False, **beams, **common)
            else:
                seed = self._rng.getrandbits(63)
                devices = [self.device] if self.device.type == "cuda" else []
                with torch.random.fork_rng(devices=devices, device_type=self.device.type):
                    torch.manual_seed(seed)
                    out = self.model.generate(**inputs, do_sample=True, num_beams=1,
                                              temperature=self.temperature, top_k=0, top_p=1.0, **common)
        return [t.strip() for t in self._decode(out)]

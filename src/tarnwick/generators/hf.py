"""A tactic generator over a Hugging Face model: sequence-to-sequence (ByT5, T5, ...) or causal
(decoder-only: GPT-2, Qwen, InternLM, ...), told apart by the model's configuration.

The model reads a prompt made from a proof state's text and writes one tactic.
:class:`HFTacticGenerator` gives the search the three methods it calls: beam search or sampling
with probabilities for expansion, one padded ``generate`` call for a whole batch of states, and
greedy or seeded sampled decoding for rollouts.

``torch`` and ``transformers`` are imported when a generator is made (or unpickled and first
used), never when this module is imported, so the package loads without them.
"""

from __future__ import annotations

import math
import os
import random
import warnings
from typing import Any, Iterable, List, Optional, Sequence, Tuple

from .formats import prompt_format

__all__ = ["HFTacticGenerator", "ModelLoadError"]

_EXTRA_HINT = "install the extra with: pip install 'tarnwick[hf]' (torch and transformers)"
_TRUE = {"1", "ON", "YES", "TRUE"}
_ROLLOUT_MODES = ("greedy", "sample")
_EXPANSION_MODES = ("beam", "sample")
_REFUSED = (401, 403, 404)  # what the hub answers for a model it does not serve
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


def _check_sampling(top_p: Any, length_penalty: Any, rollout: Any) -> None:
    """The settings of sampling both model generators take."""
    if not (isinstance(top_p, (int, float)) and 0 < top_p <= 1):
        raise ValueError(f"top_p must be a number in (0, 1], not {top_p!r}")
    if not (isinstance(length_penalty, (int, float)) and math.isfinite(length_penalty)):
        raise ValueError(f"length_penalty must be a finite number, not {length_penalty!r}")
    if rollout not in _ROLLOUT_MODES:
        raise ValueError(f"rollout must be one of {_ROLLOUT_MODES}, not {rollout!r}")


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


class ModelGenerator:
    """What the generators over a model (in this process, or behind a server) share: a seeded
    random stream, the theorem whose name the prompt templates give, one state's tactics from
    the batch call, and pickles that leave out what is made again after loading
    (``_TRANSIENT``, which ``_reset_transient`` makes anew) and keep the random stream's state."""

    _TRANSIENT: Tuple[str, ...] = ()
    seed: Optional[int]
    theorem_name: Optional[str]
    _rng: random.Random

    def reseed(self, seed: int) -> None:
        """Starts the random stream of sampling afresh from ``seed`` (as if made with it)."""
        self.seed = seed
        self._rng = random.Random(seed)

    def bind(self, name: Any = None, *args: Any, **theorem: Any) -> None:
        """The theorem the next states belong to: its name fills the templates' ``{name}``.
        Takes what the runner gives (a Task: its ``full_name``, else its ``name``; a LeanDojo
        ``Theorem`` likewise), a name positionally or as ``name=``, or ``theorem_full_name=``;
        the theorem's other particulars (file, position) are accepted and not used."""
        if not isinstance(name, str) and (hasattr(name, "full_name") or hasattr(name, "name")):
            name = getattr(name, "full_name", None) or getattr(name, "name", None)
        if name is None:
            name = theorem.get("theorem_full_name", theorem.get("full_name"))
        self.theorem_name = None if name is None else str(name)

    def generate_tactics_with_probs(self, state_str: str, n: int = 8) -> List[Tuple[str, float]]:
        """Up to ``n`` distinct tactics for the state text, best first, with probabilities."""
        return self.generate_tactics_with_probs_batch([_check_text(state_str)], n=n)[0]

    def generate_tactics_with_probs_batch(self, state_strs: Iterable[str], n: int = 8) -> List[List[Tuple[str, float]]]:
        raise NotImplementedError

    def _reset_transient(self) -> None:
        pass

    def __getstate__(self):
        state = {k: v for k, v in self.__dict__.items() if k not in self._TRANSIENT and k != "_rng"}
        state["_rng_state"] = self._rng.getstate()
        return state

    def __setstate__(self, state):
        state = dict(state)
        rng = random.Random()
        rng.setstate(state.pop("_rng_state"))
        self.__dict__.update(state)
        self._rng = rng
        self._reset_transient()


def _hub_refusal(exc: Optional[BaseException]) -> Optional[int]:
    """The HTTP status with which the hub refused a file (401, 403, 404), found anywhere in the
    chain of errors that transformers wraps it in; None for any other failure."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        status = getattr(getattr(exc, "response", None), "status_code", None)
        if status in _REFUSED:
            return status
        if type(exc).__name__ in ("RepositoryNotFoundError", "GatedRepoError"):
            return 404 if status is None else status
        exc = exc.__cause__ or exc.__context__
    return None


def _check_positive_int(name: str, value: Any, optional: bool = False) -> None:
    if optional and value is None:
        return
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{name} must be a positive integer{' or None' if optional else ''}, not {value!r}")


def _quiet_transformers(transformers) -> None:
    """No progress bars and no advice from transformers and the hub client (in runner workers,
    where several of them would interleave on one terminal)."""
    transformers.utils.logging.set_verbosity_error()
    transformers.utils.logging.disable_progress_bar()
    try:
        from huggingface_hub.utils import disable_progress_bars
        disable_progress_bars()
    except ImportError:  # an old hub client: its bars stay
        pass
    warnings.filterwarnings("ignore", module=r"transformers(\.|$)")


class HFTacticGenerator(ModelGenerator):
    """Proposes tactics with a model from Hugging Face ``transformers``.

    ``model_name_or_path`` is a directory written by ``save_pretrained`` or a hub name, at
    ``revision``, cached in ``cache_dir`` (default: the hub client's cache); ``tokenizer`` names
    the tokenizer when it lives elsewhere. A hub name is loaded from the cache alone when
    ``HF_HUB_OFFLINE=1`` (read at each load) or when one quick request finds the hub unreachable.
    Loading happens here, so a bad name fails at construction with :class:`ModelLoadError`.
    Sequence-to-sequence models (``is_encoder_decoder`` in their configuration) and causal ones
    are both loaded; causal ones are fed left-padded batches.

    The prompt is ``template`` (fields ``{state}``, ``{name}``, ``{proof_before}``) or the format
    of ``preset`` (see :data:`tarnwick.generators.formats.PRESETS`: ``"reprover"``,
    ``"bfs-prover"``, ``"internlm2.5-stepprover"``, ``"internlm2-stepprover"``); without either,
    ReProver's for sequence-to-sequence models and BFS-Prover's for causal ones. The tactic is the
    continuation with any echo of the prompt removed, up to the format's first ``stop`` string.
    ``{name}`` is the theorem's name once :meth:`bind` was called (the runner does, per theorem);
    ``{proof_before}`` is empty, since the search passes a generator only the state's text.

    Expansion (:meth:`generate_tactics_with_probs`, :meth:`generate_tactics_with_probs_batch`)
    runs beam search of width ``max(num_beams, n)`` (``expansion="beam"``; ``num_beams=None``:
    width ``n``) or draws ``max(num_samples, n)`` samples at ``temperature`` and ``top_p``
    (``expansion="sample"``), and keeps up to ``n`` distinct non-empty tactics, best first, each
    with the probability ``exp(score)``. The score is the sum of the log-probabilities of the
    tactic's tokens and of the token that ends it (the stop, or the end of sequence), under the
    model's own distribution (before temperature and top-p), divided by the number of those tokens
    raised to ``length_penalty`` (0.0, the default: no length normalisation, so the probability
    is the model's probability of the whole tactic). A batch is one padded ``generate`` call.
    Rollouts (:meth:`generate_tactics`) decode greedily (``rollout="greedy"``) or sample at
    ``temperature`` and ``top_p`` (``rollout="sample"``) from a random stream seeded by ``seed``,
    without touching torch's global random state; expansion by sampling draws from it too.

    Inputs longer than ``max_input_len`` tokens are cut (on the tokenizer's truncation side,
    which ``truncation_side`` can set: ``"left"`` keeps the goal of a long state); continuations
    are at most ``max_output_len`` tokens. ``device`` is a torch device name (``None``: the first
    GPU if there is one, else the CPU). ``quiet=True`` silences transformers' progress bars and
    warnings (this generator's own warning about unknown characters stays).

    A generator pickles as its settings and the state of its random stream, never as weights:
    the copy loads the model again, from the same name, when it is first used.
    """

    # Loaded by _load (None while unloaded, after close or pickling): transformers' objects.
    model: Any
    tokenizer: Any
    device: Any
    format: Any  # the PromptFormat of the model's kind, once it is loaded

    def __init__(self, model_name_or_path: Any, *, preset: Optional[str] = None, template: Optional[str] = None,
                 stop: Any = None, expansion: str = "beam", num_beams: Optional[int] = None,
                 num_samples: Optional[int] = None, temperature: float = 1.0, top_p: float = 1.0,
                 max_input_len: int = 2048, max_output_len: int = 256, length_penalty: float = 0.0,
                 device: Any = None, rollout: str = "greedy", seed: int = 0, tokenizer: Any = None,
                 revision: Optional[str] = None, cache_dir: Any = None, truncation_side: Optional[str] = None,
                 quiet: bool = False):
        _check_positive_int("num_beams", num_beams, optional=True)
        _check_positive_int("num_samples", num_samples, optional=True)
        _check_positive_int("max_input_len", max_input_len)
        _check_positive_int("max_output_len", max_output_len)
        if expansion not in _EXPANSION_MODES:
            raise ValueError(f"expansion must be one of {_EXPANSION_MODES}, not {expansion!r}")
        if not (isinstance(temperature, (int, float)) and temperature > 0 and math.isfinite(temperature)):
            raise ValueError(f"temperature must be a positive number, not {temperature!r}")
        _check_sampling(top_p, length_penalty, rollout)
        if truncation_side not in (None, "left", "right"):
            raise ValueError(f"truncation_side must be 'left', 'right' or None, not {truncation_side!r}")
        prompt_format(preset, template, stop)  # a bad format fails before the model loads
        self.model_name_or_path, self._local = _resolve_source(model_name_or_path)
        self.tokenizer_name_or_path, self._tokenizer_local = (
            (self.model_name_or_path, self._local) if tokenizer is None else _resolve_source(tokenizer))
        self.preset, self.template, self.stop = preset, template, stop
        self.expansion = expansion
        self.num_beams = num_beams
        self.num_samples = num_samples
        self.max_input_len = max_input_len
        self.max_output_len = max_output_len
        self.length_penalty = float(length_penalty)
        self.rollout = rollout
        self.temperature = float(temperature)
        self.top_p = float(top_p)
        self.seed = seed
        self.revision = revision
        self.cache_dir = None if cache_dir is None else os.fspath(cache_dir)
        self.truncation_side = truncation_side
        self.quiet = bool(quiet)
        self.theorem_name: Optional[str] = None
        self._device_name = None if device is None else str(device)
        self._rng = random.Random(seed)
        self._warned_unknown = False
        self.model = self.tokenizer = self.device = self.format = None
        self.causal = False
        self._load()

    # ------------------------------------------------------------------ loading

    def _load(self) -> None:
        torch, transformers = _require()
        if self.quiet:
            _quiet_transformers(transformers)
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
            except ImportError:
                raise
            except Exception as e:  # missing files, a refusing hub, damaged weights (the weights library's own errors)
                status = None if local else _hub_refusal(e)
                if status is not None:
                    raise ModelLoadError(f"the hub has no model {source!r} available (HTTP {status}): check the "
                                         "name, or pass a directory written by save_pretrained") from None
                where = ("the directory" if local else
                         "the local cache (HF_HUB_OFFLINE is set)" if offline else
                         f"the local cache (the hub cannot be reached: {unreachable})" if unreachable else
                         "the hub")
                detail = " ".join(str(e).split()) or type(e).__name__
                raise ModelLoadError(f"cannot load the {what} {source!r} from {where}: {type(e).__name__}: {detail} "
                                     "Pass a directory written by save_pretrained, or a hub name that is "
                                     "reachable or already in the cache.") from e

        # Some versions of transformers draw random initial weights before reading the real ones.
        with torch.random.fork_rng(devices=[]):
            config = load(transformers.AutoConfig, "model configuration", self.model_name_or_path, self._local)
            causal = not getattr(config, "is_encoder_decoder", False)
            tokenizer = load(transformers.AutoTokenizer, "tokenizer", self.tokenizer_name_or_path,
                             self._tokenizer_local)
            loader = transformers.AutoModelForCausalLM if causal else transformers.AutoModelForSeq2SeqLM
            model = load(loader, "model", self.model_name_or_path, self._local)
        if self.truncation_side is not None:
            tokenizer.truncation_side = self.truncation_side
        if causal:
            tokenizer.padding_side = "left"  # new tokens follow every prompt directly
            if tokenizer.pad_token_id is None:
                tokenizer.pad_token = tokenizer.eos_token
        self.format = prompt_format(self.preset, self.template, self.stop, causal=causal)
        name = self._device_name or ("cuda" if torch.cuda.is_available() else "cpu")
        self.device = torch.device(name)
        self.model = model.to(self.device).eval()
        self.tokenizer = tokenizer
        self.causal = causal

    def _ready(self):
        if self.model is None:
            self._load()
        return _require()[0]

    _TRANSIENT = ("model", "tokenizer", "device", "format")

    def _reset_transient(self) -> None:
        self.model = self.tokenizer = self.device = self.format = None

    def __repr__(self) -> str:
        return (f"HFTacticGenerator({self.model_name_or_path!r}, expansion={self.expansion!r}, "
                f"num_beams={self.num_beams!r}, rollout={self.rollout!r}, "
                f"device={str(self.device or self._device_name)!r})")

    # ------------------------------------------------------------------ generation

    def _warn_unknown(self, texts: List[str], input_ids) -> None:
        tok = self.tokenizer
        unk = tok.unk_token_id
        # GPT-2's "unknown" token is its end of text (and padding): it reads every byte
        if (self._warned_unknown or unk is None or unk in (tok.eos_token_id, tok.bos_token_id, tok.pad_token_id)
                or not bool((input_ids == unk).any())):
            return
        lost = []
        for c in sorted(set("".join(texts))):
            if c == " ":
                continue
            ids = self.tokenizer(c, add_special_tokens=False).input_ids
            if not ids or unk in ids:
                lost.append(c)
        if not lost:
            return
        self._warned_unknown = True
        shown = ", ".join(repr(c) for c in lost[:20]) + (" ..." if len(lost) > 20 else "")
        warnings.warn(f"the tokenizer of {self.tokenizer_name_or_path!r} maps characters of the state to its "
                      f"unknown token or drops them ({shown}), so the model cannot see them; a byte-level "
                      "model such as ByT5 (ReProver's) reads every character", UserWarning, stacklevel=4)

    def _prompts(self, texts: List[str]) -> List[str]:
        return [self.format.render(t, self.theorem_name) for t in texts]

    def _stopping(self, prompts: List[str], texts: List[str], prompt_len: int):
        """Ends generation once every continuation holds its tactic's stop (causal models, which
        would otherwise write on to the length limit)."""
        import transformers
        import torch

        fmt, tokenizer = self.format, self.tokenizer

        class TacticEnded(transformers.StoppingCriteria):
            def __call__(self, input_ids, scores, **kwargs):
                # rows are grouped by text: width sequences per text, or beam search's candidates
                per_text = max(input_ids.shape[0] // len(texts), 1)
                done = []
                for row, ids in enumerate(input_ids[:, prompt_len:].tolist()):
                    i = min(row // per_text, len(texts) - 1)
                    cont = tokenizer.decode(ids, skip_special_tokens=True)
                    done.append(fmt.extract(cont, prompts[i], texts[i])[2] < len(cont))
                return torch.tensor(done, dtype=torch.bool, device=input_ids.device)

        return transformers.StoppingCriteriaList([TacticEnded()])

    def _generate(self, texts: List[str], width: int, mode: str) -> List[List[Tuple[str, float]]]:
        """``width`` (tactic, score) pairs per text, from one ``generate`` call; mode is "beam",
        "sample" or "greedy"."""
        torch = self._ready()
        prompts = self._prompts(texts)
        batch = self.tokenizer(prompts, padding=True, truncation=True, max_length=self.max_input_len,
                               return_tensors="pt")
        self._warn_unknown(texts, batch["input_ids"])
        inputs = {k: v.to(self.device) for k, v in batch.items() if k in ("input_ids", "attention_mask")}
        prompt_len = inputs["input_ids"].shape[1] if self.causal else 0
        options = dict(max_new_tokens=self.max_output_len, num_return_sequences=width, output_logits=True,
                       output_scores=True, return_dict_in_generate=True,
                       pad_token_id=self.tokenizer.pad_token_id)
        if self.causal and self.format.stop:
            options["stopping_criteria"] = self._stopping(prompts, texts, prompt_len)
        if mode == "beam" and width > 1:
            options.update(do_sample=False, num_beams=width, length_penalty=self.length_penalty)
        elif mode == "sample":
            options.update(do_sample=True, num_beams=1, temperature=self.temperature, top_p=self.top_p, top_k=0)
        else:
            options.update(do_sample=False, num_beams=1)
        with torch.inference_mode():
            if mode == "sample":
                devices = [self.device] if self.device.type == "cuda" else []
                with torch.random.fork_rng(devices=devices, device_type=self.device.type):
                    torch.manual_seed(self._rng.getrandbits(63))
                    out = self.model.generate(**inputs, **options)
            else:
                out = self.model.generate(**inputs, **options)
            # new tokens: after the (padded) prompt, or after the decoder's start token; beam search
            # may end before as many steps as it kept logits for
            steps = out.sequences.shape[1] - (prompt_len if self.causal else 1)
            new_ids = out.sequences[:, -steps:]
            if options["num_beams"] > 1:
                # a beam's tokens come from the logits of the beams it descends from: score the
                # finished sequences afresh, in one forward pass, rather than trace them back
                logp = self._forced_log_probs(torch, inputs, out.sequences, width, steps)
            else:
                logits = torch.stack(out.logits[:steps], dim=1).float()
                logp = logits.log_softmax(-1).gather(-1, new_ids[..., None]).squeeze(-1)
        new = new_ids.tolist()
        logp = logp.tolist()
        answers = []
        for i, (prompt, text) in enumerate(zip(prompts, texts)):
            pairs = []
            for row in range(i * width, (i + 1) * width):
                pairs.append(self._tactic_and_score(new[row], logp[row], prompt, text))
            answers.append(pairs)
        return answers

    def _forced_log_probs(self, torch, inputs, sequences, width: int, steps: int):
        """The model's log-probability of each of the last ``steps`` tokens of every sequence
        (prompt and continuation), by teacher forcing."""
        mask = inputs["attention_mask"].repeat_interleave(width, dim=0)
        if self.causal:
            mask = torch.cat([mask, torch.ones_like(sequences[:, mask.shape[1]:])], dim=1)
            positions = (mask.cumsum(-1) - 1).clamp(min=0)
            logits = self.model(input_ids=sequences, attention_mask=mask, position_ids=positions).logits
            logits = logits[:, -steps - 1:-1]
        else:
            encoder_ids = inputs["input_ids"].repeat_interleave(width, dim=0)
            logits = self.model(input_ids=encoder_ids, attention_mask=mask,
                                decoder_input_ids=sequences[:, :-1]).logits[:, -steps:]
        targets = sequences[:, -steps:]
        return logits.float().log_softmax(-1).gather(-1, targets[..., None]).squeeze(-1)

    def _tactic_and_score(self, ids: List[int], logp: List[float], prompt: str, text: str) -> Tuple[str, float]:
        eos = self.model.generation_config.eos_token_id
        eos = set(eos if isinstance(eos, (list, tuple)) else [eos]) - {None}
        ended = next((k for k, t in enumerate(ids) if t in eos), None)
        if ended is not None:
            ids = ids[:ended + 1]  # what follows the end of sequence is padding
        decode = self.tokenizer.decode
        cont = decode(ids, skip_special_tokens=True)
        tactic, start, end = self.format.extract(cont, prompt, text)

        def tokens_within(chars: int) -> int:
            # the fewest leading tokens whose text reaches past `chars` characters
            lo, hi = 0, len(ids)
            while lo < hi:
                mid = (lo + hi) // 2
                if len(decode(ids[:mid], skip_special_tokens=True)) > chars:
                    hi = mid
                else:
                    lo = mid + 1
            return lo

        first = max(tokens_within(start) - 1, 0) if start > 0 else 0
        last = tokens_within(end) if end < len(cont) else len(ids)  # the stop's token, or the end of sequence
        count = max(last - first, 1)
        total = sum(logp[first:last])
        if self.length_penalty:
            total /= count ** self.length_penalty
        return tactic, total

    def generate_tactics_with_probs_batch(self, state_strs: Iterable[str], n: int = 8) -> List[List[Tuple[str, float]]]:
        """:meth:`generate_tactics_with_probs` for every text, from ONE ``generate`` call over
        the padded batch; one list per text, in order."""
        texts = [_check_text(t) for t in state_strs]
        n = _check_n(n)
        if not texts or n == 0:
            return [[] for _ in texts]
        count = self.num_samples if self.expansion == "sample" else self.num_beams
        answers = self._generate(texts, max(count or n, n), self.expansion)
        return [distinct_best([t for t, _ in pairs], [s for _, s in pairs], n) for pairs in answers]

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
        mode = "sample" if self.rollout == "sample" else ("beam" if n > 1 else "greedy")
        pairs = self._generate([state_str], n, mode)[0]
        if mode == "beam":
            pairs = sorted(pairs, key=lambda p: -p[1])
        return [t for t, _ in pairs]

"""Generators named by a short text, as ``tarnwick prove-many --generator`` takes them.

    heuristic                                the example prover's generator
    hf:MODEL[,KEY=VALUE...]                  a Hugging Face model in process (tarnwick[hf])
    served:URL[,KEY=VALUE...]                a model behind an OpenAI-compatible server (tarnwick[served])
    package.module:callable                  a factory of one's own, called once per worker

Values may not contain commas; in templates and stops, ``\\n`` and ``\\t`` stand for a newline
and a tab, and ``|`` separates several stops.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Tuple

from .formats import PRESETS, PromptFormat

__all__ = ["generator_factory", "GENERATOR_HELP"]


def _int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise ValueError("must be a positive whole number")
    return value


def _count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise ValueError("must be a whole number, 0 or more")
    return value


def _float(text: str) -> float:
    value = float(text)
    if value != value or value in (float("inf"), float("-inf")):
        raise ValueError("must be a finite number")
    return value


def _positive(text: str) -> float:
    value = _float(text)
    if value <= 0:
        raise ValueError("must be a positive number")
    return value


def _top_p(text: str) -> float:
    value = _float(text)
    if not 0 < value <= 1:
        raise ValueError("must be in (0, 1]")
    return value


def _choice(*choices: str) -> Callable[[str], str]:
    def parse(text: str) -> str:
        if text not in choices:
            raise ValueError(f"must be one of {', '.join(choices)}")
        return text
    return parse


def _unescape(text: str) -> str:
    return text.replace("\\\\", "\0").replace("\\n", "\n").replace("\\t", "\t").replace("\0", "\\")


def _template(text: str) -> str:
    text = _unescape(text)
    PromptFormat(text)
    return text


def _stops(text: str) -> Tuple[str, ...]:
    stops = tuple(_unescape(s) for s in text.split("|"))
    if not all(stops):
        raise ValueError("stops must not be empty")
    return stops


def _flag(text: str) -> bool:
    if text.lower() not in ("0", "1", "yes", "no", "true", "false"):
        raise ValueError("must be yes or no")
    return text.lower() in ("1", "yes", "true")


def _text(text: str) -> str:
    if not text:
        raise ValueError("must not be empty")
    return text


_FORMAT = {"preset": ("preset", _choice(*PRESETS)), "template": ("template", _template),
           "stop": ("stop", _stops)}
_SAMPLING = {"samples": ("num_samples", _int), "temperature": ("temperature", _positive), "top_p": ("top_p", _top_p),
             "length_penalty": ("length_penalty", _float), "rollout": ("rollout", _choice("greedy", "sample")),
             "output_len": ("max_output_len", _int)}
# KEY: (keyword of the generator, parser of the value)
HF_KEYS: Dict[str, Tuple[str, Callable[[str], Any]]] = {
    **_FORMAT, **_SAMPLING,
    "expansion": ("expansion", _choice("beam", "sample")), "beams": ("num_beams", _int),
    "device": ("device", _text), "input_len": ("max_input_len", _int),
    "truncation_side": ("truncation_side", _choice("left", "right")), "revision": ("revision", _text),
    "tokenizer": ("tokenizer", _text),
}
SERVED_KEYS: Dict[str, Tuple[str, Callable[[str], Any]]] = {
    **_FORMAT, **_SAMPLING,
    "model": ("model", _text), "key_env": ("api_key_env", _text), "timeout": ("timeout", _positive),
    "retries": ("retries", _count), "concurrency": ("max_concurrency", _int), "seeded": ("seeded", _flag),
}

GENERATOR_HELP = (
    "'heuristic' (the example prover's); 'hf:MODEL[,KEY=VALUE...]', a Hugging Face model in process "
    "(a directory or hub name; sequence-to-sequence or causal; needs tarnwick[hf]) with keys "
    f"{', '.join(HF_KEYS)}; 'served:URL[,KEY=VALUE...]', a model behind an OpenAI-compatible server such as "
    f"vLLM (URL like http://127.0.0.1:8000/v1; needs tarnwick[served]) with keys {', '.join(SERVED_KEYS)}; "
    f"or package.module:callable giving a generator. Presets: {', '.join(PRESETS)}. In templates and stops "
    "\\n is a newline and | separates stops; values hold no commas. Each generator is made once per worker.")


def _options(kind: str, items, keys) -> Tuple[Tuple[str, Any], ...]:
    options: Dict[str, Any] = {}
    for item in items:
        key, eq, value = item.partition("=")
        key = key.strip()
        if not eq:
            raise ValueError(f"{kind}: {item!r} is not KEY=VALUE")
        if key not in keys:
            raise ValueError(f"{kind}: no setting {key!r}; the settings are {', '.join(keys)}")
        name, parse = keys[key]
        try:
            options[name] = parse(value)
        except ValueError as e:
            raise ValueError(f"{kind}: {key}={value!r}: {e}") from None
    if "preset" in options and "template" in options:
        raise ValueError(f"{kind}: give a preset or a template, not both")
    return tuple(options.items())


def generator_factory(spec: str):
    """The runner's generator factory for ``spec`` (see the module's text); ValueError for a
    spec that does not parse. A factory of one's own is not imported here."""
    from tarnwick.runner.factories import (HeuristicGeneratorFactory, HFGeneratorFactory, ImportedFactory,
                                           ServedGeneratorFactory)

    if not isinstance(spec, str) or not spec.strip():
        raise ValueError("a generator must be named")
    if spec == "heuristic":
        return HeuristicGeneratorFactory()
    for prefix, keys in (("hf:", HF_KEYS), ("served:", SERVED_KEYS)):
        if spec.startswith(prefix):
            head, *items = spec[len(prefix):].split(",")
            if not head:
                what = "MODEL needs a model directory or hub name" if prefix == "hf:" else "URL needs the server's URL"
                raise ValueError(f"{prefix}{what}")
            options = _options(prefix + head, items, keys)
            if prefix == "hf:":
                return HFGeneratorFactory(head, options)
            factory = ServedGeneratorFactory(head, options)
            factory.check()
            return factory
    return ImportedFactory(spec)

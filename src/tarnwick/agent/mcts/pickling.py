"""Pickling and deep-copying large search graphs without deep recursion.

A search object pickles with `pickle` and copies with `copy` like any other object. Python's
pickler and `copy.deepcopy` recurse along the links they follow, though: a node's state holds
its children, each child's state its own children, and so on. In a graph with merged proof
states (nodes with several parents) that path can run through most of the graph, and a long
chain needs about four levels per node, so such a call soon fails with RecursionError at the
default limit of 1,000.

The functions here write the same objects flat. Nodes and searches (instances of `Node` and
`BaseMCTS` of the search base, subclasses included) are the graph; everything else is pickled
or copied exactly as the standard modules do it.

- `dumps` and `dump` write an ordinary pickle that `pickle.loads` reads. Where a graph object
  first appears, the pickle holds a call of `rebuild_graph` with a flat list: each graph object
  reached from there, created empty by its own reconstruction function (the one its class's
  `__reduce_ex__` names), followed by its state, in which every further graph object is created
  the same way or, once created, referred to by the pickle's memo. No state nests inside
  another (but for the first few graph objects, written in place as pickle writes them, which
  keeps the pickle compact), so writing and reading stay a few levels deep however the graph
  is linked, and the states are applied once the list is read (as `pickle` applies them,
  `__setstate__` or the default). Plain `pickle.dumps` of a search is untouched: that is the
  format a search object itself defines.
- `deepcopy` first finds the graph objects (through containers, graph objects and the reduced
  state of other objects, the way `copy` would walk them), creates an empty copy of each (and
  of each leaf met on the way, such as a proof state), then copies each state with
  `copy.deepcopy` and one memo for the whole call.

Neither changes any process-wide setting (no recursion limit, no stack size, no registration
in `copyreg`), so they are safe to call from any thread, also while other threads pickle or
recurse. Only graph objects are taken out of the recursion: a deeply nested object of another
kind fails with RecursionError as it does with `pickle` itself.

Reading applies the states of a flat list after all its objects exist, so an object rebuilt
inside the list from its constructor arguments may be handed a node whose state is not yet
set (as `pickle` does along any cycle, and a graph is full of them: every child refers back to
its parents).
"""

from __future__ import annotations

import copy
import copyreg
import io
import pickle
import sys
import types
import weakref
from typing import Any, BinaryIO, Dict, List, Optional, Tuple

# The C pickler, always: the flat list relies on how it writes a list that grows (see below).
from _pickle import Pickler as _CPickler

__all__ = ["dump", "dumps", "deepcopy", "rebuild_graph"]

_BASE_MODULE = "tarnwick.agent.mcts.mcts_cy.base_mcts_cy"

# Values that hold no references: never walked.
_ATOMIC = frozenset({type(None), bool, int, float, complex, str, bytes, type, type(Ellipsis),
                     type(NotImplemented), range, types.CodeType, types.FunctionType,
                     types.BuiltinFunctionType, weakref.ref, property})
# Items a reconstruction function may be called with while its object stays flat.
_PLAIN = frozenset({type(None), bool, int, float, complex, str, bytes})


def _graph_types() -> frozenset:
    """`Node`, `BaseMCTS` and every subclass of them that exists now."""
    base = sys.modules.get(_BASE_MODULE)
    if base is None:
        try:
            import importlib

            base = importlib.import_module(_BASE_MODULE)
        except ImportError:  # no search base: there can be no graph objects either
            return frozenset()
    found, todo = set(), [base.Node, base.BaseMCTS]
    while todo:
        cls = todo.pop()
        if cls not in found:
            found.add(cls)
            todo.extend(type.__subclasses__(cls))
    return frozenset(found)


def _plain_args(args: Any) -> bool:
    """Whether reconstruction arguments hold only classes, numbers, strings and tuples of
    those, so that calling the function neither needs nor reaches another object."""
    if type(args) is not tuple:
        return False
    for a in args:
        t = type(a)
        if t in _PLAIN or isinstance(a, type):
            continue
        if t is tuple and all(type(b) in _PLAIN or isinstance(b, type) for b in a):
            continue
        return False
    return True


def _internable(args: tuple) -> bool:
    # Equal arguments may stand for each other only when they are of the same types: 1, 1.0
    # and True are equal keys. Classes, None, integers and strings are safe.
    return all(type(a) in (type(None), int, str) or isinstance(a, type) for a in args)


# ---------------------------------------------------------------- reading


def _build(obj: Any, state: Any) -> None:
    """What the pickle BUILD instruction does with a state."""
    setstate = getattr(obj, "__setstate__", None)
    if setstate is not None:
        setstate(state)
        return
    slotstate = None
    if type(state) is tuple and len(state) == 2:
        state, slotstate = state
    if state:
        if not isinstance(state, dict):
            raise pickle.UnpicklingError("state is not a dictionary")
        inst_dict = obj.__dict__
        intern = sys.intern
        for k, v in state.items():
            inst_dict[intern(k) if type(k) is str else k] = v
    if slotstate:
        if not isinstance(slotstate, dict):
            raise pickle.UnpicklingError("slot state is not a dictionary")
        for k, v in slotstate.items():
            setattr(obj, k, v)


def rebuild_graph(items: list) -> Any:
    """Reads the flat list that `dumps` writes: graph objects, each followed by its state, and
    one last item that marks the end. Applies each state to its object, in order, and returns
    the first object (the one the list was written for).

    Pickles written by `dumps` and `dump` name this function; it is not meant to be called
    otherwise."""
    if type(items) is not list or len(items) % 2 != 1 or len(items) < 3:
        raise pickle.UnpicklingError(
            "rebuild_graph() needs a list of objects and states with an end marker, got "
            f"{type(items).__name__} of {len(items) if isinstance(items, list) else '?'} items")
    pairs = iter(items)
    for obj, state in zip(pairs, pairs):  # the unpaired end marker is left over
        _build(obj, state)
    return items[0]


# ---------------------------------------------------------------- writing


# Graph objects written in place (their states nested) before the rest is written flat.
_INLINE = 8


class _End:
    """Marks the end of a flat list while it is written."""

    __slots__ = ()


class _GraphPickler(_CPickler):
    """A pickler that writes graph objects flat.

    The first graph object met outside a flat list opens one: `(rebuild_graph, ([obj, state,
    end],))`. While the list is written, every graph object met for the first time (in a state,
    or anywhere inside one) is written as its bare creation, and it and its state are appended
    to the open list, before the end marker. The C pickler writes a list item by item and
    checks the length before each item, so it goes on to write what was appended while it
    worked; when it reaches the end marker, everything found has been written and the list is
    closed. The pickle memo does the rest: an object created once is referred to afterwards.
    """

    def __init__(self, file: BinaryIO, protocol: Optional[int], graph_types: frozenset):
        super().__init__(file, protocol)
        if protocol is None:
            protocol = pickle.DEFAULT_PROTOCOL
        self._proto = pickle.HIGHEST_PROTOCOL if protocol < 0 else protocol
        table = copyreg.dispatch_table.copy()
        self._own = {t: table[t] for t in graph_types if t in table}  # a user's reducers
        for t in graph_types:
            table[t] = self._reduce_graph_object
        table[_End] = self._reduce_end
        self.dispatch_table = table
        self._creations: Dict[Tuple[Any, Any], tuple] = {}
        self._pending: Optional[list] = None   # the open flat list
        self._end: Optional[_End] = None       # its end marker (always its last item)
        self._first: Any = None                # the object the open list was written for
        self._first_creation: Any = None
        self._inline = _INLINE

    def _reduce_graph_object(self, obj: Any) -> Any:
        if obj is self._first:
            # The first object of the open list, reached as the list's first item.
            self._first = None
            creation, self._first_creation = self._first_creation, None
            return creation
        own = self._own.get(type(obj))
        rv = own(obj) if own is not None else obj.__reduce_ex__(self._proto)
        if type(rv) is not tuple or not 3 <= len(rv) <= 6 or len(rv) == 6 and rv[5] is not None:
            return rv  # no separate state (or a state setter): written the ordinary way
        func, args, state = rv[0], rv[1], rv[2]
        if len(rv) > 3 and (rv[3] is not None or len(rv) > 4 and rv[4] is not None):
            if not _plain_args(args):
                return rv
            # Items and entries are added at creation, as pickle adds them before the state.
            creation = (func, args, None, *rv[3:5])
        else:
            key = (func, args)
            try:
                creation = self._creations.get(key)
            except TypeError:  # unhashable arguments: not plain
                return rv
            if creation is None:
                if not _plain_args(args):
                    return rv
                creation = (func, args)
                if _internable(args):
                    self._creations[key] = creation
        if state is None:
            return creation
        pending = self._pending
        if pending is not None:
            if self._inline:
                # The first few are written in place, state and all, as pickle writes them:
                # what their states hold (the proof state's class, its field names) then
                # gets the memo's short indices before the bulk of the graph is created.
                self._inline -= 1
                return rv
            pending[-1] = obj
            pending.append(state)
            pending.append(self._end)
            return creation
        # Open a flat list for this object and everything reached from it.
        self._end = _End()
        self._pending = [obj, state, self._end]
        self._first, self._first_creation = obj, creation
        return rebuild_graph, (self._pending,)

    def _reduce_end(self, end: _End) -> Any:
        pending = self._pending
        if pending is None or end is not self._end or pending[-1] is not end:
            raise pickle.PicklingError("a flat graph list was not written to its end")
        self._pending = self._end = None
        return bool, ()  # read back as False and dropped

    def dump(self, obj: Any) -> None:
        super().dump(obj)
        if self._pending is not None:
            raise pickle.PicklingError("a flat graph list was not written to its end")


def dump(obj: Any, file: BinaryIO, protocol: Optional[int] = None, *,
         nodes: Optional[int] = None) -> None:
    """Like `pickle.dump(obj, file, protocol)`, with nodes and searches written flat (see the
    module's description); `pickle.load` reads the result.

    `nodes` is accepted for callers of earlier versions, which sized a worker thread by it; it
    is no longer needed and is ignored."""
    _GraphPickler(file, protocol, _graph_types()).dump(obj)


def dumps(obj: Any, protocol: Optional[int] = None, *, nodes: Optional[int] = None) -> bytes:
    """Like `pickle.dumps(obj, protocol)`, with nodes and searches written flat; `pickle.loads`
    reads the result. `nodes` is ignored (see `dump`)."""
    buffer = io.BytesIO()
    _GraphPickler(buffer, protocol, _graph_types()).dump(obj)
    return buffer.getvalue()


# ---------------------------------------------------------------- copying


def _find_graph(root: Any, graph_types: frozenset) -> List[Tuple[Any, tuple]]:
    """The graph objects reachable from `root`, and the leaves among the other objects that
    `copy` would reduce, each with the reduced form to copy it by.

    Walks containers, graph objects and the reduced form of other objects that `copy` would
    reduce (not those with their own `__deepcopy__`), without recursion. Something that holds
    only values, graph objects and tuples of those (a leaf) cannot lead into a cycle by itself
    and is walked again wherever it is reached; everything else is remembered and walked
    once."""
    members: List[Tuple[Any, tuple]] = []
    seen = set()
    copies_itself: Dict[type, bool] = {}
    plain_args: Dict[tuple, bool] = {}  # reconstruction arguments found plain
    dispatch = copyreg.dispatch_table.get
    stack = [root]
    push, pop = stack.append, stack.pop
    atomic = _ATOMIC

    def take(values) -> bool:
        """Pushes what in `values` needs a visit; whether all of it was flat. Tuples and lists
        in `values` are looked into at once (a node's children and its (parent, action)
        pairs), which saves a visit each."""
        is_flat = True
        for v in values:
            t = type(v)
            if t in atomic:
                continue
            if t in graph_types:
                if id(v) not in seen:
                    push(v)
                continue
            if t is tuple:
                for w in v:
                    tw = type(w)
                    if tw in atomic:
                        continue
                    if tw not in graph_types:
                        is_flat = False
                    if id(w) not in seen:
                        push(w)
                continue
            is_flat = False
            if t is not list:
                push(v)
                continue
            if id(v) in seen:
                continue
            list_flat = True
            for w in v:
                tw = type(w)
                if tw in atomic:
                    continue
                if tw in graph_types:
                    if id(w) not in seen:
                        push(w)
                    continue
                if tw is tuple:
                    for u in w:
                        tu = type(u)
                        if tu in atomic:
                            continue
                        if tu not in graph_types:
                            list_flat = False
                        if id(u) not in seen:
                            push(u)
                    continue
                list_flat = False
                push(w)
            if not list_flat:
                seen.add(id(v))
        return is_flat

    while stack:
        x = pop()
        t = type(x)
        if t in atomic or id(x) in seen:
            continue
        if t is tuple or t is list or t is set or t is frozenset:
            if not take(x):
                seen.add(id(x))
            continue
        if t is dict:
            if not (take(x) & take(x.values())):
                seen.add(id(x))
            continue
        if isinstance(x, type):
            continue
        is_graph = t in graph_types
        own = copies_itself.get(t)
        if own is None:
            own = copies_itself[t] = getattr(t, "__deepcopy__", None) is not None
        if own:
            seen.add(id(x))
            continue  # copies itself; what it reaches is its own affair
        if is_graph:
            seen.add(id(x))
        try:
            reductor = dispatch(t)
            rv = reductor(x) if reductor is not None else x.__reduce_ex__(4)
        except Exception:
            if is_graph:
                raise
            seen.add(id(x))
            continue  # copy.deepcopy will report it
        if type(rv) is not tuple or len(rv) < 2:
            continue
        if len(rv) > 3 and (rv[3] is not None or len(rv) > 4 and rv[4] is not None):
            # Iterators of items and entries: taken once, and kept for the copy.
            rv = rv[:3] + tuple(None if p is None else list(p) for p in rv[3:])
        args = rv[1]
        try:
            plain = plain_args[args]
        except (KeyError, TypeError):
            plain = _plain_args(args)
            if plain and _internable(args):
                plain_args[args] = True
        plain = plain and len(rv) <= 5
        if plain:
            is_flat = True  # nothing in the arguments to walk
            if is_graph:
                members.append((x, rv))
        else:
            is_flat = take(args) if type(args) is tuple else take((args,))
        if len(rv) > 2:
            state = rv[2]
            if type(state) is dict:
                is_flat &= take(state) & take(state.values())
            elif type(state) is tuple:
                is_flat &= take(state)
            else:
                is_flat &= take((state,))
            for items in rv[3:5]:
                if items:
                    is_flat &= take(items)
        if not is_graph:
            if is_flat and plain:
                # A leaf (a proof state, say): copied the same way, which saves reducing it
                # a second time. Anything deeper is left to copy.deepcopy as it comes.
                members.append((x, rv))
                seen.add(id(x))
            elif not is_flat:
                seen.add(id(x))
    return members


def _set_copied_state(y: Any, rv: tuple, memo: dict) -> None:
    """What `copy.deepcopy` does with the state, items and entries of a reduced object."""
    deep = copy.deepcopy
    state = rv[2] if len(rv) > 2 else None
    if state is not None:
        state = deep(state, memo)
        if hasattr(y, "__setstate__"):
            y.__setstate__(state)
        else:
            slotstate = None
            if isinstance(state, tuple) and len(state) == 2:
                state, slotstate = state
            if state is not None:
                y.__dict__.update(state)
            if slotstate is not None:
                for key, value in slotstate.items():
                    setattr(y, key, value)
    if len(rv) > 3 and rv[3] is not None:
        for item in rv[3]:
            y.append(deep(item, memo))
    if len(rv) > 4 and rv[4] is not None:
        for key, value in rv[4]:
            y[deep(key, memo)] = deep(value, memo)


def deepcopy(obj: Any, *, nodes: Optional[int] = None) -> Any:
    """Like `copy.deepcopy(obj)`, with the nodes and searches found in `obj` copied one by one
    (see the module's description). `nodes` is ignored (see `dump`)."""
    members = _find_graph(obj, _graph_types())
    memo: dict = {}
    for x, rv in members:
        memo[id(x)] = rv[0](*rv[1])
    for x, rv in members:
        _set_copied_state(memo[id(x)], rv, memo)
    # The originals stay alive with `members` until the copy is done, so their ids stay theirs.
    return copy.deepcopy(obj, memo)

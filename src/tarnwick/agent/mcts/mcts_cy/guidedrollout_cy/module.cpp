// Module entry of the guided-rollout policy: loads the search base, builds the class's table of
// native operations from the base's, readies the class and binds its collaborators.
#include "module_loading.hpp"
#include "policy.hpp"

namespace tw::policy {

GuidedVTable vtable;
PyTypeObject GuidedType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject *base_type = nullptr;
PyObject *module_dict = nullptr;
Names names;

namespace {

constexpr const char *kBaseModule = "tarnwick.agent.mcts.mcts_cy.base_mcts_cy";
ModuleOnce once{"guidedrollout_cy", "init " TW_POLICY_MODULE};

// ---- the class's slots: allocation and teardown are the base's ----

PyObject *policy_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = base_type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  reinterpret_cast<BaseMCTSObject *>(o)->vtab = &vtable.base;
  return o;
}

void policy_dealloc(PyObject *o) {
  if (Py_TYPE(o)->tp_finalize && !PyObject_GC_IsFinalized(o) &&
      Py_TYPE(o)->tp_dealloc == policy_dealloc) {
    if (PyObject_CallFinalizerFromDealloc(o)) return;
  }
  // The base's deallocation untracks the object itself; it must find it tracked.
  PyObject_GC_UnTrack(o);
  PyObject_GC_Track(o);
  base_type->tp_dealloc(o);
}

bool intern_names() {
  const InternEntry interned[] = {{&names.parent, "parent"}};
  if (!intern_table(interned)) return false;
  Ref n = Ref::steal(PyUnicode_InternFromString("n"));
  Ref action = Ref::steal(PyUnicode_InternFromString("action"));
  if (!n || !action) return false;
  if (!names.kw_n && !(names.kw_n = PyTuple_Pack(1, n.get()))) return false;
  if (!names.kw_parent_action &&
      !(names.kw_parent_action = PyTuple_Pack(2, names.parent, action.get())))
    return false;
  return PuctScore::prepare() && GetBestChild::prepare() && Expand::prepare() &&
         ExpandBatch::prepare() && Simulate::prepare() && SimulateBatch::prepare();
}

// The operations as Python methods, put into the class's dict once it is ready.
PyMethodDef methods[] = {
    PuctScore::method_def(),        GetBestChild::method_def(), Expand::method_def(),
    ExpandBatch::method_def(),      Simulate::method_def(),     SimulateBatch::method_def(),
    {nullptr, nullptr, 0, nullptr},
};

// Step 5: the table is a copy of the base's, taken now, with the policy's entries in place.
int ready_class(PyObject *module, void *base_table) {
  vtable.base = *static_cast<BaseVTable *>(base_table);
  vtable.base._get_best_child = GetBestChild::entry;
  vtable.base._expand = Expand::entry;
  vtable.base._expand_batch = ExpandBatch::entry;
  vtable.base._simulate = Simulate::entry;
  vtable.base._simulate_batch = SimulateBatch::entry;
  vtable._puct_score = PuctScore::entry;

  PyTypeObject &t = GuidedType;
  t.tp_name = TW_POLICY;
  t.tp_basicsize = sizeof(BaseMCTSObject);
  t.tp_dealloc = policy_dealloc;
  t.tp_flags =
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VERSION_TAG | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_doc =
      "MCTS_GuidedRollout(env, transformer, exploration_weight=1.4142135, "
      "max_tree_nodes=10000, batch_size=8, num_tactics_to_expand=8, max_rollout_depth=30, "
      "max_time=..., **kwargs)\n--\n\n"
      "Monte Carlo tree search policy for Lean proof states: PUCT selection with virtual "
      "loss, expansion from generated tactics with equal proof states merged, and valuation "
      "by guided rollouts.";
  t.tp_traverse = base_type->tp_traverse;
  t.tp_clear = base_type->tp_clear;
  t.tp_init = policy_init;
  t.tp_new = policy_new;
  t.tp_base = base_type;
  if (PyType_Ready(&GuidedType) < 0) return -1;
  if (publish_vtable(&GuidedType, &vtable) < 0) return -1;
  if (PyModule_AddObjectRef(module, "MCTS_GuidedRollout",
                            reinterpret_cast<PyObject *>(&GuidedType)) < 0)
    return -1;
  return install_pickling();
}

int exec_steps(PyObject *module) {
  PyObject *dict = module_dict = begin_module_dict(module, TW_POLICY_MODULE);
  if (!dict || !intern_names()) return -1;

  // 4-5: the base class and its table.
  Ref base_module = Ref::steal(PyImport_ImportModule(kBaseModule));
  if (!base_module) return -1;
  Ref base = import_type(base_module.get(), kBaseModule, "BaseMCTS", sizeof(BaseMCTSObject),
                         alignof(BaseMCTSObject));
  if (!base) return -1;
  void *base_table = import_vtable(base.as<PyTypeObject>());
  if (!base_table) return -1;
  base_type = base.release_as<PyTypeObject>();  // held for the life of the process
  if (ready_class(module, base_table) < 0) return -1;

  // 6: Node; calls on nodes go through each node's own table.
  Ref node =
      import_type(base_module.get(), kBaseModule, "Node", sizeof(NodeObject), alignof(NodeObject));
  if (!node || !import_vtable(node.as<PyTypeObject>())) return -1;
  node_type = node.release_as<PyTypeObject>();
  // Our own base's search loop lends the collaborators out through counting proxies; a search
  // pickled or copied meanwhile holds the collaborators themselves. Other bases have none.
  Ref proxy;
  if (get_optional_attr(base_module.get(), "_CountingProxy", proxy) < 0) return -1;
  if (proxy && PyType_Check(proxy.get()) &&
      proxy.as<PyTypeObject>()->tp_basicsize >= static_cast<Py_ssize_t>(sizeof(CountingProxyHead)))
    counting_proxy_type = proxy.release_as<PyTypeObject>();

  // 7-8: math, and LeanDojo's result types.
  Ref math = Ref::steal(PyImport_ImportModule("math"));
  if (!math || PyDict_SetItemString(dict, "math", math.get()) < 0) return -1;
  if (bind_lean_dojo(dict) < 0) return -1;

  // 9: the operations as Python methods, then the reconstruction function of pickles.
  if (add_methods(&GuidedType, methods) < 0) return -1;
  return add_module_function(module, TW_POLICY_MODULE, unpickle_def);
}

PyModuleDef definition = OnceModule<once, exec_steps>::definition(
    "guidedrollout_cy", "The guided-rollout search policy: MCTS_GuidedRollout.");

}  // namespace
}  // namespace tw::policy

PyMODINIT_FUNC PyInit_guidedrollout_cy() {
  return PyModuleDef_Init(&tw::policy::definition);
}

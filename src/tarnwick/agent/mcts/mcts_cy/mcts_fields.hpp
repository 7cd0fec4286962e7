// The fields of Node and BaseMCTS as tables (declared order, and byte order of the names for
// the pickled state), with the pickling formats a compiled base uses for them.
#pragma once

#include "cyfields.hpp"
#include "mcts_layout.hpp"

namespace tw {

#define TW_NODE_FIELD(name, kind) Field{#name, offsetof(NodeObject, name), Kind::kind}
#define TW_BASE_FIELD(name, kind) Field{#name, offsetof(BaseMCTSObject, name), Kind::kind}

inline constexpr Field kNodeFields[] = {
    TW_NODE_FIELD(state, Object),         TW_NODE_FIELD(parents, Object),
    TW_NODE_FIELD(action, Object),        TW_NODE_FIELD(prior_p, Float),
    TW_NODE_FIELD(children, List),        TW_NODE_FIELD(visit_count, Int),
    TW_NODE_FIELD(max_value, Float),      TW_NODE_FIELD(is_terminal, Bool),
    TW_NODE_FIELD(untried_actions, Object), TW_NODE_FIELD(encoder_features, Object),
};

inline constexpr Field kNodeFieldsSorted[] = {
    TW_NODE_FIELD(action, Object),      TW_NODE_FIELD(children, List),
    TW_NODE_FIELD(encoder_features, Object), TW_NODE_FIELD(is_terminal, Bool),
    TW_NODE_FIELD(max_value, Float),    TW_NODE_FIELD(parents, Object),
    TW_NODE_FIELD(prior_p, Float),      TW_NODE_FIELD(state, Object),
    TW_NODE_FIELD(untried_actions, Object), TW_NODE_FIELD(visit_count, Int),
};

inline constexpr Field kBaseFields[] = {
    TW_BASE_FIELD(env, Object),
    TW_BASE_FIELD(transformer, Object),
    TW_BASE_FIELD(exploration_weight, Float),
    TW_BASE_FIELD(max_tree_nodes, Int),
    TW_BASE_FIELD(batch_size, Int),
    TW_BASE_FIELD(num_tactics_to_expand, Int),
    TW_BASE_FIELD(max_rollout_depth, Int),
    TW_BASE_FIELD(max_time, Float),
    TW_BASE_FIELD(node_count, Int),
    TW_BASE_FIELD(virtual_losses, Dict),
    TW_BASE_FIELD(seen_states, Dict),
    TW_BASE_FIELD(theorem, Object),
    TW_BASE_FIELD(theorem_pos, Object),
    TW_BASE_FIELD(root, Node),
    TW_BASE_FIELD(_search_deadline, Double),
};

inline constexpr Field kBaseFieldsSorted[] = {
    TW_BASE_FIELD(_search_deadline, Double),
    TW_BASE_FIELD(batch_size, Int),
    TW_BASE_FIELD(env, Object),
    TW_BASE_FIELD(exploration_weight, Float),
    TW_BASE_FIELD(max_rollout_depth, Int),
    TW_BASE_FIELD(max_time, Float),
    TW_BASE_FIELD(max_tree_nodes, Int),
    TW_BASE_FIELD(node_count, Int),
    TW_BASE_FIELD(num_tactics_to_expand, Int),
    TW_BASE_FIELD(root, Node),
    TW_BASE_FIELD(seen_states, Dict),
    TW_BASE_FIELD(theorem, Object),
    TW_BASE_FIELD(theorem_pos, Object),
    TW_BASE_FIELD(transformer, Object),
    TW_BASE_FIELD(virtual_losses, Dict),
};

#undef TW_NODE_FIELD
#undef TW_BASE_FIELD

inline constexpr int kNodeFieldCount = sizeof kNodeFields / sizeof kNodeFields[0];
inline constexpr int kBaseFieldCount = sizeof kBaseFields / sizeof kBaseFields[0];
static_assert(kNodeFieldCount == 10 && kBaseFieldCount == 15);

constexpr bool sorted_by_name(const Field *f, int n) {
  for (int i = 1; i < n; ++i) {
    const char *a = f[i - 1].name, *b = f[i].name;
    while (*a && *a == *b) ++a, ++b;
    if (static_cast<unsigned char>(*a) >= static_cast<unsigned char>(*b)) return false;
  }
  return true;
}
static_assert(sorted_by_name(kNodeFieldsSorted, kNodeFieldCount));
static_assert(sorted_by_name(kBaseFieldsSorted, kBaseFieldCount));

// The pickled-state format of a search object; `unpickle` names the reconstruction function
// of the class being pickled.
constexpr PickleFormat base_pickle_format(const char *unpickle) {
  return PickleFormat{kBaseFieldsSorted,
                      kBaseFieldCount,
                      {0x6f6e0d7, 0xb79ed64, 0xd81ad30},
                      "_search_deadline, batch_size, env, exploration_weight, max_rollout_depth, "
                      "max_time, max_tree_nodes, node_count, num_tactics_to_expand, root, "
                      "seen_states, theorem, theorem_pos, transformer, virtual_losses",
                      unpickle};
}

inline constexpr PickleFormat kNodePickle{
    kNodeFieldsSorted,
    kNodeFieldCount,
    {0xe626d1f, 0x9fb667b, 0x11dfe42},
    "action, children, encoder_features, is_terminal, max_value, parents, prior_p, state, "
    "untried_actions, visit_count",
    "__pyx_unpickle_Node"};

}  // namespace tw

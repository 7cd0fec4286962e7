// The fields of Node and BaseMCTS as tables, in the order they are declared (which is their
// order in memory): what the attribute descriptors, the collector slots and pickling are
// built from.
#pragma once

#include "mcts_layout.hpp"
#include "slots.hpp"

namespace tw {

// The attribute name and the offset come from one token, so they cannot drift apart: (prior_p,
// Float) gives "prior_p", its offset in NodeObject and FieldKind::Float. The kind is written by
// hand and must match the member's C type, since an offset carries no type.
#define TW_NODE_FIELD(name, kind)                      \
  Field {                                              \
    #name, offsetof(NodeObject, name), FieldKind::kind \
  }
#define TW_BASE_FIELD(name, kind)                          \
  Field {                                                  \
    #name, offsetof(BaseMCTSObject, name), FieldKind::kind \
  }

// parents is an Object while children is a List, so code reading parents has to test for a list
// first, as prefetch_first_links does.
inline constexpr Field kNodeFields[] = {
    TW_NODE_FIELD(state, Object),           TW_NODE_FIELD(parents, Object),
    TW_NODE_FIELD(action, Object),          TW_NODE_FIELD(prior_p, Float),
    TW_NODE_FIELD(children, List),          TW_NODE_FIELD(visit_count, Int),
    TW_NODE_FIELD(max_value, Float),        TW_NODE_FIELD(is_terminal, Bool),
    TW_NODE_FIELD(untried_actions, Object), TW_NODE_FIELD(encoder_features, Object),
};

// Pickles order these by the bytes of their names instead: _search_deadline, last here, sorts
// first because an underscore precedes the lowercase letters.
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

#undef TW_NODE_FIELD
#undef TW_BASE_FIELD

inline constexpr int kNodeFieldCount = sizeof kNodeFields / sizeof kNodeFields[0];
inline constexpr int kBaseFieldCount = sizeof kBaseFields / sizeof kBaseFields[0];
// Adding or removing a field stops the build here until the count is changed too; a reordering or
// a wrong kind still compiles.
static_assert(kNodeFieldCount == 10 && kBaseFieldCount == 15);

}  // namespace tw

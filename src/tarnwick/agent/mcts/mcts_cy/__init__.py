"""Native search classes: the search base (``base_mcts_cy``) and the guided-rollout policy (``guidedrollout_cy``)."""

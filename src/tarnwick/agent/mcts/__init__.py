"""Monte Carlo tree search over Lean proof states."""

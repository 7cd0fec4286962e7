"""Agents that search for proofs."""

"""Stand-in for the tamsu framework package (its native modules are built from src/)."""

"""Stand-in for lintor.plugins: its folder ships the known-values table pid_tokens.csv."""

"""Stand-in for the framework's package of migration commands."""

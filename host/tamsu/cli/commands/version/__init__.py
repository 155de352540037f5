"""Stand-in for the framework's package of version commands."""

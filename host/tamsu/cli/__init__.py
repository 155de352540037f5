"""Stand-in for the framework's command-line package."""

"""Stand-in for the framework's utilities package."""

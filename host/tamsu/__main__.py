"""Stand-in for the framework's ``python -m tamsu`` entry."""

from tamsu.cli.main import main

if __name__ == "__main__":
    main()

"""Stand-in for the framework's import hook (``tamsu.utils.import_utils``)."""


def on_import(func):
    """Run an installer while its module is being imported, and return it.

    The installer runs during the module body, after the module has been put in
    ``sys.modules``, so an installer that replaces its own registry entry leaves
    the replacement in place once the import has finished.
    """
    func()
    return func

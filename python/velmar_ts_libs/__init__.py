def __getattr__(name):
    # The version is read from the installed distribution when first asked:
    # importlib.metadata takes longer to import than this package.
    if name == "__version__":
        from importlib.metadata import version

        return version(__name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

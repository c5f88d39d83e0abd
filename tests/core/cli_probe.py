"""Runs one command line's parser on an argument list and prints what the parser made of it.

Usage: python cli_probe.py <module path> <json argument list>

The parser's own output (help text, usage errors) passes through as argparse writes it;
a parsed command line prints the sorted items of its namespace and stops there, before the
command does any work. The program name is fixed, so the output does not depend on how the
probe was started.
"""
import argparse
import importlib
import json
import sys

_parse = argparse.ArgumentParser.parse_args


class _Parsed(Exception):
    pass


def _probe(self, args=None, namespace=None):
    self.prog = "prog"
    parsed = _parse(self, args, namespace)
    for key, value in sorted(vars(parsed).items()):
        print("%s = %r (%s)" % (key, value, type(value).__name__))
    sys.stdout.flush()
    raise _Parsed


def main():
    module, argv = sys.argv[1], json.loads(sys.argv[2])
    argparse.ArgumentParser.parse_args = _probe
    try:
        if module.endswith("recurrent_codec_console"):
            # The trainer parses the process's command line when imported.
            sys.argv = ["prog", *argv]
            importlib.import_module(module)
        else:
            importlib.import_module(module).main(argv)
    except _Parsed:
        sys.exit(0)


if __name__ == "__main__":
    main()

"""Runs one command line's parser on an argument list and prints what the parser made of it.

Usage: python cli_probe.py <module path> <json argument list> [structure]

The parser's own output (help text, usage errors) passes through as argparse writes it;
a parsed command line prints the sorted items of its namespace and stops there, before the
command does any work. With "structure", the probe prints the parser's settings and every
option's, in order, instead of parsing. The program name is fixed, so the output does not
depend on how the probe was started.
"""
import argparse
import importlib
import json
import sys

_parse = argparse.ArgumentParser.parse_args


class _Parsed(Exception):
    pass


def _name(value):
    return getattr(value, "__qualname__", None) or repr(value)


def _structure(parser):
    print("description = %r, epilog = %r" % (parser.description, parser.epilog))
    for action in parser._actions:
        print("%s %r: dest=%r nargs=%r const=%r default=%r (%s) type=%s choices=%r required=%r help=%r "
              "metavar=%r" % (type(action).__name__, action.option_strings, action.dest, action.nargs,
                              action.const, action.default, type(action.default).__name__,
                              _name(action.type), action.choices, action.required, action.help,
                              action.metavar))


def _probe(self, args=None, namespace=None):
    self.prog = "prog"
    if STRUCTURE:
        _structure(self)
        sys.stdout.flush()
        raise _Parsed
    parsed = _parse(self, args, namespace)
    for key, value in sorted(vars(parsed).items()):
        print("%s = %r (%s)" % (key, value, type(value).__name__))
    sys.stdout.flush()
    raise _Parsed


STRUCTURE = False


def main():
    global STRUCTURE
    module, argv = sys.argv[1], json.loads(sys.argv[2])
    STRUCTURE = sys.argv[3:] == ["structure"]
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

#!/usr/bin/python3
# Orca for one test, beside any other Orca of the same user. Orca's own
# launcher looks for every process of this user named "orca": with --replace
# it kills them, without it refuses to start while there is one. This starts
# Orca's main loop without that launcher, under a process name of its own
# (so no launcher elsewhere finds it either), with the test's settings
# folder, and writes Orca's debug log to standard output line by line.
#
# Usage: private_orca.py SETTINGS_DIR
import ctypes
import sys

PROCESS_NAME = b"quillaro-orca"
PR_SET_NAME = 15


def rename_process():
    libc = ctypes.CDLL(None)
    libc.prctl(PR_SET_NAME, ctypes.c_char_p(PROCESS_NAME), 0, 0, 0)


def main():
    if len(sys.argv) != 2:
        print("usage: private_orca.py SETTINGS_DIR", file=sys.stderr)
        return 2
    rename_process()

    from orca import debug

    debug.debugLevel = debug.LEVEL_ALL
    debug.eventDebugLevel = debug.LEVEL_OFF
    # Line-buffered: each utterance reaches the test as it is made.
    debug.debugFile = open(
        sys.stdout.fileno(), "w", buffering=1, encoding="utf-8", errors="backslashreplace", closefd=False
    )

    from orca import orca

    manager = orca.getSettingsManager()
    if not manager:
        print("Orca's settings manager did not load", file=sys.stderr)
        return 1
    manager.activate(sys.argv[1], {})
    sys.path.insert(0, manager.getPrefsDir())
    return orca.main()


if __name__ == "__main__":
    sys.exit(main())

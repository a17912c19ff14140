# SPDX-License-Identifier: MIT
"""What the Python tests share to run a command as the per-user side: the
user nobody when the test is root, with a home and environment of its own."""
import os

NOBODY = 65534
IS_ROOT = os.geteuid() == 0
# Sanitizer settings pass through, so a sanitizer build reports the same way.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def become_nobody():
    """For preexec_fn: drops the supplementary groups, then the group and the user."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def chown_tree(path):
    """Gives path and all below it, links themselves not followed, to nobody;
    does nothing unless the test is root."""
    if not IS_ROOT:
        return
    for top, folders, files in os.walk(path):
        os.lchown(top, NOBODY, NOBODY)
        for name in folders + files:
            os.lchown(os.path.join(top, name), NOBODY, NOBODY)


def user_environment(home, passed=SANITIZER_OPTIONS):
    """A minimal environment for home, with those of `passed` the test has."""
    env = {"HOME": home, "LANG": "C.UTF-8", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    for name in passed:
        if name in os.environ:
            env[name] = os.environ[name]
    return env

"""The first scene of README.md's "Getting started" runs as printed and does what the text says."""
import os
import re

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def first_scene_snippet():
    text = open(README, encoding="utf-8").read()
    section = text[text.index("**A first scene.**"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_first_scene_of_the_readme_runs_and_the_ball_rests_on_the_ground(fresh_python):
    done = fresh_python(first_scene_snippet(), timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ""
    height = float(re.fullmatch(r"the ball rests at y = (\S+) m\n", done.stdout).group(1))
    # At rest the ball's centre sits one radius (0.5 m) above the plane y = 0; penalty contact lets it sink in by
    # far less than a centimetre under its own weight.
    assert abs(height - 0.5) < 0.01

"""Example program: shows what the module offers so far.

It grows into a full simulation (a scene with rigid bodies falling on a plane) as the
engine lands.
"""

import ranvilor.physics as rp


def main():
    print("ranvilor.physics loaded from", rp._native.__file__)
    print("debug build:", rp.is_debug())
    names = sorted(n for n in dir(rp) if not n.startswith("_"))
    print("public names:", ", ".join(names))


if __name__ == "__main__":
    main()

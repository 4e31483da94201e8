"""Loads the prefab shipped in prefab_scene/ (a ground slab and two stacks of crates, both stacks
nested from one prefab file, the right one at twice the size) and simulates two seconds.

Prints the names of the created actors, the crates' heights over time and whether the stacks have
come to rest. The stacks settle with each crate's centre at its half size plus the height of the
crates below it.
"""

import os

import ranvilor.physics as rp

TIME_STEP = 0.01  # [s]
DURATION = 2.0    # [s]
REPORT_EVERY = 0.5  # [s]
FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "prefab_scene")


def main():
    rp.initialize(0)
    scene = rp.create_scene("prefab yard")
    prefab = rp.prefab.load_from_file(os.path.join(FOLDER, "yard.kelvo_scene"), FOLDER)
    print(prefab.scene.description)
    result = rp.prefab.add_to_scene(prefab, scene, rp.prefab.PrefabParams(name="yard"))
    crates = [a for a in result.filter(rp.ActorType.RIGID) if not a.is_static()]
    print("created:", ", ".join(a.get_name() for a in result.actors))

    steps = int(round(DURATION / TIME_STEP))
    every = int(round(REPORT_EVERY / TIME_STEP))
    for step in range(1, steps + 1):
        scene.step(TIME_STEP)
        if step % every == 0:
            heights = " ".join("%.3f" % a.get_root_transform().translation[1] for a in crates)
            print("t = %.2f s  heights [m]: %s" % (step * TIME_STEP, heights))

    # Expected resting heights: crate i of a stack of half size h sits at h (2 i + 1).
    worst = 0.0
    for crate in crates:
        half = 0.5 if crate.get_name().startswith("yard/right/") else 0.25
        index = int(crate.get_name()[-1])
        worst = max(worst, abs(crate.get_root_transform().translation[1] - half * (2 * index + 1)))
    speed = max(sum(v * v for v in a.get_linear_velocity()) ** 0.5 for a in crates)
    state = "resting" if worst < 0.05 and speed < 0.05 else "still moving"
    print("stacks %s: largest height error %.4f m, largest speed %.4f m/s" % (state, worst, speed))
    rp.shutdown()


if __name__ == "__main__":
    main()

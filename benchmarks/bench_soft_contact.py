"""Hand-run benchmark of contact against soft surfaces (not part of CI).

    source scripts/env.sh build && /usr/bin/python3 benchmarks/bench_soft_contact.py [steps]

A soft cube (384 elements) resting on a soft slab held in place by boundary conditions on every node
(so the slab adds no coordinates to the solve), with the slab's surface as a mesh or an SDF collider,
for slabs of growing resolution: the time per Scene.step, and the time of
Actor.get_points_distance_to_surface for 10000 points spread over the slab (the surface search alone:
the BVH keeps it nearly flat in the slab's triangle count). The step time grows with the slab because
its element terms are evaluated in every Newton iteration even with every node held, not because of
the surface search (a profile shows the element evaluation on top).
"""
import sys
import time

import numpy as np

import kelvo_physics_double as k

sys.path.insert(0, "tests/python")
from test_soft_actors import at, cube_shape, grid  # noqa: E402


def slab_scene(m, collider):
    scene = k.create_scene("slab%d" % m)
    coords, tets = grid((0.8, 0.1, 0.8), (m, 2, m))
    coords = (coords.reshape(-1, 3) - [0.4, 0.1, 0.4]).ravel()
    slab = k.experimental.create_soft_actor(
        scene, k.SoftActorParams(shape=k.create_tet_mesh_shape(coords, tets)),
        k.experimental.ExperimentalSoftActorParams(collider_type=collider))
    nodes = np.arange(len(coords) // 3, dtype=np.int32)
    slab.add_boundary_condition_nodes_world_permanent(nodes, coords)
    m_cube = k.SoftMaterialParams()
    m_cube.mass_damping_coefficient = 2.0
    cube = scene.create_soft_actor(shape=cube_shape(side=0.1, n=4)[0], material=m_cube, world_from_local=at(0.0, 0.051))
    for _ in range(20):
        scene.step(1 / 60)
    return scene, slab, len(tets) // 4


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    k.initialize(0)
    print("slab elements | surface collider | ms per step | ms per 10000 distances")
    points = np.random.default_rng(1).uniform(-0.4, 0.4, (10000, 3))
    out = np.zeros(len(points))
    for m in (8, 16, 32):
        for collider in (k.ColliderType.MESH, k.ColliderType.SDF):
            scene, slab, elements = slab_scene(m, collider)
            start = time.perf_counter()
            for _ in range(steps):
                scene.step(1 / 60)
            per_step = (time.perf_counter() - start) / steps * 1e3
            start = time.perf_counter()
            slab.get_points_distance_to_surface(points, out)
            distances = (time.perf_counter() - start) * 1e3
            print("%13d | %16s | %11.2f | %.2f" % (elements, collider.name, per_step, distances))
            k.destroy_scene(scene)
    k.shutdown()


if __name__ == "__main__":
    main()

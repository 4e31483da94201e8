"""Newton-Euler terms of articulated actors: the mass matrix, bias and Jacobians of a planar two-link arm
against their closed forms, the mass matrix of a 3D arm assembled again from its link inertias and
Jacobians, M q'' + C = tau against the engine's own free fall, the size checks and the lifetime of
the terms object."""

import math

import numpy as np
import pytest

import kelvo_physics_double as k

ex = k.experimental
ERROR_TEXT = r"^.+\(\d+\): "
J = k.ArticulatedJointType


@pytest.fixture
def scene(no_context):
    k.initialize(0)
    yield k.create_scene("newton-euler")


def at(x=0.0, y=0.0, z=0.0):
    return k.TransformRT(translation=k.Real3(x, y, z))


def link(parent=-1, mass=1.0, com=(0.0, 0.0, 0.0), inertia=(1e-3, 1e-3, 1e-3), **kw):
    ixx, iyy, izz = inertia
    return k.ArticulatedLinkParams(parent_link=parent, mass=mass, center_of_mass=k.Real3(*com),
                                   moment_of_inertia=k.Real6(ixx, 0.0, 0.0, iyy, 0.0, izz), **kw)


def joint(type_, at_=(0.0, 0.0, 0.0), axis=(0.0, 0.0, 1.0), **kw):
    return k.ArticulatedJointParams(type=type_, parent_link_from_joint=at(*at_), axis=k.Real3(*axis), **kw)


class Arm:
    """The terms object of an actor and output arrays of the sizes it needs."""

    def __init__(self, actor, n, links):
        self.actor, self.n, self.links = actor, n, links
        self.terms = ex.create_newton_euler_terms(actor)

    def compute(self, q, dq, dt=1e-3):
        n = self.n
        m, c, jac, jtf = np.zeros(n * n), np.zeros(n), np.zeros(6 * self.links * n), np.zeros(n)
        assert self.terms.compute(dt, q, dq, m, c, jac, jtf) is None
        return m.reshape(n, n), c, jac.reshape(self.links, 6, n), jtf


# The planar arm: two revolute joints about z, link i's centre of mass at lc_i along its x axis, the
# second joint at l1 along the first link's x axis; gravity along -y.
M1, M2, L1, LC1, LC2, I1, I2 = 1.5, 0.8, 0.6, 0.25, 0.3, 0.02, 0.01


def planar_arm(scene, armature=0.0):
    links = [link(mass=M1, com=(LC1, 0, 0), inertia=(0.05, 0.04, I1)),
             link(parent=0, mass=M2, com=(LC2, 0, 0), inertia=(0.03, 0.02, I2))]
    kw = dict(inertia=armature) if armature else {}
    joints = [joint(J.REVOLUTE, **kw), joint(J.REVOLUTE, (L1, 0, 0), **kw)]
    return Arm(scene.create_articulated_actor(links=links, joints=joints), 2, 2)


def planar_closed_form(q, dq, g, armature):
    c2, s2 = math.cos(q[1]), math.sin(q[1])
    m11 = M1 * LC1**2 + I1 + M2 * (L1**2 + LC2**2 + 2 * L1 * LC2 * c2) + I2 + armature
    m12 = M2 * (LC2**2 + L1 * LC2 * c2) + I2
    m22 = M2 * LC2**2 + I2 + armature
    h = M2 * L1 * LC2 * s2
    coriolis = np.array([-h * (2 * dq[0] * dq[1] + dq[1] ** 2), h * dq[0] ** 2])
    gravity = np.array([(M1 * LC1 + M2 * L1) * g * math.cos(q[0]) + M2 * LC2 * g * math.cos(q[0] + q[1]),
                        M2 * LC2 * g * math.cos(q[0] + q[1])])
    return np.array([[m11, m12], [m12, m22]]), coriolis + gravity, -gravity


@pytest.mark.parametrize("q, dq, armature", [
    ((0.0, 0.0), (0.0, 0.0), 0.0),
    ((0.3, -1.1), (0.0, 0.0), 0.0),
    ((0.3, -1.1), (2.0, -0.5), 0.0),
    ((-2.5, 2.9), (-1.0, 3.0), 0.0),
    ((1.0, 0.7), (0.4, 0.9), 0.05),
])
def test_planar_arm_matches_its_closed_form(scene, q, dq, armature):
    g = -scene.get_gravity()[1]
    arm = planar_arm(scene, armature)
    m, c, jac, jtf = arm.compute(q, dq)
    m_ref, c_ref, jtf_ref = planar_closed_form(q, dq, g, armature)
    np.testing.assert_allclose(m, m_ref, rtol=1e-12, atol=1e-12)
    # The velocity products come from central differences of the Jacobians: ~1e-9 relative.
    np.testing.assert_allclose(c, c_ref, rtol=1e-7, atol=1e-8)
    np.testing.assert_allclose(jtf, jtf_ref, rtol=1e-12, atol=1e-12)
    # Second link's centre of mass velocity per joint velocity, and the angular rows.
    a, b = q[0], q[0] + q[1]
    np.testing.assert_allclose(jac[1, 0:3], [[-L1 * math.sin(a) - LC2 * math.sin(b), -LC2 * math.sin(b)],
                                             [L1 * math.cos(a) + LC2 * math.cos(b), LC2 * math.cos(b)],
                                             [0.0, 0.0]], atol=1e-12)
    np.testing.assert_allclose(jac[0, 3:6], [[0, 0], [0, 0], [1, 0]], atol=1e-12)
    np.testing.assert_allclose(jac[1, 3:6], [[0, 0], [0, 0], [1, 1]], atol=1e-12)


def rotation(quat):
    x, y, z, w = (quat[i] for i in range(4))
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


SPATIAL_INERTIAS = [(0.01, 0.02, 0.03), (0.04, 0.01, 0.02), (0.02, 0.05, 0.01), (0.03, 0.03, 0.01)]
SPATIAL_MASSES = [2.0, 1.2, 0.7, 0.4]


def spatial_arm(scene):
    """A free root, a spherical shoulder, a revolute elbow and a prism, links of anisotropic inertia."""
    links = [link(mass=SPATIAL_MASSES[0], com=(0.0, 0.05, 0.0), inertia=SPATIAL_INERTIAS[0])]
    links += [link(parent=i, mass=SPATIAL_MASSES[i + 1], com=(0.2, 0.0, 0.03), inertia=SPATIAL_INERTIAS[i + 1])
              for i in range(3)]
    joints = [joint(J.FREE), joint(J.SPHERICAL, (0.1, 0.2, 0.0)),
              joint(J.REVOLUTE, (0.4, 0.0, 0.0), axis=(0.0, 0.6, 0.8)),
              joint(J.PRISMATIC, (0.4, 0.0, 0.0), axis=(1.0, 0.0, 0.0))]
    return Arm(scene.create_articulated_actor(links=links, joints=joints), 11, 4)


def test_mass_matrix_is_assembled_from_link_inertias_and_jacobians(scene):
    arm = spatial_arm(scene)
    rng = np.random.default_rng(7)
    for _ in range(3):
        q = rng.uniform(-1.0, 1.0, arm.n)
        arm.actor.set_articulated_pose_from_joints(q)
        frames = k.DynamicArrayTransformRT([k.TransformRT()] * arm.links)
        arm.actor.get_articulated_link_transforms(frames)
        m, _, jac, _ = arm.compute(q, rng.uniform(-1.0, 1.0, arm.n))
        expected = np.zeros((arm.n, arm.n))
        for i in range(arm.links):
            r = rotation(frames[i].rotation)
            inertia = r @ np.diag(SPATIAL_INERTIAS[i]) @ r.T
            lin, ang = jac[i, 0:3], jac[i, 3:6]
            expected += SPATIAL_MASSES[i] * lin.T @ lin + ang.T @ inertia @ ang
        np.testing.assert_allclose(m, expected, rtol=1e-12, atol=1e-14)
        np.testing.assert_allclose(m, m.T, atol=1e-14)
        assert np.linalg.eigvalsh(m).min() > 0.0
        # The free root's translation columns carry the whole mass.
        np.testing.assert_allclose(m[0:3, 0:3], sum(SPATIAL_MASSES) * np.eye(3), rtol=1e-12)


def joint_accelerations(arm, q, dq):
    m, c, _, _ = arm.compute(q, dq)
    return np.linalg.solve(m, -c)


@pytest.mark.parametrize("build, q, dq", [
    (planar_arm, (0.4, -0.8), (1.5, -2.0)),
    # A three-link pendulum of revolute joints about z.
    (lambda s: Arm(s.create_articulated_actor(
        links=[link(com=(0.3, 0, 0))] + [link(parent=i, mass=0.5, com=(0.2, 0, 0)) for i in range(2)],
        joints=[joint(J.REVOLUTE)] + [joint(J.REVOLUTE, (0.5, 0, 0)) for _ in range(2)]), 3, 3),
     (0.2, 0.7, -0.5), (0.0, 1.0, -2.0)),
    # A free-falling arm: free root and a revolute elbow, moving in the x-y plane.
    (lambda s: Arm(s.create_articulated_actor(
        links=[link(mass=1.0, com=(0.1, 0, 0)), link(parent=0, mass=0.6, com=(0.25, 0, 0))],
        joints=[joint(J.FREE), joint(J.REVOLUTE, (0.3, 0, 0))]), 7, 2),
     (0.0, 0.0, 0.0, 0.0, 0.0, 0.3, -0.6), (0.5, 1.0, 0.0, 0.0, 0.0, 2.0, -3.0)),
])
def test_joint_accelerations_of_a_free_fall_match_the_engine_step(scene, build, q, dq):
    arm = build(scene)
    arm.actor.set_articulated_pose_from_joints(q)
    arm.actor.set_articulated_joint_velocities(dq)
    # The step carries the links' displacements over as velocities, so from the second step on
    # the links follow m (x[i+1] - 2 x[i] + x[i-1]) / h^2 = F(x[i+1]): the second difference of the
    # joint coordinates is the acceleration at q[i] up to the change of the acceleration over a
    # step (first order in h). All motions here are planar, so coordinates subtract.
    h = 1e-3
    poses = []
    for _ in range(4):
        scene.step(h)
        poses.append(np.zeros(arm.n))
        arm.actor.get_articulated_pose(poses[-1])
    q0, q1, q2, q3 = poses
    engine = (q2 - 2.0 * q1 + q0) / h**2
    here = joint_accelerations(arm, q1, (q2 - q0) / (2.0 * h))
    next_ = joint_accelerations(arm, q2, (q3 - q1) / (2.0 * h))
    tolerance = 2.0 * np.abs(next_ - here).max() + 1e-6 * max(1.0, np.abs(here).max())
    assert np.abs(engine - here).max() <= tolerance
    assert np.abs(engine - here).max() < 1e-2 * max(1.0, np.abs(here).max())


def arm_3d(scene):
    """Revolute joints about z, x and y with asymmetric link inertias: the links turn about tilting
    axes, so the gyroscopic terms ω × I ω enter the dynamics."""
    return Arm(scene.create_articulated_actor(
        links=[link(com=(0.2, 0, 0), inertia=(0.01, 0.05, 0.03)),
               link(parent=0, mass=0.7, com=(0.1, 0.15, 0), inertia=(0.04, 0.006, 0.02)),
               link(parent=1, mass=0.4, com=(0, 0.1, 0.1), inertia=(0.008, 0.02, 0.015))],
        joints=[joint(J.REVOLUTE), joint(J.REVOLUTE, (0.4, 0, 0), axis=(1, 0, 0)),
                joint(J.REVOLUTE, (0.1, 0.3, 0), axis=(0, 1, 0))]), 3, 3)


def test_the_terms_are_instantaneous_whatever_the_step(scene):
    """M, C, J and JᵀF belong to the state (q, dq) alone: a spinning 3D arm's terms are the same to the bit for
    a microsecond, a frame and ten seconds given as dt."""
    arm = arm_3d(scene)
    q, dq = (0.3, -0.4, 0.8), (4.0, -6.0, 8.0)
    first = arm.compute(q, dq, dt=1e-6)
    assert np.abs(first[1]).max() > 0.5  # the velocity products are there
    for dt in (1.0 / 60.0, 10.0):
        for term, reference in zip(arm.compute(q, dq, dt=dt), first):
            np.testing.assert_array_equal(term, reference)


def test_a_spinning_3d_arm_steps_at_first_order_to_its_accelerations(no_context):
    # Fast 3D rotations (up to 8 rad/s): the second difference of the engine's joint coordinates
    # tends to M⁻¹ (-C) at q[1] as backward Euler does, at first order in h (halving h halves the
    # gap), which a step without the links' gyroscopic terms would miss by a constant.
    k.initialize(0)
    gaps = []
    for h in (2e-3, 1e-3, 5e-4):
        arm = arm_3d(k.create_scene("newton-euler 3d"))
        arm.actor.set_articulated_pose_from_joints((0.3, -0.4, 0.8))
        arm.actor.set_articulated_joint_velocities((4.0, -6.0, 8.0))
        poses = []
        for _ in range(3):
            arm.actor.get_scene().step(h)
            poses.append(np.zeros(arm.n))
            arm.actor.get_articulated_pose(poses[-1])
        q0, q1, q2 = poses
        here = joint_accelerations(arm, q1, (q2 - q0) / (2.0 * h))
        gaps.append(np.abs((q2 - 2.0 * q1 + q0) / h**2 - here).max())
        scale = np.abs(here).max()
    for coarse, fine in zip(gaps, gaps[1:]):
        assert 0.4 < fine / coarse < 0.6
    assert gaps[-1] < 0.02 * scale


def test_sizes_and_arguments_are_checked(scene):
    arm = planar_arm(scene)
    n = arm.n
    good = dict(dt=1e-3, q=[0.1, 0.2], dq=[0.0, 0.0], out_m=np.zeros(4), out_c=np.zeros(2),
                out_j=np.zeros(24), out_jt_f=np.zeros(2))
    for changes, message in [
        (dict(q=[0.1]), "q and dq"),
        (dict(dq=[0.0, 0.0, 0.0]), "q and dq"),
        (dict(out_m=np.zeros(n * n + 1)), "out_m"),
        (dict(out_c=np.zeros(1)), "out_c"),
        (dict(out_jt_f=np.zeros(3)), "out_jt_f"),
        (dict(out_j=np.zeros(12)), "out_j"),
        (dict(dt=0.0), "dt must be finite"),
        (dict(dt=math.nan), "dt must be finite"),
        (dict(q=[math.inf, 0.0]), "must be finite"),
    ]:
        with pytest.raises(k.Error, match=ERROR_TEXT + ".*" + message):
            arm.terms.compute(**{**good, **changes})
    for changes in [dict(out_c=[0.0, 0.0]), dict(out_m=np.zeros((2, 2))), dict(out_j=np.zeros(24, np.float32)),
                    dict(q="ab"), dict(dt="x")]:
        with pytest.raises(TypeError):
            arm.terms.compute(**{**good, **changes})
    # Lists and arrays for q and dq give the same result, written in place.
    out = np.zeros(2)
    arm.terms.compute(**{**good, "out_jt_f": out})
    first = out.copy()
    arm.terms.compute(**{**good, "q": np.array(good["q"]), "out_jt_f": out})
    np.testing.assert_array_equal(out, first)
    assert np.any(first != 0.0)


def test_lifetime_and_misuse(scene):
    with pytest.raises(TypeError, match="No constructor defined"):
        ex.NewtonEulerTerms()
    rigid = scene.create_rigid_actor(shape=k.create_sphere_shape(k.Real3(0, 0, 0), 0.1))
    with pytest.raises(k.Error, match=ERROR_TEXT + "Newton-Euler terms need an articulated actor"):
        ex.create_newton_euler_terms(rigid)
    with pytest.raises(k.Error, match=ERROR_TEXT + "Newton-Euler terms need an articulated actor"):
        ex.create_newton_euler_terms(None)
    arm = planar_arm(scene)
    other = ex.create_newton_euler_terms(arm.actor)
    assert ex.is_valid_newton_euler_terms(arm.terms) and ex.is_valid_newton_euler_terms(other)
    ex.destroy_newton_euler_terms(arm.terms)
    assert not ex.is_valid_newton_euler_terms(arm.terms)
    assert ex.is_valid_newton_euler_terms(other)
    ex.destroy_newton_euler_terms(arm.terms)  # unknown now: nothing happens
    assert ex.destroy_newton_euler_terms(None) is None
    assert not ex.is_valid_newton_euler_terms(None)
    # Terms whose scene is gone report it instead of reading a dead world.
    k.destroy_scene(scene)
    with pytest.raises(k.Error, match=ERROR_TEXT):
        other.compute(1e-3, [0.0, 0.0], [0.0, 0.0], np.zeros(4), np.zeros(2), np.zeros(24), np.zeros(2))
    assert ex.is_valid_newton_euler_terms(other)
    ex.destroy_newton_euler_terms(other)


def test_terms_end_with_the_context(no_context):
    k.initialize(0)
    scene = k.create_scene("a")
    terms = ex.create_newton_euler_terms(planar_arm(scene).actor)
    assert ex.is_valid_newton_euler_terms(terms)
    k.shutdown()
    k.initialize(0)
    assert not ex.is_valid_newton_euler_terms(terms)

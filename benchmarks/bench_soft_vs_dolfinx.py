"""Hand-run benchmark: one Newton iteration of a Neo-Hookean block, ours beside dolfinx (not part of CI).

    source scripts/env.sh build && /usr/bin/python3 benchmarks/bench_soft_vs_dolfinx.py [cells] [rounds]

The block: side 0.5 m, cells^3 cubes (12 by default: 10368 tetrahedra, 2197 nodes) of six tetrahedra
each, E = 1e5 Pa, nu = 0.4, density 1000 kg/m^3, no damping, no gravity, no contact. Both codes get the
same nodes and tetrahedra and the same deformed state (a twist about y, a stretch along x and a bend),
released at rest, and the same problem: one backward-Euler step of dt = 1/60 s, whose Newton system at the
step's start is
    (M / dt^2 + K(x)) dx = -f(x)
with M the lumped mass (a quarter of each tetrahedron's mass on each of its nodes), f and K the gradient
and Hessian of the stable Neo-Hookean energy our soft bodies use (per rest volume, mu' = 4/3 mu,
lambda' = lambda + 5/6 mu):
    Psi = mu'/2 (I_C - 3) - mu'/2 log((I_C + 1)/4) + lambda'/2 (J - 1)^2 - 3 mu'/4 (J - 1),
written as a UFL form for dolfinx (one quadrature point per tetrahedron: F is constant on a linear one).

Timed, one thread each (the script sets the BLAS and OpenMP thread counts to 1 before any import and our
scheduler to no workers), in alternating rounds, median of the rounds (5 by default):
- ours: Scene.step with one Newton iteration and no line search: the gradient at the start, the gradient
  and Hessian assembly, the linear solve, and the gradient at the new point (the step's own bookkeeping
  included: an upper bound of the iteration), with the material's default Hessian (PSD projection) and
  with its exact one, by LDLT (CHOLMOD, its symbolic analysis kept across steps) and by the default
  solver (AUTO: preconditioned CG for a system of this size);
- dolfinx: assembly of the residual vector and the Jacobian matrix (with the lumped mass added to its
  diagonal) plus a direct solve through PETSc (the factorisation's symbolic part kept across rounds,
  as a Newton loop keeps it), for each factorisation package of PACKAGES that PETSc has.
Both sides factorise on the same BLAS (the system's libblas.so.3, single-threaded here).

The increments must agree: ours with the exact Hessian by LDLT against dolfinx's (relative 2-norm
difference below 1e-8), which shows the two solve the same problem.
"""
import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[_var] = "1"

import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import kelvo_physics_double as k  # noqa: E402

SIDE = 0.5
YOUNG, POISSON, DENSITY = 1e5, 0.4, 1000.0
DT = 1.0 / 60.0
INCREMENT_TOLERANCE = 1e-8
# PETSc's factorisations timed for dolfinx. Debian's PETSc also has UMFPACK and SuperLU (LU) and CHOLMOD
# (Cholesky), left out: on the 12^3 block they took 2.6 s, 2.2 s and 30 s per solve against 0.9 s for these.
PACKAGES = (("mumps", "cholesky"), ("mumps", "lu"), ("petsc", "cholesky"))
# Corner bits (x, y, z) of the six tetrahedra around a cube's main diagonal.
CUBE_TETS = [0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7]


def block_mesh(n):
    """Nodes (N x 3) and tetrahedra (T x 4) of the cube [0, SIDE]^3 split into n^3 cubes of six tetrahedra."""
    ids = lambda i, j, kk: i + (n + 1) * (j + (n + 1) * kk)
    r = np.linspace(0.0, SIDE, n + 1)
    z, y, x = np.meshgrid(r, r, r, indexing="ij")
    nodes = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1)
    tets = [ids(i + (c & 1), j + ((c >> 1) & 1), kk + ((c >> 2) & 1))
            for kk in range(n) for j in range(n) for i in range(n) for c in CUBE_TETS]
    return nodes, np.array(tets, dtype=np.int32).reshape(-1, 4)


def deformed(nodes):
    """A smooth large deformation: a twist of up to 0.4 rad about the block's vertical axis, a 5% stretch
    along x and a bend of the top towards z."""
    c = nodes - SIDE / 2
    s = (nodes[:, 1] / SIDE)
    angle = 0.4 * s
    x = c[:, 0] * np.cos(angle) - c[:, 2] * np.sin(angle)
    zz = c[:, 0] * np.sin(angle) + c[:, 2] * np.cos(angle)
    out = np.stack([1.05 * x, c[:, 1], zz + 0.05 * s * s], axis=1)
    return out + SIDE / 2


def median_times(cases, rounds):
    """Each case's median time over `rounds` rounds, the cases alternating within every round."""
    times = {name: [] for name in cases}
    for _ in range(rounds):
        for name, run in cases.items():
            times[name].append(run())
    return {name: statistics.median(t) for name, t in times.items()}


class Ours:
    """The block as a soft actor in a scene of its own, one Newton iteration per step."""

    def __init__(self, nodes, tets, exact, solver):
        self.scene = k.create_scene("block")
        self.scene.set_gravity(k.Real3(0.0, 0.0, 0.0))
        params = self.scene.get_solver_params()
        params.non_linear_solver.max_iter = 1
        params.non_linear_solver.line_search_type = k.LineSearchType.NONE
        params.linear_solver.solver_type = solver
        self.scene.set_solver_params(params)
        m = k.SoftMaterialParams()
        m.type = k.SoftMaterialType.NEO_HOOKEAN
        m.neo_hookean.youngs_modulus = YOUNG
        m.neo_hookean.poisson_ratio = POISSON
        if exact:
            m.neo_hookean.psd_strategy = k.MaterialPsdStrategy.NONE
        m.density = DENSITY
        shape = k.create_tet_mesh_shape(nodes.ravel(), tets.ravel())
        self.actor = self.scene.create_soft_actor(shape=shape, material=m)
        recentering = self.actor.get_recentering_params()
        recentering.use_recentering = False
        self.actor.set_recentering_params(recentering)
        self.zero = np.zeros(nodes.size)

    def set_state(self, x):
        self.actor.set_node_positions_local(x.ravel())
        self.actor.set_node_velocities_local(self.zero)

    def positions(self):
        return np.array(self.actor.get_node_positions_local()).reshape(-1, 3)

    def increment(self, x):
        self.set_state(x)
        self.scene.step(DT)
        return self.positions() - x

    def timed(self, x):
        self.set_state(x)
        start = time.perf_counter()
        self.scene.step(DT)
        return time.perf_counter() - start


class Dolfinx:
    """The same block, energy and step in dolfinx, the Newton system solved by one PETSc factorisation package."""

    def __init__(self, nodes, tets):
        from mpi4py import MPI
        import ufl
        import dolfinx
        import dolfinx.fem.petsc
        from petsc4py import PETSc
        self.PETSc = PETSc
        self.petsc = dolfinx.fem.petsc
        domain = ufl.Mesh(ufl.VectorElement("Lagrange", ufl.tetrahedron, 1))
        mesh = dolfinx.mesh.create_mesh(MPI.COMM_SELF, tets.astype(np.int64), nodes, domain)
        V = dolfinx.fem.VectorFunctionSpace(mesh, ("Lagrange", 1))
        # The input node of every dof block: geometry nodes and dofs share each cell's vertex order.
        geometry = mesh.geometry.dofmap.array.reshape(-1, 4)
        dofs = V.dofmap.list.array.reshape(-1, 4)
        self.node_of_dof = np.empty(len(nodes), dtype=np.int64)
        self.node_of_dof[dofs.ravel()] = np.asarray(mesh.geometry.input_global_indices)[geometry.ravel()]
        assert np.allclose(V.tabulate_dof_coordinates()[:len(nodes)], nodes[self.node_of_dof])
        self.rest = nodes[self.node_of_dof]
        self.u = dolfinx.fem.Function(V)
        v, du = ufl.TestFunction(V), ufl.TrialFunction(V)
        mu = YOUNG / (2.0 * (1.0 + POISSON))
        lam = YOUNG * POISSON / ((1.0 + POISSON) * (1.0 - 2.0 * POISSON))
        mu_s, lam_s = 4.0 / 3.0 * mu, lam + 5.0 / 6.0 * mu
        F = ufl.Identity(3) + ufl.grad(self.u)
        ic, J = ufl.inner(F, F), ufl.det(F)
        psi = (mu_s / 2 * (ic - 3) - mu_s / 2 * ufl.ln((ic + 1) / 4) + lam_s / 2 * (J - 1) ** 2
               - 0.75 * mu_s * (J - 1))
        dx = ufl.dx(metadata={"quadrature_degree": 1})
        residual = ufl.derivative(psi * dx, self.u, v)
        jit = {"cffi_extra_compile_args": ["-O3"]}  # our library's optimisation level
        self.L = dolfinx.fem.form(residual, jit_params=jit)
        self.a = dolfinx.fem.form(ufl.derivative(residual, self.u, du), jit_params=jit)
        # Lumped mass: the integral of each linear basis function, a quarter of each tetrahedron's volume.
        ones = dolfinx.fem.Constant(mesh, PETSc.ScalarType((1.0, 1.0, 1.0)))
        mass = self.petsc.assemble_vector(dolfinx.fem.form(DENSITY * ufl.inner(ones, v) * dx))
        self.inertia = mass.copy()
        self.inertia.scale(1.0 / DT ** 2)
        self.A = self.petsc.create_matrix(self.a)
        self.A.setOption(PETSc.Mat.Option.SYMMETRIC, True)
        self.b = self.petsc.create_vector(self.L)
        self.x = self.b.duplicate()
        self.solvers = {}

    def set_state(self, x):
        self.u.x.array[:] = (x[self.node_of_dof] - self.rest).ravel()

    def assemble(self):
        self.A.zeroEntries()
        self.petsc.assemble_matrix(self.A, self.a)
        self.A.assemble()
        self.A.setDiagonal(self.inertia, addv=self.PETSc.InsertMode.ADD_VALUES)
        with self.b.localForm() as local:
            local.set(0.0)
        self.petsc.assemble_vector(self.b, self.L)

    def solver(self, package, kind):
        key = (package, kind)
        if key not in self.solvers:
            ksp = self.PETSc.KSP().create(self.A.getComm())
            ksp.setOperators(self.A)
            ksp.setType("preonly")
            pc = ksp.getPC()
            pc.setType(kind)
            pc.setFactorSolverType(package)
            self.solvers[key] = ksp
        return self.solvers[key]

    def available(self, package, kind, x):
        try:
            self.increment(x, package, kind)
            return True
        except Exception:  # noqa: BLE001 (a package this PETSc was built without)
            self.solvers.pop((package, kind), None)
            return False

    def solve(self, package, kind):
        ksp = self.solver(package, kind)
        ksp.setOperators(self.A)
        ksp.solve(self.b, self.x)
        if ksp.getConvergedReason() < 0:
            raise RuntimeError("%s %s failed" % (package, kind))

    def increment(self, x, package, kind):
        self.set_state(x)
        self.assemble()
        self.solve(package, kind)
        dx = np.empty_like(self.rest)
        dx[self.node_of_dof] = -self.x.array.reshape(-1, 3)
        return dx

    def timed(self, x, package, kind):
        """Assembly and solve seconds of one Newton iteration."""
        self.set_state(x)
        start = time.perf_counter()
        self.assemble()
        middle = time.perf_counter()
        self.solve(package, kind)
        return middle - start, time.perf_counter() - middle


def main():
    cells = int(sys.argv[1]) if len(sys.argv) > 1 else 12
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    try:
        import dolfinx  # noqa: F401
    except ImportError:
        print("bench_soft_vs_dolfinx: dolfinx is not installed (Debian: apt-get install python3-dolfinx); skipped.")
        return 0
    nodes, tets = block_mesh(cells)
    x = deformed(nodes)
    k.initialize(0)
    ours = {
        "ours, default Hessian (PSD projection), LDLT": Ours(nodes, tets, False, k.LinearSolverType.LDLT),
        "ours, default Hessian, default solver (AUTO)": Ours(nodes, tets, False, k.LinearSolverType.AUTO),
        "ours, exact Hessian, LDLT": Ours(nodes, tets, True, k.LinearSolverType.LDLT),
    }
    peer = Dolfinx(nodes, tets)
    packages = [(p, kind) for p, kind in PACKAGES if peer.available(p, kind, x)]

    # The same problem: the increments agree.
    reference = ours["ours, exact Hessian, LDLT"].increment(x)
    print("%d tetrahedra, %d nodes; Newton increment |dx| = %.4g m (max %.4g m)"
          % (len(tets), len(nodes), np.linalg.norm(reference), np.abs(reference).max()))
    worst = 0.0
    for package, kind in packages:
        theirs = peer.increment(x, package, kind)
        difference = np.linalg.norm(reference - theirs) / np.linalg.norm(theirs)
        worst = max(worst, difference)
        print("  increment vs dolfinx (%s %s): relative difference %.2e" % (package, kind, difference))
    default = ours["ours, default Hessian (PSD projection), LDLT"].increment(x)
    print("  (our default Hessian's increment differs from the exact one's by %.2e)"
          % (np.linalg.norm(default - reference) / np.linalg.norm(reference)))
    if not worst < INCREMENT_TOLERANCE:
        print("FAILED: the increments differ by more than %g" % INCREMENT_TOLERANCE)
        return 1

    # Warm: every analysis and factorisation pattern in place.
    for actor in ours.values():
        actor.timed(x)
    cases = {name: (lambda a=actor: a.timed(x)) for name, actor in ours.items()}
    split = {}
    for package, kind in packages:
        name = "dolfinx, assembly + %s %s" % (package, kind)

        def run(package=package, kind=kind, name=name):
            assembly, solve = peer.timed(x, package, kind)
            split.setdefault(name, []).append((assembly, solve))
            return assembly + solve
        cases[name] = run
    medians = median_times(cases, rounds)

    print("\none Newton iteration, 1 thread, median of %d alternating rounds" % rounds)
    print("| %-50s | %9s | %12s | %9s |" % ("case", "total ms", "assembly ms", "solve ms"))
    print("|%s|%s|%s|%s|" % ("-" * 52, "-" * 11, "-" * 14, "-" * 11))
    for name, t in medians.items():
        if name in split:
            assembly = statistics.median(a for a, _ in split[name])
            solve = statistics.median(s for _, s in split[name])
            print("| %-50s | %9.1f | %12.1f | %9.1f |" % (name, 1e3 * t, 1e3 * assembly, 1e3 * solve))
        else:
            print("| %-50s | %9.1f | %12s | %9s |" % (name, 1e3 * t, "", ""))
    best = min((t, name) for name, t in medians.items() if name.startswith("dolfinx"))
    print("\nratio to the fastest dolfinx (%s, %.1f ms):" % (best[1], 1e3 * best[0]))
    for name in ours:
        print("  %-50s %.2fx" % (name, medians[name] / best[0]))
    for actor in ours.values():
        k.destroy_scene(actor.scene)
    k.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())

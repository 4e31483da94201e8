import os


def test_extreme_doubles_into_every_setter_leave_no_garbage(fresh_python):
    # The short run of tests/python/sweeps/numeric_sweep.py (its long mode is run by hand).
    script = os.path.join(os.path.dirname(__file__), "sweeps", "numeric_sweep.py")
    result = fresh_python(open(script).read(), timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout.splitlines()
    summary = [line for line in lines if line.startswith("cases ")]
    assert summary, lines[-20:]
    cases, refused, garbage, hangs = [int(part.split()[-1]) for part in summary[0].split(", ")]
    assert cases > 2000 and refused > 0
    assert garbage == 0 and hangs == 0, "\n".join(lines[:60])
    # Every setter with a numeric input got the values; those left are the ones without any.
    # (The engine's log lines share standard output, in their own order: the sweep indents its own.)
    after = lines[lines.index(next(line for line in lines if line.startswith("unreached "))) + 1:]
    unreached = {line.strip() for line in after if line.startswith("   ")}
    assert unreached <= WITHOUT_NUMBERS, unreached


# Setters that take no double (flags, names, handles, no arguments) or none the sweep can build.
WITHOUT_NUMBERS = {
    "add_articulated_delta_to_pose",  # computes into an output array; sets nothing
    "add_articulated_pose_controller",  # one per actor, and the scene's arm has one already
    "set_articulated_pose_controller_params",  # its tracking arrays must be sized to the links first
    "add_boundary_condition_constrained_nodes_at_rest", "add_boundary_condition_constrained_nodes_at_rest_permanent",
    "enable_actor_contact_asymmetric", "enable_actor_contact_symmetric", "enable_layer_contact_asymmetric",
    "enable_layer_contact_symmetric", "set_contact_layer", "set_force_single_island",
    "set_zero_displacements_and_velocities", "update_old_target",
}

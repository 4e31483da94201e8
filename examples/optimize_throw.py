"""Finds the throw that lands a ball on a target, by gradient descent through the simulation.

The ball starts at the origin one metre up; after one second of flight (50 steps) its centre
should be at the target, on the ground. Each iteration simulates the flight, capturing the state
around every step, then walks back through the steps with the diffsim functions to get the
gradient of the loss (half the squared distance to the target) with respect to the initial
velocity, and takes a gradient step. Prints the loss per iteration.

    source scripts/env.sh build && /usr/bin/python3 examples/optimize_throw.py
"""

import sys

import numpy as np

import ranvilor.physics as rp

D = rp.diffsim
TIME_STEP = 0.02  # [s]
STEPS = 50
RADIUS = 0.1      # [m]
TARGET = np.array([4.0, RADIUS, -1.5])
LEARNING_RATE = 0.5
TOLERANCE = 1e-10  # on the loss [m^2]


def throw(scene, ball, velocity):
    """Simulates the flight from the start; returns the final position and the captured states."""
    ball.set_center_of_mass_transform(rp.TransformRT(translation=rp.Real3(0.0, 1.0, 0.0)))
    ball.set_velocity(rp.Real3(*velocity), rp.Real3(0.0, 0.0, 0.0))
    states = [scene.capture_state()]
    for _ in range(STEPS):
        scene.step(TIME_STEP)
        states.append(scene.capture_state())
    return np.array(ball.get_center_of_mass_transform().translation), states


def gradient(scene, ball, states, loss_grad_position):
    """dL/d(initial velocity) by back-propagation through the captured steps."""
    D.reset_back_propagation(scene)
    for step in range(STEPS, 0, -1):
        D.prepare_back_propagate(scene, states[step], states[step - 1])
        if step == STEPS:  # the loss reads the last position (the quaternion part does not count)
            D.get_center_of_mass_transform_backward(ball, np.concatenate([loss_grad_position, np.zeros(4)]))
        D.back_propagate(scene)
    linear, angular = np.zeros(3), np.zeros(3)
    D.set_velocity_backward(ball, linear, angular)
    return linear


def main(max_iterations=60):
    rp.initialize(0)
    scene = rp.create_scene("throw")
    ball = scene.create_rigid_actor(name="ball", shape=rp.create_sphere_shape(rp.Real3(0.0, 0.0, 0.0), RADIUS))
    D.make_scene_differentiable(scene)

    velocity = np.array([1.0, 1.0, 0.0])
    loss = float("inf")
    for iteration in range(max_iterations):
        position, states = throw(scene, ball, velocity)
        miss = position - TARGET
        loss = 0.5 * float(miss @ miss)
        print("iteration %2d  loss %.3e  velocity (%.4f, %.4f, %.4f)" % ((iteration, loss) + tuple(velocity)))
        if loss < TOLERANCE:
            break
        velocity = velocity - LEARNING_RATE * gradient(scene, ball, states, miss)
        for state in states:
            scene.release_state(state)
    rp.shutdown()
    print("landed %.2e m from the target" % np.sqrt(2.0 * loss))
    return loss


if __name__ == "__main__":
    sys.exit(0 if main() < TOLERANCE else 1)

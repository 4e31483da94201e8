"""The engine context from Python: threads, log channels and the log callback, shapes, the file
cache, scenes, the debug server, debug drawing and the handle classes."""
import copy
import gc
import socket
import threading
import time

import numpy as np
import pytest

import kelvo_physics_double as k



@pytest.fixture
def ctx(no_context):
    k.initialize(2)
    yield k
    k.set_log_callback(None)


def wait_for(predicate, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


# ---- context required ---------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda: k.is_single_threaded(), lambda: k.get_num_threads(), lambda: k.set_is_single_threaded(True),
    lambda: k.enable_log_channel(k.LogChannel.INFO, True), lambda: k.is_log_channel_enabled(k.LogChannel.INFO),
    lambda: k.set_log_callback(None), lambda: k.create_sphere_shape(k.Real3(0, 0, 0), 1.0),
    lambda: k.get_num_shapes(), lambda: k.enable_file_cache(True), lambda: k.clear_file_cache(),
    lambda: k.create_scene("s"), lambda: k.get_debug_server(), lambda: k.is_valid_scene(None),
])
def test_context_functions_need_a_context(no_context, call):
    with pytest.raises(k.Error, match="not initialized"):
        call()


def test_argument_errors_come_before_the_context_check(no_context):
    for call in (lambda: k.create_scene(None), lambda: k.enable_log_channel(1, True),
                 lambda: k.get_scene(None), lambda: k.set_log_callback(5)):
        with pytest.raises(TypeError):
            call()


# ---- threads ------------------------------------------------------------------------------------

def test_threads(no_context):
    k.initialize(0)
    assert k.is_single_threaded() and k.get_num_threads() == 0
    k.shutdown()
    k.initialize(2)
    workers = k.get_num_threads()
    assert workers >= 1 and k.is_single_threaded() is False
    k.set_is_single_threaded(True)
    assert k.is_single_threaded() and k.get_num_threads() == 0
    k.set_is_single_threaded(None)  # None converts to False
    assert k.get_num_threads() == workers


# ---- log channels and callback ------------------------------------------------------------------

def test_log_channels(ctx):
    assert k.is_log_channel_enabled(k.LogChannel.VERBOSE) is False
    assert k.is_log_channel_enabled(k.LogChannel.INFO) is True
    k.enable_log_channel(k.LogChannel.VERBOSE, True)
    assert k.is_log_channel_enabled(k.LogChannel.VERBOSE) is True
    k.enable_log_channel(k.LogChannel.VERBOSE, False)
    assert k.is_log_channel_enabled(k.LogChannel.COUNT) is False
    with pytest.raises(TypeError):
        k.is_log_channel_enabled(2)


def test_unknown_log_channel_is_reported_not_stored(ctx):
    messages = []
    k.set_log_callback(lambda *args: messages.append(args))
    k.enable_log_channel(k.LogChannel.COUNT, True)
    # Both tables report it: the module's and the engine's.
    texts = [m[1] for m in messages]
    assert texts == ["Requested LogChannel (4) is invalid and will be ignored.\n"] * 2
    assert all(m[0] == k.LogChannel.WARNING for m in messages)
    messages.clear()
    k.enable_log_channel(k.LogChannel.WARNING, False)
    k.enable_log_channel(k.LogChannel.COUNT, True)
    assert messages == []
    k.enable_log_channel(k.LogChannel.WARNING, True)
    assert k.is_log_channel_enabled(k.LogChannel.COUNT) is False


def test_log_callback_receives_module_messages(ctx):
    received = []
    k.set_log_callback(lambda channel, message, file, line: received.append((channel, message, file, line)))
    k.log("hello", k.LogChannel.WARNING)
    channel, message, file, line = received[0]
    assert channel == k.LogChannel.WARNING and isinstance(channel, k.LogChannel)
    assert message == "hello\n" and file == __file__ and line > 0
    k.log("quiet", k.LogChannel.VERBOSE)  # disabled channel: discarded
    assert len(received) == 1
    with pytest.raises(TypeError):
        k.set_log_callback(5)
    k.log("again")
    assert len(received) == 2  # the failed installation kept the callback
    k.set_log_callback(None)
    k.log("to stdout")
    assert len(received) == 2


def test_log_callback_exception(ctx):
    def raising(*args):
        raise ValueError("from the callback")

    k.set_log_callback(raising)
    with pytest.raises(ValueError, match="from the callback"):
        k.log("message on behalf of Python")


def test_raising_callback_on_an_engine_thread_is_reported(ctx):
    calls = []

    def raising(channel, message, file, line):
        calls.append(threading.get_ident())
        raise ValueError("engine thread")

    server = k.get_debug_server()
    unraisable = []
    import sys
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: unraisable.append(info.exc_value)
    try:
        k.set_log_callback(raising)
        server.start(0)  # logs on this thread, engine side: reported, not raised
        with socket.create_connection(("127.0.0.1", server.get_port())):
            assert wait_for(lambda: len(calls) >= 2)  # the server thread logged the connection
        server.stop()
    finally:
        sys.unraisablehook = old_hook
    assert threading.get_ident() in calls and len(set(calls)) == 2
    assert any(isinstance(e, ValueError) for e in unraisable)


def test_callback_that_calls_back_into_the_module(ctx):
    """A callback running on the server thread calls into the module while the main thread
    waits in stop() for that thread: neither hangs."""
    server = k.get_debug_server()
    seen = []
    entered = threading.Event()

    def reentrant(channel, message, file, line):
        if message.startswith("nested"):
            return
        entered.set()
        time.sleep(0.05)
        seen.append((k.is_log_channel_enabled(channel), k.get_num_shapes(), server.has_started()))
        k.log("nested " + message.strip())  # logs from inside the callback

    k.set_log_callback(reentrant)
    server.start(0)
    entered.clear()
    with socket.create_connection(("127.0.0.1", server.get_port())):
        assert entered.wait(5)
        server.stop()  # waits for the server thread while it is inside the callback
    assert server.has_started() is False
    assert seen and all(enabled for enabled, _, _ in seen)
    k.set_log_callback(None)


def test_callback_dropped_at_shutdown(no_context, fresh_python):
    code = """
import kelvo_physics_double as k
got = []
k.initialize(1)
k.set_log_callback(lambda *a: got.append(a))
k.shutdown()
k.log('after shutdown')
assert got == [], got
k.initialize(1)
k.set_log_callback(lambda *a: print('callback', a[1].strip()))
server = k.get_debug_server()
server.start(0)
print('exiting')
"""
    result = fresh_python(code)
    assert result.returncode == 0, result.stderr
    assert "[Kelvo] after shutdown" in result.stdout
    assert "exiting" in result.stdout and "Fatal" not in result.stderr


# ---- shapes -------------------------------------------------------------------------------------

TET = [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1]


def test_implicit_shapes(ctx):
    sphere = k.create_sphere_shape(k.Real3(1, 2, 3), 0.5)
    assert isinstance(sphere, k.ShapeHandle) and sphere.is_valid()
    box = k.get_shape_aabb(sphere)
    assert list(box.min)[:3] == [0.5, 1.5, 2.5] and list(box.max)[:3] == [1.5, 2.5, 3.5]
    plane = k.create_plane_shape(k.Real3(0, 2, 0), 1.5)
    box = k.get_shape_aabb(plane)
    assert box.max[1] == 1.5 and box.min[1] == -np.inf and box.max[0] == np.inf
    assert sphere != plane and k.get_num_shapes() == 2


@pytest.mark.parametrize("call, message", [
    (lambda: k.create_sphere_shape(k.Real3(0, 0, 0), 0.0), "radius must be positive"),
    (lambda: k.create_sphere_shape(k.Real3(0, 0, 0), float("nan")), "radius must be positive"),
    (lambda: k.create_sphere_shape(k.Real3(float("inf"), 0, 0), 1.0), "center must be finite"),
    (lambda: k.create_plane_shape(k.Real3(0, 0, 0), 1.0), "non-zero normal"),
    (lambda: k.create_tet_mesh_shape([], []), "The mesh is empty"),
    (lambda: k.create_tri_mesh_shape([0.0, 0, 0], []), "The mesh is empty"),
    (lambda: k.create_tet_mesh_shape(TET[:-1], [0, 1, 2, 3]), "three values"),
    (lambda: k.create_tet_mesh_shape(TET, [0, 1, 2]), "four node indices"),
    (lambda: k.create_tri_mesh_shape(TET, [0, 1]), "three node indices"),
    (lambda: k.create_tet_mesh_shape(TET, [0, 1, 2, 4]), "existing node"),
    (lambda: k.create_tri_mesh_shape(TET, [0, 1, -1]), "existing node"),
    (lambda: k.create_tet_mesh_shape(TET[:4] + [float("nan")] + TET[5:], [0, 1, 2, 3]), "not finite"),
    (lambda: k.create_tet_mesh_shape(TET, [0, 1, 2, 2]), "repeats a vertex"),
])
def test_invalid_shape_data(ctx, call, message):
    with pytest.raises(k.Error, match=message):
        call()
    assert k.get_num_shapes() == 0


def test_mesh_shapes(ctx):
    tet = k.create_tet_mesh_shape(np.array(TET, dtype=np.float64), np.array([0, 1, 2, 3], dtype=np.int32))
    tri = k.create_tri_mesh_shape(TET[:9], [0, 1, 2])  # one open triangle: a valid shape
    box = k.get_shape_aabb(tet)
    assert list(box.min)[:3] == [0, 0, 0] and list(box.max)[:3] == [1, 1, 1]
    assert k.get_shape_aabb(tri).max[2] == 0.0
    assert k.get_num_shapes() == 2
    with pytest.raises(TypeError):
        k.create_tri_mesh_shape(None, [0, 1, 2])


def test_shape_handles_are_shared_and_counted_exactly(ctx):
    a = k.create_sphere_shape(k.Real3(0, 0, 0), 1.0)
    b = copy.copy(a)
    assert k.get_num_shapes() == 1 and b.value == a.value and b is not a
    k.release_shape(a)
    assert k.get_num_shapes() == 0
    assert a.value != 0  # release_shape leaves the object alone
    k.release_shape(a)  # already released: ignored
    k.release_shape(None)
    k.release_shape(k.ShapeHandle(value=a.value))  # a bare value names nothing
    assert k.get_num_shapes() == 0
    assert k.get_shape_aabb(b).max[0] == 1.0  # the copy keeps the shape alive
    with pytest.raises(k.Error, match="does not refer to a shape"):
        k.get_shape_aabb(k.ShapeHandle(value=a.value))

    c = k.create_sphere_shape(k.Real3(0, 0, 0), 2.0)
    d = copy.deepcopy(c)
    assert k.get_num_shapes() == 1
    del c
    gc.collect()
    assert k.get_num_shapes() == 1  # d still holds it
    del d
    gc.collect()
    assert k.get_num_shapes() == 0  # the last handle is gone: counted out


def test_handles_survive_shutdown(no_context):
    k.initialize(0)
    shape = k.create_sphere_shape(k.Real3(0, 0, 0), 1.0)
    k.shutdown()
    k.initialize(0)
    assert k.get_num_shapes() == 0
    k.release_shape(shape)  # foreign to the new context: harmless
    assert k.get_shape_aabb(shape).max[0] == 1.0
    other = k.create_sphere_shape(k.Real3(0, 0, 0), 1.0)
    assert other.value != shape.value  # values are never reused
    del shape
    gc.collect()
    assert k.get_num_shapes() == 1


def test_file_cache(ctx):
    shape = k.create_sphere_shape(k.Real3(0, 0, 0), 1.0)
    assert k.is_file_cache_enabled() is False
    k.enable_file_cache(True)
    assert k.is_file_cache_enabled() is True
    k.clear_file_from_cache("some/File.obj")
    k.clear_file_from_cache(b"some/file.obj")
    with pytest.raises(TypeError):
        k.clear_file_from_cache(bytearray(b"x"))
    k.clear_file_cache()
    k.enable_file_cache(False)
    assert k.is_file_cache_enabled() is False
    assert k.get_num_shapes() == 1
    del shape


# ---- scenes -------------------------------------------------------------------------------------

def test_scenes(ctx):
    a = k.create_scene("first")
    b = k.create_scene(b"abc")
    c = k.create_scene("")
    assert (a.get_name(), b.get_name(), c.get_name()) == ("first", "abc", "")
    assert k.create_scene("\u00e9t\u00e9").get_name() == "\u00e9t\u00e9"
    handle = a.get_handle()
    assert isinstance(handle, k.SceneHandle) and handle.is_valid()
    assert len({a.get_handle().value, b.get_handle().value, c.get_handle().value}) == 3
    assert k.get_scene(handle) is a
    assert k.get_scene(k.SceneHandle()) is None
    assert k.is_valid_scene(a) and not k.is_valid_scene(None)
    for bad in (None, 1):
        with pytest.raises(TypeError):
            k.create_scene(bad)
    with pytest.raises(TypeError):
        k.get_scene(None)

    value = b.get_handle()
    del b
    gc.collect()
    again = k.get_scene(value)  # the scene outlives its Python object
    assert again.get_name() == "abc"

    k.destroy_scene(a)
    k.destroy_scene(a)  # again: nothing
    k.destroy_scene(None)
    assert not k.is_valid_scene(a) and k.get_scene(handle) is None
    # The stale object is an inert tombstone.
    assert a.get_name() == "first" and a.get_handle() == handle
    draw = a.get_debug_draw()
    draw.enable(True)
    assert draw.is_enabled() is False
    assert len(draw.gather_data().line_vertices.positions) == 0
    with pytest.raises(k.Error, match="The scene has been destroyed."):
        draw.enable_actor(k.ActorHandle(value=1), True)


def test_scene_objects_after_shutdown(no_context):
    k.initialize(0)
    scene = k.create_scene("s")
    draw = scene.get_debug_draw()
    server = k.get_debug_server()
    k.shutdown()
    assert scene.get_name() == "s"
    assert draw.gather_data() == k.DebugDrawData()
    server.start(0)  # no context: nothing starts
    assert server.has_started() is False and server.get_port() == 0
    k.initialize(0)
    assert not k.is_valid_scene(scene)
    assert k.get_scene(scene.get_handle()) is None


# ---- debug server -------------------------------------------------------------------------------

def test_debug_server(ctx):
    server = k.get_debug_server()
    assert k.get_debug_server() is server
    assert server.get_port() == 0 and not server.has_started() and not server.has_connection()
    server.stop()  # not started: nothing
    with pytest.raises(TypeError):
        k.DebugServer()
    for bad in (-1, 65536, 7333.0):
        with pytest.raises(TypeError):
            server.start(bad)
    with pytest.raises(TypeError):
        server.set_coordinate_space(None)
    server.set_coordinate_space(k.CoordinateSpace.unreal() if hasattr(k.CoordinateSpace, "unreal")
                                else k.CoordinateSpace(axes=k.CoordinateSpaceAxes.FRU, units_per_meter=100.0))

    # The preferred port is taken: the next free one is used.
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    taken = blocker.getsockname()[1]
    try:
        server.start(preferred_port=taken)
        port = server.get_port()
        assert server.has_started() and port != taken and port > 0
        server.start(taken)  # already started: nothing
        assert server.get_port() == port
        with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
            greeting = client.recv(200)
            assert greeting.startswith(b"KELVO-DEBUG 1 ") and b"FRU" in greeting
            assert wait_for(server.has_connection)
        assert wait_for(lambda: not server.has_connection())
        with pytest.raises(OSError):  # loopback only
            socket.create_connection((socket.gethostbyname(socket.gethostname()), port), timeout=1).close()
            if socket.gethostbyname(socket.gethostname()).startswith("127."):
                raise OSError("the host name resolves to loopback")
        client = socket.create_connection(("127.0.0.1", port), timeout=5)
        assert client.recv(200).startswith(b"KELVO")
        assert wait_for(server.has_connection)
        server.stop()
        assert not server.has_started() and not server.has_connection() and server.get_port() == 0
        try:
            assert client.recv(200) == b""  # closed by the server
        except ConnectionResetError:
            pass
        client.close()
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
    finally:
        blocker.close()
        server.stop()


# ---- debug drawing ------------------------------------------------------------------------------

def test_debug_draw(ctx):
    scene = k.create_scene("draw")
    draw = scene.get_debug_draw()
    assert scene.get_debug_draw() is draw
    with pytest.raises(TypeError):
        k.DebugDraw()
    assert draw.is_enabled() is False
    n = draw.get_num_features()
    assert n >= 2
    names = [draw.get_feature_name(i) for i in range(n)]
    assert all(names) and all(draw.get_feature_description(i) for i in range(n))
    axes = draw.find_feature("WorldAxes")
    assert names[axes] == "WorldAxes" and draw.find_feature("worldaxes") == -1 and draw.find_feature(b"x") == -1
    assert draw.get_feature_name(n) == "" and draw.is_feature_enabled(-1) is False
    draw.enable_feature(n + 5, True)  # out of range: ignored
    with pytest.raises(TypeError):
        draw.enable_feature(1.0, True)
    with pytest.raises(TypeError):
        draw.enable_actor(None, True)
    with pytest.raises(k.Error, match="actor handle is invalid"):
        draw.enable_actor(k.ActorHandle(), True)

    draw.enable_feature(axes, True)  # remembered while off
    assert draw.is_feature_enabled(axes)
    assert draw.gather_data() == k.DebugDrawData()
    draw.enable(True)
    first = draw.gather_data()
    lines = first.line_vertices
    assert len(lines.positions) == 6 and len(lines.colors) == 6
    assert list(lines.positions[1]) == [1.0, 0.0, 0.0]
    assert list(lines.colors[0])[3] == 255
    second = draw.gather_data()
    assert second is not first and second == first
    del draw, scene
    gc.collect()
    assert len(first.line_vertices.positions) == 6  # the gathered data keeps its own copy
    draw = k.get_scene(second and k.create_scene("x").get_handle()).get_debug_draw()
    draw.enable(None)
    assert draw.is_enabled() is False


def test_debug_draw_actor_switch(ctx):
    """An actor switched off is left out of every feature's primitives until it is switched on again."""
    scene = k.create_scene("draw actors")
    draw = scene.get_debug_draw()
    draw.enable(True)
    draw.enable_feature(draw.find_feature("BodyCenters"), True)
    sphere = k.create_sphere_shape(k.Real3(0, 0, 0), 0.5)
    a = scene.create_rigid_actor(shape=sphere, world_from_local=k.TransformRT(translation=k.Real3(1, 2, 3)))
    b = scene.create_rigid_actor(shape=sphere, world_from_local=k.TransformRT(translation=k.Real3(-4, 5, 6)))

    def centers():
        return sorted(tuple(p.tolist()) for p in draw.gather_data().spheres.positions)

    assert centers() == [(-4.0, 5.0, 6.0), (1.0, 2.0, 3.0)]
    draw.enable_actor(a.get_handle(), False)
    assert centers() == [(-4.0, 5.0, 6.0)]
    draw.enable_actor(a.get_handle(), False)  # again: still off
    draw.enable_actor(b.get_handle(), False)
    assert centers() == []
    draw.enable_actor(a.get_handle(), True)
    assert centers() == [(1.0, 2.0, 3.0)]
    other = k.create_scene("other").create_rigid_actor(shape=sphere)
    with pytest.raises(k.Error, match="does not identify an actor of this scene"):
        draw.enable_actor(other.get_handle(), False)


def points(*xs):
    return k.DynamicArrayReal3([k.Real3(x, 0, 0) for x in xs])


def colors(*values):
    return k.DynamicArrayColor([k.Color(v, 0, 0, 255) for v in values])


def test_debug_draw_records():
    spheres = k.DebugDrawSpheres()
    assert (len(spheres.positions), len(spheres.radii), len(spheres.colors)) == (0, 0, 0)
    assert k.DebugDrawSpheres() == k.DebugDrawSpheres() and k.DebugDrawData() == k.DebugDrawData()
    radii = k.DynamicArrayReal([0.5, 1.0])
    s = k.DebugDrawSpheres(positions=points(1, 2), radii=radii, colors=colors(1, 2))
    assert (len(s.positions), len(s.radii), len(s.colors)) == (2, 2, 2)
    radii[0] = 7.0
    assert s.radii[0] == 7.0  # viewed in place
    with pytest.raises(BufferError):
        radii.append(1.0)  # the record pins it
    t = k.DebugDrawSpheres(positions=points(1, 2), radii=[7.0, 1.0], colors=colors(1, 2))
    assert s == t and not (s != t)
    t.colors = colors(1, 3)
    assert s != t
    t.radii = np.array([float("nan")])
    assert t != t
    assert k.DebugDrawSpheres(positions=points(1, 2, 3), radii=[1.0, 2.0]).radii[1] == 2.0
    for record, name in ((s, "DebugDrawSpheres"), (k.DebugDrawLineVertices(), "DebugDrawLineVertices"),
                         (k.DebugDrawData(), "DebugDrawData")):
        with pytest.raises(TypeError, match=f"^{name} cannot be copied because it contains non-owning members"):
            copy.copy(record)
        with pytest.raises(TypeError, match="Shallow copy is not currently allowed either"):
            copy.deepcopy(record)
        with pytest.raises(TypeError):
            hash(record)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'list'>"):
        k.DebugDrawSpheres(colors=[k.Color(1, 2, 3, 4), 5])
    with pytest.raises(TypeError):
        s.colors = None
    with pytest.raises(TypeError):
        k.DebugDrawData(line_vertices=None)


def test_debug_draw_data_views_stay_valid():
    lines = k.DebugDrawLineVertices(positions=points(1, 2), colors=colors(1, 2))
    spheres = k.DebugDrawSpheres(positions=[k.Real3(5, 5, 5)], radii=[0.25])
    data = k.DebugDrawData(line_vertices=lines, spheres=spheres)
    assert data.line_vertices == lines and data.spheres == spheres
    lines.positions = points(9)
    assert len(data.line_vertices.positions) == 2  # the data kept its own views
    del lines, spheres
    gc.collect()
    assert data.line_vertices.positions[1][0] == 2.0 and data.spheres.radii[0] == 0.25

    view = data.spheres
    view.radii = [3.0, 4.0]
    assert list(data.spheres.radii) == [3.0, 4.0]
    old = data.spheres.radii
    data.spheres = k.DebugDrawSpheres(radii=[1.0])
    del view
    gc.collect()
    assert list(old) == [3.0, 4.0]  # a span read earlier keeps what it viewed
    assert list(data.spheres.radii) == [1.0]


# ---- handles ------------------------------------------------------------------------------------

TYPED = [k.SceneHandle, k.ActorHandle, k.ShapeHandle, k.CallbackHandle, k.ConstraintHandle, k.StateHandle,
         k.QueryHandle]


def fnv1a(value):
    h = 14695981039346656037
    for byte in value.to_bytes(8, "little"):
        h = ((h ^ byte) * 1099511628211) % 2**64
    return h


def test_handle_values_and_validity():
    assert k.INVALID_HANDLE == 0 and type(k.INVALID_HANDLE) is int
    assert k.Handle().value == 0 and not k.Handle().is_valid() and not k.Handle(value=0).is_valid()
    assert k.Handle(1).is_valid() and k.Handle(raw=2).value == 2
    assert k.Handle(2**64 - 1).value == 2**64 - 1
    for bad in (-1, 2**64, 1.0):
        with pytest.raises(TypeError):
            k.Handle(bad)
    for bad in (-1, 1.0, None, "1"):
        with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
            k.Handle(value=bad)
    h = k.Handle()
    h.value = 5
    assert h.value == 5
    with pytest.raises(TypeError):
        h.value = -1
    assert k.Handle.ValueType is int and k.ActorHandle.ValueTypeLike is int


@pytest.mark.parametrize("cls", TYPED)
def test_typed_handles(cls):
    assert issubclass(cls, k.Handle)
    assert cls().value == 0 and cls(value=5).value == 5
    with pytest.raises(TypeError):
        cls(5)
    original = cls(value=3)
    for clone in (copy.copy(original), copy.deepcopy(original)):
        assert type(clone) is cls and clone is not original and clone.value == 3
    with pytest.raises(TypeError):
        original.__deepcopy__([])


def test_handle_equality_ordering_and_hashing():
    assert k.SceneHandle(value=4) == k.ActorHandle(value=4)
    assert k.SceneHandle(value=4) != k.SceneHandle(value=5)
    assert (k.SceneHandle(value=4) == 4) is False and (k.SceneHandle(value=4) != 4) is True
    assert k.Handle(1) < k.Handle(2**63) and k.Handle(2**63) > k.Handle(1)
    with pytest.raises(TypeError):
        k.Handle(1) <= k.Handle(2)
    for value in (0, 1, 12345, 2**63 + 7, 2**64 - 1):
        expected = fnv1a(value)
        assert k.Handle(value).get_hash() == expected
        signed = expected - 2**64 if expected >= 2**63 else expected
        assert hash(k.Handle(value)) == (-2 if signed == -1 else signed)
        assert hash(k.SceneHandle(value=value)) == hash(k.Handle(value))
    assert len({k.ActorHandle(value=1), k.ActorHandle(value=1), k.ActorHandle(value=2)}) == 2

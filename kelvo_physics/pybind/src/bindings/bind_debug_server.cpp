// The class DebugServer.
#include "bindings/registration.h"
#include "kelvo/debug_server.h"

namespace kelvo {

namespace {
using DebugServerClass = py::class_<DebugServer, std::unique_ptr<DebugServer, py::nodelete>>;
}  // namespace

// Creates the class and its registry entry without methods. DefineDebugServerTypes adds those and
// must run afterwards with the same registry.
void DeclareDebugServerTypes(py::module_& m, ClassHandleRegistry& registry) {
  // The holder never deletes the server, so dropping the last Python reference does not stop or
  // destroy it. No constructor is bound; Python gets the server through the function named in the
  // help text.
  DebugServerClass cls(m, "DebugServer",
                       "Server API to enable remote debugging and visualization.\n\nThe server listens on the "
                       "loopback interface (127.0.0.1) only.\n\nSee Also:\n    "
                       ":func:`~ranvilor.physics.get_debug_server`");
  AddClassHandle<DebugServer>(registry, cls);
}

void DefineDebugServerTypes(py::module_& m, ClassHandleRegistry& registry) {
  // The template arguments must match those of DebugServerClass above, holder included.
  auto cls = GetClass<DebugServer, std::unique_ptr<DebugServer, py::nodelete>>(registry);
  // Start and Stop run without the interpreter lock: the server thread may be delivering a log
  // message to a Python callback, and Stop waits for that thread.
  cls.def("start", &DebugServer::Start,
          "Start accepting client connections on a TCP port.\n\nArgs:\n    preferred_port (int): The preferred TCP "
          "port to listen on. If it is already\n        in use, the next available port is chosen "
          "automatically.\n\nNote:\n    A no-op if the server has already been started.\n\nSee Also:\n    "
          ":meth:`stop`, :meth:`get_port`",
          py::arg("preferred_port") = 7333, py::call_guard<ReleaseInterpreterLock>());
  // If the interpreter lock were held here, the server thread could wait for the lock to enter a
  // Python callback while Stop waited for that thread, and neither would continue.
  cls.def("stop", &DebugServer::Stop,
          "Stop the server and disconnect any connected client.\n\nNote:\n    A no-op if the server has not "
          "started.\n\nSee Also:\n    :meth:`start`",
          py::call_guard<ReleaseInterpreterLock>());
  // A started server is not necessarily reachable: this can be True while get_port returns 0.
  cls.def("has_started", &DebugServer::HasStarted,
          "Check whether the server has started.\n\nReturns:\n    True if :meth:`start` has been called, even if the "
          "server cannot actually\n    accept connections because of permissions or firewalls.\n\nSee Also:\n    "
          ":meth:`start`");
  cls.def("has_connection", &DebugServer::HasConnection,
          "Check whether a debugger client is currently connected.\n\nReturns:\n    True if any debugger client is "
          "connected.\n\nSee Also:\n    :meth:`has_started`");
  // Read the port after start and do not assume the requested one. If 7333 is taken, the server
  // may listen on another port, and clients need that number.
  cls.def("get_port", &DebugServer::GetPort,
          "Get the actual TCP port the server is listening on.\n\nIt may differ from the port requested in "
          ":meth:`start` if that port was already\nin use.\n\nReturns:\n    The TCP port in use, or 0 if the server "
          "is not listening on a TCP socket.\n\nSee Also:\n    :meth:`start`");
  // The required order is set_coordinate_space, then start. The default described here is not the
  // one CoordinateSpace.default returns, which is X-forward, Y-left, Z-up, so an application that
  // uses that convention has to pass it explicitly.
  cls.def("set_coordinate_space", &DebugServer::SetCoordinateSpace,
          "Declare the coordinate space this application's scene data is expressed in.\n\nThe space is sent to the "
          "debugger client so that it renders the scene in the right\norientation. It is purely descriptive and does "
          "not affect the simulation. The\ndefault is X-right, Y-up, Z-backward.\n\nArgs:\n    space "
          "(CoordinateSpace): The axis convention and unit scale of the\n        application's scenes.\n\nNote:\n    "
          "Must be called before :meth:`start`.",
          py::arg("space"));
}

}  // namespace kelvo

#include "bindings/registration.h"

namespace kelvo {

namespace {

struct BindingFile {
  PassFunction declare;
  PassFunction define;
};

// Both passes visit the files in this order.
constexpr BindingFile kBindingFiles[] = {
    {DeclareCoreTypes, DefineCoreTypes},                // core enumerations and record classes
    {NoOp, DefineConstants},                            // early module constants
    {DeclareHandleTypes, DefineHandleTypes},            // handle classes
    {DeclareActorEnumTypes, NoOp},                      // actor and constraint enumerations
    {DeclareValueRecordTypes, DefineValueRecordTypes},  // value records
    {DeclareActorConstraintRecordTypes, DefineActorConstraintRecordTypes},  // actor part and constraint records
    {NoOp, DefineContextFunctions},                     // context functions
    {DeclareActorTypes, DefineActorTypes},              // Actor
    {NoOp, DefineArticulatedActorMethods},              // Actor: the articulated methods
    {DeclareConstraintTypes, DefineConstraintTypes},    // Constraint
    {DeclareSceneTypes, DefineSceneTypes},              // Scene
    {DeclareDebugDrawTypes, DefineDebugDrawTypes},      // DebugDraw
    {DeclareDebugServerTypes, DefineDebugServerTypes},  // DebugServer
    {NoOp, DefineModelFunctions},                       // model submodule
    {DeclarePrefabTypes, DefinePrefabTypes},            // prefab submodule
    {DeclareExperimentalTypes, DefineExperimentalTypes},  // experimental submodule
    {DeclareDiffsimTypes, DefineDiffsimTypes},          // diffsim submodule
    {NoOp, DefineLateConstants},                        // late module constants
};

}  // namespace

void NoOp(py::module_&, ClassHandleRegistry&) {}

void RegisterBindings(py::module_& m) {
  ClassHandleRegistry registry;
  for (const char* name : kSubmoduleNames) m.def_submodule(name);
  for (const BindingFile& file : kBindingFiles) file.declare(m, registry);
  DeclareContainerTypes(m);
  for (const BindingFile& file : kBindingFiles) file.define(m, registry);
  DeclareViewConversions(m);
}

}  // namespace kelvo

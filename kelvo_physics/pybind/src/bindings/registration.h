#pragma once
// The pass functions of every binding file and the registration driver that calls
// them. Pass 1 (Declare*) creates a file's classes and enumerations and enters each class in
// the registry; pass 2 (Define*) adds constructors, properties, methods and module functions.

#include "actor_holders.h"
#include "pybind_helpers.h"

namespace kelvo {

using PassFunction = void (*)(py::module_& m, ClassHandleRegistry& registry);

// The pass of a file that has nothing to do in it.
void NoOp(py::module_& m, ClassHandleRegistry& registry);

void DeclareCoreTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineCoreTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineConstants(py::module_& m, ClassHandleRegistry& registry);
void DeclareHandleTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineHandleTypes(py::module_& m, ClassHandleRegistry& registry);
void DeclareActorEnumTypes(py::module_& m, ClassHandleRegistry& registry);
void DeclareValueRecordTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineValueRecordTypes(py::module_& m, ClassHandleRegistry& registry);
void DeclareActorConstraintRecordTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineActorConstraintRecordTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineContextFunctions(py::module_& m, ClassHandleRegistry& registry);
void DeclareActorTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineActorTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineArticulatedActorMethods(py::module_& m, ClassHandleRegistry& registry);
void DeclareConstraintTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineConstraintTypes(py::module_& m, ClassHandleRegistry& registry);
class Scene;
// The Scene methods that create, find, visit and destroy constraints (bind_constraint.cpp), defined
// by DefineSceneTypes after the actor methods.
void DefineSceneConstraintMethods(py::class_<Scene, CountedRef<Scene>>& cls);
void DeclareSceneTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineSceneTypes(py::module_& m, ClassHandleRegistry& registry);
void DeclareDebugDrawTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineDebugDrawTypes(py::module_& m, ClassHandleRegistry& registry);
void DeclareDebugServerTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineDebugServerTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineModelFunctions(py::module_& m, ClassHandleRegistry& registry);
void DeclarePrefabTypes(py::module_& m, ClassHandleRegistry& registry);
void DefinePrefabTypes(py::module_& m, ClassHandleRegistry& registry);
void DeclareExperimentalTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineExperimentalTypes(py::module_& m, ClassHandleRegistry& registry);
void DeclareDiffsimTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineDiffsimTypes(py::module_& m, ClassHandleRegistry& registry);
void DefineLateConstants(py::module_& m, ClassHandleRegistry& registry);

// Creates and completes every DynamicArray<Name> and Span<Name> class (between the passes).
void DeclareContainerTypes(py::module_& m);

// Declares the implicit conversions from data records to their views (after pass 2).
void DeclareViewConversions(py::module_& m);

// The submodules of the package, in creation order.
inline constexpr const char* kSubmoduleNames[] = {"diffsim", "experimental", "model", "prefab"};

// Creates the submodules, runs pass 1 of every file, the containers, pass 2 of every file and
// the view conversions. Throws on failure; the registry is gone when it returns.
void RegisterBindings(py::module_& m);

}  // namespace kelvo

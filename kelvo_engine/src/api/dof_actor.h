#pragma once
// DofActor: the actor API's DoF operations (values, boundary conditions, external forces) for the
// kinds whose body gives its DoFs through physics::DofAccess (world/body.h), written once for all of
// them. `Derived` gives `physics::DofAccess* Dofs(Error&) const` (null, with `error` set, when the
// actor or its body is gone) and `bool InDifferentiableScene() const`.

#include "bodies/boundary_conditions.h"
#include "kelvo/actor.h"
#include "world/dof_access.h"

namespace kelvo::engine {

template <class Derived, class Base = Actor>
class DofActor : public Base {
 public:
  int32_t GetNumDofs() const override {
    Error error;
    const physics::DofAccess* dofs = Self().Dofs(error);
    return dofs != nullptr ? dofs->NumDofs() : 0;
  }
  void GetDofValues(PySpan<const int> dofIndices, PySpan<double> outDofValues, Error& error) override {
    if (const physics::DofAccess* dofs = Self().Dofs(error)) physics::dofs::GetValues(*dofs, dofIndices, outDofValues, error);
  }
  PySpan<const int> GetBoundaryConditionDofIndices() const override {
    Error error;
    physics::DofAccess* dofs = Self().Dofs(error);
    return dofs != nullptr ? dofs->Conditions().DofView() : PySpan<const int>{};
  }
  PySpan<const double> GetBoundaryConditionDofValuesWorld() const override {
    Error error;
    physics::DofAccess* dofs = Self().Dofs(error);
    return dofs != nullptr ? dofs->Conditions().ValueView() : PySpan<const double>{};
  }
  void AddBoundaryConditionDofsWorld(PySpan<const int> dofIndices, PySpan<const double> dofValuesWorld,
                                     Error& error) override {
    if (physics::DofAccess* dofs = Conditioned(error)) {
      physics::dofs::AddConditions(*dofs, dofIndices, dofValuesWorld, false, error);
    }
  }
  void AddBoundaryConditionDofsWorldPermanent(PySpan<const int> dofIndices, PySpan<const double> dofValuesWorld,
                                              Error& error) override {
    if (physics::DofAccess* dofs = Conditioned(error)) {
      physics::dofs::AddConditions(*dofs, dofIndices, dofValuesWorld, true, error);
    }
  }
  void ClearBoundaryConditions() override {
    Error error;
    if (physics::DofAccess* dofs = Self().Dofs(error)) physics::dofs::ClearConditions(*dofs);
  }
  void SetExternalForcesOnDofs(PySpan<const int> dofIndices, PySpan<const double> forceValues, Error& error) override {
    if (physics::DofAccess* dofs = Self().Dofs(error)) physics::dofs::SetForces(*dofs, dofIndices, forceValues, error);
  }
  void ClearExternalForces() override {
    Error error;
    if (physics::DofAccess* dofs = Self().Dofs(error)) physics::dofs::ClearForces(*dofs);
  }
  void GetExternalForces(PySpan<double> outForces, Error& error) override {
    if (physics::DofAccess* dofs = Self().Dofs(error)) physics::dofs::GetForces(*dofs, outForces, error);
  }

 protected:
  // The DoFs, when boundary conditions may be added to them (not in a differentiable scene).
  physics::DofAccess* Conditioned(Error& error) const {
    physics::DofAccess* dofs = Self().Dofs(error);
    if (dofs != nullptr && Self().InDifferentiableScene()) {
      KELVO_SET_ERROR(error, "Boundary conditions are not supported in differentiable scenes.");
      return nullptr;
    }
    return dofs;
  }

 private:
  const Derived& Self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace kelvo::engine

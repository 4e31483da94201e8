#pragma once

// The rigid-body world: bodies, soft spring constraints, contact filtering, the sequential
// impulse solver and state capture. Bodies and constraints are addressed by indices that are
// never reused: destroyed ones stay as inert tombstones. Every entry point validates its
// arguments and reports failures through kelvo::Error without changing anything.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"
#include "physics_math.h"
#include "shape.h"

namespace kelvo::physics {

using BodyId = uint32_t;
using ConstraintId = uint32_t;
constexpr BodyId kWorldBody = 0xffffffffu;  // the fixed world, as a constraint end
constexpr int kNumLayers = 32;
constexpr double kDefaultDensity = 1000.0;

struct WorldSettings {
  Real3 gravity{{0.0, -9.8, 0.0}};
  int velocityIterations = 20;       // sequential impulse sweeps per step (upper bound)
  int positionIterations = 8;        // penetration-correction sweeps per step (upper bound)
  double velocityTolerance = 1e-7;   // [m/s] a sweep whose largest velocity change is below this ends the loop
  double contactMargin = 0.01;       // [m] contacts are created this far ahead of touching
  double contactTolerance = 0.001;   // [m] penetration left uncorrected (no jitter from correction)
  double positionCorrection = 0.2;   // fraction of the remaining penetration removed per step
  bool warmStarting = true;          // start each contact from its impulses of the previous step
};

struct RigidBodyDesc {
  std::shared_ptr<const Shape> shape;
  TransformRT worldFromLocal;  // root frame; the centre of mass need not be at its origin
  bool isStatic = false;
  bool hasGravity = true;
  std::optional<double> density;  // [kg/m^3]; ignored when a mass is given
  std::optional<double> mass;     // [kg]; wins over density
  std::optional<Real3> centerOfMass;      // local frame; computed from the shape when empty
  std::optional<Real6> momentOfInertia;   // [xx, xy, xz, yy, yz, zz] about the centre of mass, local axes
  std::optional<Real3> linearVelocity;    // world frame, of the centre of mass
  std::optional<Real3> angularVelocity;   // world frame
  uint32_t layer = 0;
  double friction = 0.5;  // Coulomb coefficient; a pair uses the geometric mean
};

// A point-to-point spring-damper between two bodies (or a body and the world), solved as a soft
// constraint inside the impulse loop. Anchors are in each body's root frame, or world
// coordinates for kWorldBody.
struct SpringDesc {
  BodyId bodyA = kWorldBody;
  BodyId bodyB = kWorldBody;
  Real3 anchorA{{0.0, 0.0, 0.0}};
  Real3 anchorB{{0.0, 0.0, 0.0}};
  double stiffness = 1e6;  // [N/m]
  double damping = 0.0;    // [N s/m]
};

struct StepStatistics {
  int velocityIterations = 0;  // sweeps run in the last step
  int positionIterations = 0;
  int numContacts = 0;
  int numSprings = 0;
  int numBodyPairs = 0;         // pairs whose bounds overlapped
  double velocityResidual = 0;  // [m/s] largest velocity change in the last velocity sweep
  bool converged = false;       // the velocity sweeps ended below the tolerance
  double stepSeconds = 0;       // wall-clock time of the last step
};

class PhysicsWorld {
 public:
  PhysicsWorld();
  ~PhysicsWorld();
  PhysicsWorld(const PhysicsWorld&) = delete;
  PhysicsWorld& operator=(const PhysicsWorld&) = delete;

  // Settings and gravity.
  const WorldSettings& GetSettings() const { return _settings; }
  void SetSettings(const WorldSettings& settings, Error& error);
  void SetGravity(const Real3& gravity, Error& error);

  // Bodies.
  BodyId CreateBody(const RigidBodyDesc& desc, Error& error);
  void DestroyBody(BodyId body, Error& error);
  bool IsAlive(BodyId body) const;
  size_t GetNumBodySlots() const;
  size_t GetNumLiveBodies() const;

  bool IsStatic(BodyId body, Error& error) const;
  TransformRT GetRootTransform(BodyId body, Error& error) const;
  void SetRootTransform(BodyId body, const TransformRT& worldFromLocal, Error& error);
  TransformRT GetCenterOfMassTransform(BodyId body, Error& error) const;
  void SetCenterOfMassTransform(BodyId body, const TransformRT& worldFromCom, Error& error);
  void SetVelocity(BodyId body, const Real3& linear, const Real3& angular, Error& error);
  Real3 GetLinearVelocity(BodyId body, Error& error) const;
  Real3 GetAngularVelocity(BodyId body, Error& error) const;
  double GetMass(BodyId body, Error& error) const;
  double GetDensity(BodyId body, Error& error) const;
  void SetDensity(BodyId body, double density, Error& error);
  Real3 GetCenterOfMassLocal(BodyId body, Error& error) const;
  Real6 GetMomentOfInertiaLocal(BodyId body, Error& error) const;
  void SetInertiaProperties(BodyId body, double mass, const Real3& centerOfMass, const Real6& inertia,
                            Error& error);
  bool GetHasGravity(BodyId body, Error& error) const;
  void SetHasGravity(BodyId body, bool hasGravity, Error& error);
  double GetFriction(BodyId body, Error& error) const;
  void SetFriction(BodyId body, double friction, Error& error);

  // External force [N] at the centre of mass and torque [N m], world frame; they persist across
  // steps until replaced or cleared.
  void SetExternalForce(BodyId body, const Real3& force, const Real3& torque, Error& error);
  void AddExternalForce(BodyId body, const Real3& force, const Real3& torque, Error& error);
  void ClearExternalForces(BodyId body, Error& error);
  Real3 GetExternalForce(BodyId body, Error& error) const;
  Real3 GetExternalTorque(BodyId body, Error& error) const;

  // Contact filtering: samples of a body on layer `colliding` against the geometry of a body on
  // layer `collider`; a pair of bodies likewise, by body.
  uint32_t GetLayer(BodyId body, Error& error) const;
  void SetLayer(BodyId body, uint32_t layer, Error& error);
  void EnableLayerContact(uint32_t colliding, uint32_t collider, bool enable, bool symmetric, Error& error);
  bool IsLayerContactEnabled(uint32_t colliding, uint32_t collider) const;
  void EnableBodyContact(BodyId colliding, BodyId collider, bool enable, bool symmetric, Error& error);
  bool IsBodyContactEnabled(BodyId colliding, BodyId collider) const;

  // Springs.
  ConstraintId CreateSpring(const SpringDesc& desc, Error& error);
  void DestroyConstraint(ConstraintId constraint, Error& error);
  bool IsConstraintAlive(ConstraintId constraint) const;

  // Advances by `dt` seconds (> 0 and finite). A failure changes nothing.
  void Step(double dt, Error& error);
  const StepStatistics& GetStatistics() const { return _stats; }
  double GetLastTimeStep() const { return _lastTimeStep; }
  double GetTotalTime() const { return _totalTime; }

  // The dynamic state as bytes, appended to `out`: body poses, velocities and external forces,
  // the warm-start impulses and the last time step. Restoring validates the whole buffer (size,
  // version, composition, finite numbers) before anything changes.
  void CaptureState(DynamicArray<uint8_t>& out, Error& error) const;
  void RestoreState(Span<const uint8_t> data, Error& error);

  struct Body;
  struct Spring;
  struct Contact;
  struct CachedImpulse;

 private:
  Body* Find(BodyId body, Error& error);
  const Body* Find(BodyId body, Error& error) const;
  Body* FindDynamic(BodyId body, Error& error);
  const Body* FindDynamic(BodyId body, Error& error) const;

  void DetectContacts(double dt);
  void SolveVelocities(double dt);
  void SolvePositions(double dt);

  WorldSettings _settings;
  std::vector<Body> _bodies;
  std::vector<Spring> _springs;
  uint32_t _layerMask[kNumLayers];
  std::vector<uint64_t> _disabledPairs;  // sorted (colliding << 32 | collider)
  std::vector<Contact> _contacts;
  std::vector<CachedImpulse> _cache;  // sorted by key
  StepStatistics _stats;
  double _lastTimeStep = 0.0;
  double _totalTime = 0.0;
};

}  // namespace kelvo::physics

#pragma once
// A Bullet world for the benchmarks that run a rigid scene in Bullet beside ours (only built when CMake
// finds Debian's libbullet-dev; its double-precision libraries, as our engine computes in double).
// Bodies never fall asleep here: ours never do, so a resting Bullet body is stepped like ours.

#include <btBulletDynamicsCommon.h>

#include <memory>
#include <vector>

class BulletScene {
 public:
  BulletScene()
      : _dispatcher(&_configuration), _world(&_dispatcher, &_broadphase, &_solver, &_configuration) {}
  ~BulletScene() {
    for (int i = _world.getNumCollisionObjects() - 1; i >= 0; --i) {
      _world.removeCollisionObject(_world.getCollisionObjectArray()[i]);
    }
  }
  BulletScene(const BulletScene&) = delete;
  BulletScene& operator=(const BulletScene&) = delete;

  void SetGravity(double gx, double gy, double gz) { _world.setGravity(btVector3(gx, gy, gz)); }

  // A static plane y = 0 (normal +y).
  void AddGround(double friction) {
    _shapes.push_back(std::make_unique<btStaticPlaneShape>(btVector3(0, 1, 0), 0));
    Add(*_shapes.back(), 0.0, btVector3(0, 0, 0), friction);
  }

  // A box of half size h and mass m at (x, y, z).
  void AddBox(double h, double m, double x, double y, double z, double friction) {
    _shapes.push_back(std::make_unique<btBoxShape>(btVector3(h, h, h)));
    Add(*_shapes.back(), m, btVector3(x, y, z), friction);
  }

  // A sphere of radius r and mass m at (x, y, z).
  void AddSphere(double r, double m, double x, double y, double z, double friction) {
    _shapes.push_back(std::make_unique<btSphereShape>(r));
    Add(*_shapes.back(), m, btVector3(x, y, z), friction);
  }

  // One step of dt exactly (no substeps, no interpolation).
  void Step(double dt) { _world.stepSimulation(dt, 0); }

  int NumContacts() {
    int contacts = 0;
    for (int i = 0; i < _dispatcher.getNumManifolds(); ++i) {
      contacts += _dispatcher.getManifoldByIndexInternal(i)->getNumContacts();
    }
    return contacts;
  }

 private:
  void Add(btCollisionShape& shape, double mass, const btVector3& at, double friction) {
    btVector3 inertia(0, 0, 0);
    if (mass > 0.0) shape.calculateLocalInertia(mass, inertia);
    _motions.push_back(std::make_unique<btDefaultMotionState>(btTransform(btQuaternion::getIdentity(), at)));
    btRigidBody::btRigidBodyConstructionInfo info(mass, _motions.back().get(), &shape, inertia);
    info.m_friction = friction;
    info.m_restitution = 0.0;
    _bodies.push_back(std::make_unique<btRigidBody>(info));
    _bodies.back()->setActivationState(DISABLE_DEACTIVATION);
    _world.addRigidBody(_bodies.back().get());
  }

  btDefaultCollisionConfiguration _configuration;
  btCollisionDispatcher _dispatcher;
  btDbvtBroadphase _broadphase;
  btSequentialImpulseConstraintSolver _solver;
  btDiscreteDynamicsWorld _world;
  std::vector<std::unique_ptr<btCollisionShape>> _shapes;
  std::vector<std::unique_ptr<btDefaultMotionState>> _motions;
  std::vector<std::unique_ptr<btRigidBody>> _bodies;
};

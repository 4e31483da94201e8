#pragma once
// The node body's view (world/body.h NodeBody) of the arrays a node kind holds under the same names:
// positions, velocities, restPositions, nodeMass, fixed, contact and layer. Written once; a kind
// derives from NodeArrayView<itself, its interface>.
#include <cstdint>
#include <vector>

#include "kelvo_core/records/contact_params.h"

namespace kelvo::physics {

template <typename Kind, typename Interface>
class NodeArrayView : public Interface {
 public:
  std::vector<double>& NodePositions() override { return Self().positions; }
  const std::vector<double>& NodePositions() const override { return Self().positions; }
  std::vector<double>& NodeVelocities() override { return Self().velocities; }
  const std::vector<double>& NodeVelocities() const override { return Self().velocities; }
  const std::vector<double>& RestNodePositions() const override { return Self().restPositions; }
  const std::vector<double>& NodeMasses() const override { return Self().nodeMass; }
  const std::vector<uint8_t>& HeldNodes() const override { return Self().fixed; }
  const ContactParams& Contact() const override { return Self().contact; }
  uint32_t Layer() const override { return Self().layer; }
  void SetLayer(uint32_t index) override { Self().layer = index; }

 protected:
  ContactParams& MutableContact() override { return Self().contact; }

 private:
  Kind& Self() { return static_cast<Kind&>(*this); }
  const Kind& Self() const { return static_cast<const Kind&>(*this); }
};

}  // namespace kelvo::physics

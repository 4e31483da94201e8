// One link that a soft node tied to an articulated body follows, with its share of the tie's target
// (bodies/articulated/skin_attachment.h).
#pragma once

#include <Eigen/Core>

namespace kelvo::energies {

struct SkinInfluence {
  int link = 0;
  double weight = 1.0;
  Eigen::Vector3d local = Eigen::Vector3d::Zero();  // the node's bind position in the link's frame
};

}  // namespace kelvo::energies

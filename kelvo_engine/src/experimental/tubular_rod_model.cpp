// The model of a tube around a rod centerline: the centerline polyline with its element frame
// axes, and the tube's closed, outward-wound triangle surface embedded in the centerline nodes
// (layout in kelvo/experimental.h).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

#include "kelvo/experimental.h"

namespace kelvo::experimental {

namespace {

// What a polyline model accepts: elements of at least this length, and no turn whose cosine is
// below this between consecutive elements.
constexpr double kMinElementLength = 1e-6;
constexpr double kMaxReversalCosine = -0.999;

bool IsFinite(const Real3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// `v` without its component along the unit vector `t`, normalized; false when nothing is left.
bool PerpendicularPart(const Real3& v, const Real3& t, Real3& out) {
  const Real3 p = v - Dot(v, t) * t;
  const double length = Length(p);
  if (!(length > 1e-12 * Length(v)) || !(length > 0.0)) return false;
  out = p / length;
  return true;
}

// Any unit vector perpendicular to the unit vector `t`.
Real3 AnyPerpendicular(const Real3& t) {
  const Real3 helper = std::fabs(t[0]) < 0.9 ? Real3{{1.0, 0.0, 0.0}} : Real3{{0.0, 1.0, 0.0}};
  return Normalize(Cross(t, helper));
}

struct Frame {
  Real3 tangent;
  Real3 axis;  // unit, perpendicular to the tangent
};

void AppendPoint(DynamicArray<double>& coordinates, const Real3& p) {
  coordinates.PushBack(p[0]);
  coordinates.PushBack(p[1]);
  coordinates.PushBack(p[2]);
}

void AppendTriangle(DynamicArray<int32_t>& connectivity, size_t a, size_t b, size_t c) {
  connectivity.PushBack(static_cast<int32_t>(a));
  connectivity.PushBack(static_cast<int32_t>(b));
  connectivity.PushBack(static_cast<int32_t>(c));
}

}  // namespace

ModelData GenerateTubularRodModelData(Span<const Real3> nodes, Span<const Real3> elementFrameAxes, double radius,
                                      int32_t numCrossSectionSegments, bool isClosedLoop, Error& error) {
  if (!error.IsOK()) return {};
  const size_t n = nodes.size;
  if (n < (isClosedLoop ? 3u : 2u)) {
    KELVO_SET_ERROR(error, isClosedLoop ? "A closed-loop rod needs at least 3 nodes." : "A rod needs at least 2 nodes.");
    return {};
  }
  const size_t numElements = isClosedLoop ? n : n - 1;
  if (elementFrameAxes.size != numElements) {
    KELVO_SET_ERROR(error, "elementFrameAxes must have one axis per rod element (the number of nodes minus 1, or "
                           "the number of nodes for a closed loop).");
    return {};
  }
  if (!(std::isfinite(radius) && radius > 0.0)) {
    KELVO_SET_ERROR(error, "radius must be finite and positive.");
    return {};
  }
  if (numCrossSectionSegments < 3) {
    KELVO_SET_ERROR(error, "numCrossSectionSegments must be at least 3.");
    return {};
  }
  const size_t segments = static_cast<size_t>(numCrossSectionSegments);
  // Every index and every count must fit the 32-bit connectivity: 3 per triangle, 2 per segment
  // and element, plus 2 caps.
  if (n > size_t(INT32_MAX) / segments / 8) {
    KELVO_SET_ERROR(error, "The tube has more vertices than Kelvo currently supports.");
    return {};
  }
  for (size_t i = 0; i < n; ++i) {
    if (!IsFinite(nodes[i])) {
      KELVO_SET_ERROR(error, "The rod nodes must be finite.");
      return {};
    }
  }

  // Element frames: the unit segment direction and the given axis made perpendicular to it.
  DynamicArray<Frame> elements;
  elements.Reserve(numElements);
  for (size_t e = 0; e < numElements; ++e) {
    const Real3 d = nodes[(e + 1) % n] - nodes[e];
    const double length = Length(d);
    if (!(length >= kMinElementLength) || !std::isfinite(length)) {
      KELVO_SET_ERROR(error, "Rod elements must have a finite length of at least 1e-6.");
      return {};
    }
    Frame frame{d / length, {}};
    if (!IsFinite(elementFrameAxes[e]) || !PerpendicularPart(elementFrameAxes[e], frame.tangent, frame.axis)) {
      KELVO_SET_ERROR(error, "Each element frame axis must be finite and not parallel to its element.");
      return {};
    }
    if (e > 0 && Dot(elements[e - 1].tangent, frame.tangent) < kMaxReversalCosine) {
      KELVO_SET_ERROR(error, "Consecutive rod elements cannot turn by 180 degrees.");
      return {};
    }
    elements.PushBack(frame);
  }
  if (isClosedLoop && Dot(elements[numElements - 1].tangent, elements[0].tangent) < kMaxReversalCosine) {
    KELVO_SET_ERROR(error, "Consecutive rod elements cannot turn by 180 degrees.");
    return {};
  }

  // Node frames: the mean of the adjacent elements' frames, made orthonormal again.
  DynamicArray<Frame> frames;
  frames.Reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const bool hasBefore = isClosedLoop || i > 0;
    const bool hasAfter = isClosedLoop || i + 1 < n;
    const Frame& after = elements[hasAfter ? i : i - 1];
    const Frame& before = elements[hasBefore ? (i + numElements - 1) % numElements : i];
    Real3 tangent = before.tangent + after.tangent;
    const double tangentLength = Length(tangent);
    tangent = tangentLength > 1e-12 ? tangent / tangentLength : after.tangent;  // a hairpin keeps one side
    Frame frame{tangent, {}};
    if (!PerpendicularPart(before.axis + after.axis, tangent, frame.axis) &&
        !PerpendicularPart(after.axis, tangent, frame.axis)) {
      frame.axis = AnyPerpendicular(tangent);
    }
    frames.PushBack(frame);
  }

  ModelData model;
  MeshData& centerline = model.mesh.emplace();
  centerline.nodesPerElement = 2;
  centerline.coordinates.Reserve(3 * n);
  for (size_t i = 0; i < n; ++i) AppendPoint(centerline.coordinates, nodes[i]);
  centerline.connectivity.Reserve(2 * numElements);
  for (size_t e = 0; e < numElements; ++e) {
    centerline.connectivity.PushBack(static_cast<int32_t>(e));
    centerline.connectivity.PushBack(static_cast<int32_t>((e + 1) % n));
  }
  DynamicArray<double>& axes = model.elementFrameAxes.emplace();
  axes.Reserve(3 * numElements);
  for (size_t e = 0; e < numElements; ++e) AppendPoint(axes, elements[e].axis);  // unit, perpendicular

  // The tube: vertex k of node i at angle 2πk/S from the node's axis, counter-clockwise about its
  // tangent; quads between consecutive circles, then the caps of an open rod.
  MeshData& tube = model.visualMesh.emplace();
  tube.nodesPerElement = 3;
  const size_t numVertices = n * segments + (isClosedLoop ? 0 : 2);
  tube.coordinates.Reserve(3 * numVertices);
  SkinningData& skinning = tube.skinning.emplace();
  skinning.weightsPerNode = 1;
  skinning.indices.Reserve(numVertices);
  skinning.weights.Reserve(numVertices);
  // The element a node's circle is embedded in: the one starting at the node (the last element
  // for the last node of an open rod).
  auto elementOf = [numElements](size_t node) { return static_cast<int32_t>(std::min(node, numElements - 1)); };
  for (size_t i = 0; i < n; ++i) {
    const Real3 side = Cross(frames[i].tangent, frames[i].axis);
    for (size_t k = 0; k < segments; ++k) {
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(segments);
      AppendPoint(tube.coordinates, nodes[i] + radius * (std::cos(angle) * frames[i].axis + std::sin(angle) * side));
      skinning.indices.PushBack(elementOf(i));
      skinning.weights.PushBack(1.0);
    }
  }
  auto vertex = [segments](size_t node, size_t k) { return node * segments + k % segments; };
  const size_t numTriangles = 2 * segments * numElements + (isClosedLoop ? 0 : 2 * segments);
  tube.connectivity.Reserve(3 * numTriangles);
  for (size_t e = 0; e < numElements; ++e) {
    const size_t i = e, j = (e + 1) % n;
    for (size_t k = 0; k < segments; ++k) {
      AppendTriangle(tube.connectivity, vertex(i, k), vertex(i, k + 1), vertex(j, k));
      AppendTriangle(tube.connectivity, vertex(i, k + 1), vertex(j, k + 1), vertex(j, k));
    }
  }
  if (!isClosedLoop) {
    const size_t first = n * segments, last = first + 1;
    AppendPoint(tube.coordinates, nodes[0]);
    AppendPoint(tube.coordinates, nodes[n - 1]);
    skinning.indices.PushBack(elementOf(0));
    skinning.indices.PushBack(elementOf(n - 1));
    skinning.weights.PushBack(1.0);
    skinning.weights.PushBack(1.0);
    for (size_t k = 0; k < segments; ++k) {
      AppendTriangle(tube.connectivity, first, vertex(0, k + 1), vertex(0, k));
      AppendTriangle(tube.connectivity, last, vertex(n - 1, k), vertex(n - 1, k + 1));
    }
  }
  return model;
}

}  // namespace kelvo::experimental

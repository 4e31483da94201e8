/*
 * Turns a rod or shell description into a simulated body, and saves and restores that body's
 * state. MakeRodShellBody checks the mesh, copies the configuration, then has MakeRod or MakeShell
 * precompute rest lengths, frames, lumped masses and bending data, and last lays contact points on
 * the finished elements. Each stage reads what the one before wrote into the body, so their order
 * matters. Afterwards the energy and stencil walks run over those precomputed terms with the
 * current positions, while the state methods write and read a fixed byte layout whose size
 * StateBytes gives.
 */
#include "bodies/rod_shell/rod_shell_body.h"

#include "collision/boundary_samples.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace kelvo::physics {

namespace {

using energies::jet::V3;
using energies::stencils::RodElementStart;
using Vec3 = Eigen::Vector3d;

V3<double> ToV3(const Vec3& v) { return {v.x(), v.y(), v.z()}; }

bool IsFiniteNonNegative(double v) { return std::isfinite(v) && v >= 0.0; }

// Runs before anything is copied or indexed: the builders use element nodes as array indices
// without checking them again. nodesPerElement is 2 for a rod and 3 for a shell.
bool CheckNodes(const RodShellBodyDesc& desc, int nodesPerElement, Error& error) {
  const size_t numNodes = desc.positions.size() / 3;
  if (desc.positions.empty() || desc.positions.size() % 3 != 0 || desc.elements.empty() ||
      desc.elements.size() % size_t(nodesPerElement) != 0) {
    KELVO_SET_ERROR(error, nodesPerElement == 2 ? "A rod actor needs a polyline with at least one element."
                                                : "A shell actor needs a triangle mesh with at least one triangle.");
    return false;
  }
  for (double x : desc.positions) {
    if (!std::isfinite(x)) {
      KELVO_SET_ERROR(error, "The node positions must be finite.");
      return false;
    }
  }
  for (size_t e = 0; e < desc.elements.size(); e += size_t(nodesPerElement)) {
    for (int k = 0; k < nodesPerElement; ++k) {
      const int32_t n = desc.elements[e + size_t(k)];
      if (n < 0 || size_t(n) >= numNodes) {
        KELVO_SET_ERROR(error, "An element refers to a node that does not exist.");
        return false;
      }
      // Compares only with the earlier corners of the same element, which covers each pair once. A
      // repeated node would give an element of zero length or area.
      for (int j = 0; j < k; ++j) {
        if (desc.elements[e + size_t(j)] == n) {
          KELVO_SET_ERROR(error, "An element uses the same node twice.");
          return false;
        }
      }
    }
  }
  // Written as a negated comparison so that NaN, for which every ordered comparison is false, is
  // rejected too. The same form recurs in the checks below.
  if (!(desc.radius >= 0.0) || !std::isfinite(desc.radius)) {
    KELVO_SET_ERROR(error, "The point-cloud collider radius must be non-negative and finite.");
    return false;
  }
  if (!(desc.selfContactExclusionRatio >= 0.0) || !std::isfinite(desc.selfContactExclusionRatio)) {
    KELVO_SET_ERROR(error, "The point-cloud collider's self-contact exclusion ratio must be non-negative and finite.");
    return false;
  }
  if (!(desc.spatialHashLoadFactor > 0.0) || !std::isfinite(desc.spatialHashLoadFactor)) {
    KELVO_SET_ERROR(error, "The point-cloud collider's spatial hash load factor must be positive and finite.");
    return false;
  }
  return true;
}

// Needs the body's kind, positions and elements already set, since the node and element counts
// come from them. One pass over the elements makes stretch terms, frames and masses; a second pass
// finds the joints, which read those results.
bool MakeRod(const RodShellBodyDesc& desc, RodShellBody& out, Error& error) {
  const experimental::RodMaterialParams& m = desc.rod;
  if (!(m.linearDensity > 0.0) || !std::isfinite(m.linearDensity) || !(m.linearRotationalInertia > 0.0) ||
      !std::isfinite(m.linearRotationalInertia)) {
    KELVO_SET_ERROR(error, "The rod's linear density and linear rotational inertia must be positive and finite.");
    return false;
  }
  if (!IsFiniteNonNegative(m.axialStiffness) || !IsFiniteNonNegative(m.torsionalStiffness) ||
      !IsFiniteNonNegative(m.flexuralStiffness[0]) || !IsFiniteNonNegative(m.flexuralStiffness[1]) ||
      !IsFiniteNonNegative(m.massDampingCoefficient) || !IsFiniteNonNegative(m.stiffnessDampingCoefficient)) {
    KELVO_SET_ERROR(error, "The rod's stiffnesses and damping coefficients must be non-negative and finite.");
    return false;
  }
  const int32_t numElements = out.NumElements();
  if (desc.frameAxes.size() != 3 * size_t(numElements)) {
    KELVO_SET_ERROR(error, "A rod needs one frame axis per element.");
    return false;
  }
  const int32_t numNodes = out.NumNodes();
  out.frames.assign(3 * size_t(numElements), 0.0);
  out.twistRates.assign(size_t(numElements), 0.0);
  out.twistInertia.assign(size_t(numElements), 0.0);
  out.nodeMass.assign(size_t(numNodes), 0.0);
  for (int32_t e = 0; e < numElements; ++e) {
    RodStretchTerm s;
    s.nodes[0] = out.elements[2 * size_t(e)];
    s.nodes[1] = out.elements[2 * size_t(e) + 1];
    const Vec3 d = out.Node(out.positions, s.nodes[1]) - out.Node(out.positions, s.nodes[0]);
    s.restLength = d.norm();
    // The lower bound keeps the division by the rest length below well defined; NaN fails it as
    // well.
    if (!(s.restLength > 1e-9)) {
      KELVO_SET_ERROR(error, "A rod element is shorter than 1e-9.");
      return false;
    }
    const Vec3 t = d / s.restLength;
    const Vec3 given(desc.frameAxes[3 * size_t(e)], desc.frameAxes[3 * size_t(e) + 1], desc.frameAxes[3 * size_t(e) + 2]);
    // Removes the part of the given axis along the tangent, leaving the perpendicular part. With t
    // = (1, 0, 0), a given axis (1, 2, 0) becomes (0, 2, 0), and (0, 1, 0) once normalized.
    Vec3 axis = given - given.dot(t) * t;
    // The tolerance grows with the given axis, so a long axis almost parallel to the element does
    // not pass on rounding residue: at length 100 the perpendicular part must exceed 1e-7. Below
    // length 1 the bound stays at 1e-9, which also rejects a zero axis.
    if (!axis.allFinite() || !(axis.norm() > 1e-9 * std::max(1.0, given.norm()))) {
      KELVO_SET_ERROR(error, "A rod element's frame axis must be finite and not along the element.");
      return false;
    }
    axis.normalize();
    for (int k = 0; k < 3; ++k) out.frames[3 * size_t(e) + size_t(k)] = axis[k];
    // Half of the element's mass goes to each end. With density 2 and two elements of length 3 in
    // a chain, the outer nodes get 3 each and the shared node 6.
    for (int32_t n : s.nodes) out.nodeMass[size_t(n)] += 0.5 * m.linearDensity * s.restLength;
    out.twistInertia[size_t(e)] = m.linearRotationalInertia * s.restLength;
    out.stretches.push_back(s);
  }
  // Joints: a node where exactly one element ends and one starts.
  std::vector<int32_t> ending(size_t(numNodes), -1), starting(size_t(numNodes), -1);
  // Elements are directed from their first node to their second. The counts tell a plain chain
  // node from a branch or a pair of elements pointing at each other, where the single index kept
  // above would be ambiguous.
  std::vector<int> endCount(size_t(numNodes), 0), startCount(size_t(numNodes), 0);
  for (int32_t e = 0; e < numElements; ++e) {
    const int32_t a = out.elements[2 * size_t(e)], b = out.elements[2 * size_t(e) + 1];
    starting[size_t(a)] = e;
    ++startCount[size_t(a)];
    ending[size_t(b)] = e;
    ++endCount[size_t(b)];
  }
  // A node where several elements start keeps -1, just like one where none starts, so a valid
  // entry names the one element starting there.
  out.nodeElement.assign(size_t(numNodes), -1);
  for (int32_t n = 0; n < numNodes; ++n) {
    if (startCount[size_t(n)] == 1) out.nodeElement[size_t(n)] = starting[size_t(n)];
  }
  out.restFrames = out.frames;
  out.twistHeld.assign(size_t(numElements), 0);
  for (int32_t n = 0; n < numNodes; ++n) {
    // Chain ends, branch nodes and nodes where the directions clash get no joint, hence no bending
    // or twisting stiffness. Elements (0, 1), (1, 2) make a joint at node 1; elements (0, 1), (2,
    // 1) do not, because both end there.
    if (endCount[size_t(n)] != 1 || startCount[size_t(n)] != 1) continue;
    RodJointTerm j;
    j.elements[0] = ending[size_t(n)];
    j.elements[1] = starting[size_t(n)];
    j.nodes[0] = out.elements[2 * size_t(j.elements[0])];
    j.nodes[1] = n;
    j.nodes[2] = out.elements[2 * size_t(j.elements[1]) + 1];
    // ElementStart reads the positions and frames of the body, so all frames must be filled before
    // this loop. At this point they still describe the rest shape.
    const RodElementStart a = out.ElementStart(j.elements[0]), b = out.ElementStart(j.elements[1]);
    // Opposite tangents have no unique shortest rotation from one to the other, so the frames
    // across the node could not be compared. The margin of 1e-9 on the cosine rejects turns within
    // about 4.5e-5 rad of a full reversal.
    if (a.t0.dot(b.t0) < -1.0 + 1e-9) {
      KELVO_SET_ERROR(error, "A rod turns back by 180 degrees at a node.");
      return false;
    }
    energies::stencils::RodJointCoefficients& c = j.coefficients;
    // The stretch of centreline the joint stands for: half of each adjoining element. Rest lengths
    // 1 and 3 give 2.
    c.voronoiLength = 0.5 * (out.stretches[size_t(j.elements[0])].restLength + out.stretches[size_t(j.elements[1])].restLength);
    c.stiffness[0] = m.flexuralStiffness[0];
    c.stiffness[1] = m.flexuralStiffness[1];
    c.stiffness[2] = m.torsionalStiffness;
    // Records the bend and twist of the undeformed rod as the joint's rest values, so a rod
    // modelled with a curve keeps it as its natural shape. The twist arguments are zero, as in
    // ElasticEnergy.
    energies::stencils::RodJointMeasures(ToV3(out.Node(out.positions, j.nodes[0])), ToV3(out.Node(out.positions, n)),
                                         ToV3(out.Node(out.positions, j.nodes[2])), 0.0, 0.0, a, b, c.rest);
    out.joints.push_back(j);
  }
  out.axialStiffness = m.axialStiffness;
  out.massDamping = m.massDampingCoefficient;
  out.stiffnessDamping = m.stiffnessDampingCoefficient;
  return true;
}

// Needs the body's kind, positions and elements already set. The first pass makes each triangle's
// rest data and registers its edges; the second pass pairs triangles across shared edges and
// measures the rest angles.
bool MakeShell(const RodShellBodyDesc& desc, RodShellBody& out, Error& error) {
  const experimental::ShellMaterialParams& m = desc.shell;
  if (!(m.density > 0.0) || !std::isfinite(m.density)) {
    KELVO_SET_ERROR(error, "The shell's density must be positive and finite.");
    return false;
  }
  // Lambda and alpha may be negative as long as their sums with mu and beta are not: mu = 1 with
  // lambda = -0.5 is accepted, with lambda = -2 it is rejected.
  if (!IsFiniteNonNegative(m.membraneMu) || !std::isfinite(m.membraneLambda) || !(m.membraneLambda + m.membraneMu >= 0.0) ||
      !IsFiniteNonNegative(m.bendingBeta) || !std::isfinite(m.bendingAlpha) || !(m.bendingAlpha + m.bendingBeta >= 0.0) ||
      !IsFiniteNonNegative(m.massDampingCoefficient) || !IsFiniteNonNegative(m.stiffnessDampingCoefficient)) {
    KELVO_SET_ERROR(error,
                    "The shell material must be finite with non-negative mu, beta, lambda + mu, alpha + beta and "
                    "damping coefficients.");
    return false;
  }
  const int32_t numNodes = out.NumNodes();
  const int32_t numTriangles = out.NumElements();
  out.nodeMass.assign(size_t(numNodes), 0.0);
  // Directed edges (a, b) -> (triangle, edge index opposite its node).
  std::map<std::pair<int32_t, int32_t>, std::pair<int32_t, int>> edges;
  for (int32_t t = 0; t < numTriangles; ++t) {
    ShellTriangleTerm tri;
    for (int k = 0; k < 3; ++k) tri.nodes[k] = out.elements[3 * size_t(t) + size_t(k)];
    const Vec3 p0 = out.Node(out.positions, tri.nodes[0]);
    const Vec3 e1 = out.Node(out.positions, tri.nodes[1]) - p0, e2 = out.Node(out.positions, tri.nodes[2]) - p0;
    const Vec3 normal = e1.cross(e2);
    tri.area = 0.5 * normal.norm();
    // Comparing the area with squared edge lengths makes the test independent of the mesh's scale,
    // so tiny but well-shaped triangles pass. It guards the inverse and the divisions by area and
    // edge length below.
    if (!(tri.area > 1e-12 * std::max(e1.squaredNorm(), e2.squaredNorm())) || !(tri.area > 0.0)) {
      KELVO_SET_ERROR(error, "A shell triangle is degenerate.");
      return false;
    }
    // An orthonormal basis of the triangle's plane, with u along the first edge and v on the side
    // of the third node.
    const Vec3 u = e1.normalized(), v = normal.normalized().cross(u);
    Eigen::Matrix2d rest;
    // Filled row by row, so the columns are the two edges from node 0 in plane coordinates. The
    // determinant is twice the area, hence positive and invertible. Perpendicular edges of lengths
    // 2 and 1 give diag(2, 1) and the inverse diag(0.5, 1).
    rest << u.dot(e1), u.dot(e2), v.dot(e1), v.dot(e2);
    tri.restInverse = rest.inverse();
    // Edge i (opposite node i) in the rest plane: its length and outward normal.
    const Eigen::Vector2d p[3] = {Eigen::Vector2d::Zero(), rest.col(0), rest.col(1)};
    double length[3];
    Eigen::Vector2d outward[3];
    for (int i = 0; i < 3; ++i) {
      const Eigen::Vector2d d = p[(i + 2) % 3] - p[(i + 1) % 3];
      length[i] = d.norm();
      // Turning the edge clockwise points it outward because the corners run counterclockwise in
      // this basis. Edge 2 runs from (0, 0) along +u, so its normal is (0, -1), away from node 2.
      outward[i] = Eigen::Vector2d(d.y(), -d.x()) / length[i];
    }
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const double c = outward[i].dot(outward[j]);
        // With S the sum over the edges of angle_i * length_i / (2 area) * n_i n_i^T, this matrix
        // Q makes angle^T Q angle equal area * (alpha tr(S)^2 + 2 beta tr(S^2)). For a right
        // triangle with unit legs the two legs have c = 0, so their mixed entry is alpha / 2 and
        // their diagonal entries are alpha / 2 + beta.
        tri.bending(i, j) = length[i] * length[j] / (4.0 * tri.area) * (m.bendingAlpha + 2.0 * m.bendingBeta * c * c);
      }
    }
    for (int k = 0; k < 3; ++k) {
      out.nodeMass[size_t(tri.nodes[k])] += m.density * tri.area / 3.0;
      const auto key = std::make_pair(tri.nodes[(k + 1) % 3], tri.nodes[(k + 2) % 3]);
      // Consistently wound neighbours run along their common edge in opposite directions, so a
      // directed edge may occur once. Triangles (0, 1, 2) and (2, 1, 3) hold (1, 2) and (2, 1) and
      // pass; (0, 1, 2) and (1, 2, 3) both hold (1, 2) and fail, as would a third triangle on an
      // edge.
      if (!edges.emplace(key, std::make_pair(t, k)).second) {
        KELVO_SET_ERROR(error, "The shell's triangles must be wound consistently, at most two on an edge.");
        return false;
      }
    }
    out.triangles.push_back(tri);
  }
  // A separate pass, because a triangle's neighbour may come later in the list and its edges must
  // be registered first.
  for (ShellTriangleTerm& tri : out.triangles) {
    for (int i = 0; i < 3; ++i) {
      const int32_t a = tri.nodes[(i + 1) % 3], b = tri.nodes[(i + 2) % 3];
      auto it = edges.find(std::make_pair(b, a));
      // No triangle runs along the edge the other way, so it is a border. Clearing its row and
      // column removes the edge from the bending form, including its coupling with the other two
      // edges, and the opposite node stays -1.
      if (it == edges.end()) {
        tri.bending.row(i).setZero();
        tri.bending.col(i).setZero();
        continue;
      }
      const ShellTriangleTerm& other = out.triangles[size_t(it->second.first)];
      // The stored edge index is also the corner facing that edge in the neighbour. For (0, 1, 2)
      // and (2, 1, 3), edge 0 of the first looks up (2, 1), finds corner 2 of the second and gets
      // node 3.
      tri.opposite[i] = other.nodes[it->second.second];
      tri.restAngles[i] = energies::stencils::DihedralAngle(
          ToV3(out.Node(out.positions, a)), ToV3(out.Node(out.positions, b)), ToV3(out.Node(out.positions, tri.nodes[i])),
          ToV3(out.Node(out.positions, tri.opposite[i])));
    }
  }
  out.membraneLambda = m.membraneLambda;
  out.membraneMu = m.membraneMu;
  out.massDamping = m.massDampingCoefficient;
  out.stiffnessDamping = m.stiffnessDampingCoefficient;
  return true;
}

// The points of `rule` on every element of a mesh of `numNodes` nodes and `k` nodes per element
// (`measure(e)`: element e's length or area): the corners of all elements merged into one point per
// node, then the points inside, element by element.
template <typename Measure>
std::vector<RodShellPoint> MeshPoints(int32_t numNodes, const std::vector<int32_t>& elements, int k,
                                      const Measure& measure, const std::vector<ElementRulePoint>& rule) {
  // Each node gets a point with weight 1 on itself and area 0, even if the rule has no corners.
  // That keeps point n at node n whatever the rule.
  std::vector<RodShellPoint> points(static_cast<size_t>(numNodes));
  for (int32_t n = 0; n < numNodes; ++n) points[size_t(n)].nodes[0] = n;
  std::vector<RodShellPoint> inside;
  for (size_t e = 0; e < elements.size() / size_t(k); ++e) {
    const int32_t* nodes = &elements[size_t(k) * e];
    const double m = measure(e);
    for (const ElementRulePoint& q : rule) {
      int corner = -1;
      for (int i = 0; i < k; ++i) {
        // An exact comparison, so a rule must write its corners as literally 1.0; a rounded corner
        // would become a separate inside point in each element instead of merging into the node.
        if (q.barycentric[i] == 1.0) corner = i;
      }
      if (corner >= 0) {
        // Shares add up over the elements meeting at the node. Under the segment P1Q3 rule,
        // segments of lengths 1 and 3 give their common node 1/6 + 3/6 = 2/3.
        points[size_t(nodes[corner])].area += q.weight * m;
        continue;
      }
      RodShellPoint p;
      // The default point counts one node, so it is reset before the nodes with a nonzero weight
      // are packed to the front.
      p.count = 0;
      for (int i = 0; i < k; ++i) {
        if (q.barycentric[i] == 0.0) continue;
        p.nodes[p.count] = nodes[i];
        p.weights[p.count++] = q.barycentric[i];
      }
      p.area = q.weight * m;
      inside.push_back(p);
    }
  }
  points.insert(points.end(), inside.begin(), inside.end());
  return points;
}

// The points of `rule` on every element of `out` (an element's measure: its rest length or area).
std::vector<RodShellPoint> ElementPoints(const RodShellBody& out, const std::vector<ElementRulePoint>& rule) {
  return MeshPoints(out.NumNodes(), out.elements, out.NodesPerElement(), [&out](size_t e) {
    return out.IsRod() ? out.stretches[e].restLength : out.triangles[e].area;
  }, rule);
}

// A rod's contact samples on its visual mesh (none without visual triangles): each visual vertex
// embedded in its elements by its rest offset in their rest frames, and the samples of the visual
// contact type on the triangles as sums of their vertices' terms, merged per element.
bool MakeVisualSamples(const RodShellBodyDesc& desc, RodShellBody& out, Error& error) {
  out.visualSamples.clear();
  if (desc.visualTriangles.empty()) return true;
  const size_t numVertices = desc.visualPositions.size() / 3;
  const size_t perVertex = size_t(std::max(desc.skinWeightsPerVertex, 0));
  // The size checks come first and each later loop runs only while the flag holds, so no array is
  // indexed before its size is known to fit. A negative number of weights per vertex was clamped
  // to zero and fails here.
  bool valid = desc.visualPositions.size() % 3 == 0 && desc.visualTriangles.size() % 3 == 0 && perVertex > 0 &&
               desc.skinElements.size() == numVertices * perVertex && desc.skinWeights.size() == numVertices * perVertex;
  for (size_t i = 0; valid && i < desc.skinElements.size(); ++i) {
    valid = desc.skinElements[i] >= 0 && desc.skinElements[i] < out.NumElements() && std::isfinite(desc.skinWeights[i]);
  }
  for (size_t i = 0; valid && i < desc.visualTriangles.size(); ++i) {
    valid = desc.visualTriangles[i] >= 0 && size_t(desc.visualTriangles[i]) < numVertices;
  }
  for (size_t i = 0; valid && i < desc.visualPositions.size(); ++i) valid = std::isfinite(desc.visualPositions[i]);
  if (!valid) {
    KELVO_SET_ERROR(error,
                    "The visual mesh's embedding must give every vertex its weights in elements of the rod (finite "
                    "weights, existing elements and vertices).");
    return false;
  }
  // This reads the rod's elements, frames and rest lengths, so it must run after MakeRod and while
  // the positions are still those of the rest shape.
  const std::vector<ElementRulePoint> rule = TriangleRule(desc.visualContactType);
  if (rule.empty()) {
    KELVO_SET_ERROR(error, "The visual-mesh contact element type is not a valid element type.");
    return false;
  }
  // Each vertex's terms.
  std::vector<std::vector<RodSkinTerm>> embedded(numVertices);
  for (size_t v = 0; v < numVertices; ++v) {
    const Vec3 p = Eigen::Map<const Vec3>(&desc.visualPositions[3 * v]);
    for (size_t k = 0; k < perVertex; ++k) {
      const double w = desc.skinWeights[v * perVertex + k];
      // Unused slots carry weight zero and make no term, though their element index must still
      // have been valid above.
      if (w == 0.0) continue;
      RodSkinTerm term;
      term.element = desc.skinElements[v * perVertex + k];
      const RodElementStart rest = out.ElementStart(term.element);
      const Vec3 m1 = rest.m0, m2 = rest.t0.cross(rest.m0);
      const Vec3 d = p - out.Node(out.positions, out.elements[2 * size_t(term.element)]);
      // The offset along the element as a share of its rest length, which splits the weight
      // between the two ends. With length 2 and a vertex 0.5 past the start the share is 0.25, so
      // a weight of 1 gives 0.75 and 0.25. A vertex beyond an end gives a share outside 0 to 1,
      // which extrapolates.
      const double along = d.dot(rest.t0) / out.stretches[size_t(term.element)].restLength;
      term.atStart = w * (1.0 - along);
      term.atEnd = w * along;
      term.axis1 = w * d.dot(m1);
      term.axis2 = w * d.dot(m2);
      embedded[v].push_back(term);
    }
  }
  // Here the nodes are the visual mesh's vertices, so a point's node indices refer to the embedded
  // list and not to the rod's nodes.
  const std::vector<RodShellPoint> points = MeshPoints(int32_t(numVertices), desc.visualTriangles, 3, [&](size_t t) {
    const int32_t* n = &desc.visualTriangles[3 * t];
    auto at = [&](int i) { return Vec3(Eigen::Map<const Vec3>(&desc.visualPositions[3 * size_t(n[i])])); };
    return 0.5 * (at(1) - at(0)).cross(at(2) - at(0)).norm();
  }, rule);
  for (const RodShellPoint& q : points) {
    // Drops vertices that carry no area, such as those in no triangle or all of them under a rule
    // without corners. A sample's index is therefore not a vertex index.
    if (!(q.area > 0.0)) continue;
    RodVisualSample sample;
    sample.area = q.area;
    for (int i = 0; i < q.count; ++i) {
      for (const RodSkinTerm& t : embedded[size_t(q.nodes[i])]) {
        auto same = std::find_if(sample.terms.begin(), sample.terms.end(),
                                 [&t](const RodSkinTerm& s) { return s.element == t.element; });
        // The new term starts with zero coefficients for its element. The iterator is taken from
        // insert because growing the vector may invalidate the old one.
        if (same == sample.terms.end()) same = sample.terms.insert(sample.terms.end(), RodSkinTerm{t.element});
        // A sample is a weighted sum of vertices and each vertex is linear in the element's ends
        // and axes, so coefficients of the same element simply add.
        same->atStart += q.weights[i] * t.atStart;
        same->atEnd += q.weights[i] * t.atEnd;
        same->axis1 += q.weights[i] * t.axis1;
        same->axis2 += q.weights[i] * t.axis2;
      }
    }
    // A point whose vertices all had zero weights is tied to no element and is left out.
    if (!sample.terms.empty()) out.visualSamples.push_back(std::move(sample));
  }
  return true;
}

// The samples and collider points of a body whose elements are made.
bool MakeCloudPoints(const RodShellBodyDesc& desc, RodShellBody& out, Error& error) {
  const bool rod = out.IsRod();
  const std::vector<ElementRulePoint> rule =
      rod ? SegmentRule(desc.segmentContactType) : TriangleRule(desc.triangleContactType);
  if (rule.empty()) {
    KELVO_SET_ERROR(error, "The contact element type is not a valid element type.");
    return false;
  }
  // Points of zero area are kept here so that sample n stays node n; the collider points below
  // have no such rule and drop them.
  out.cloudSamples = ElementPoints(out, rule);
  out.colliderPoints.clear();
  // An unset collider type leaves the list empty, which stands for a collider made of the
  // thickened elements.
  if (rod ? desc.colliderSegmentType.has_value() : desc.colliderTriangleType.has_value()) {
    const std::vector<ElementRulePoint> points =
        rod ? SegmentRule(*desc.colliderSegmentType) : TriangleRule(*desc.colliderTriangleType);
    if (points.empty()) {
      KELVO_SET_ERROR(error, "The collider element type of the point-cloud collider is not a valid element type.");
      return false;
    }
    for (const RodShellPoint& p : ElementPoints(out, points)) {
      if (p.area > 0.0) out.colliderPoints.push_back(p);
    }
  }
  return true;
}

}  // namespace

std::vector<ElementRulePoint> SegmentRule(ActorSegmentElementType type) {
  switch (type) {
    case ActorSegmentElementType::P1Q1: return {{{0.5, 0.5, 0.0}, 1.0}};
    case ActorSegmentElementType::P1Q2: return {{{1.0, 0.0, 0.0}, 0.5}, {{0.0, 1.0, 0.0}, 0.5}};
    case ActorSegmentElementType::P1Q3:
      return {{{1.0, 0.0, 0.0}, 1.0 / 6.0}, {{0.5, 0.5, 0.0}, 2.0 / 3.0}, {{0.0, 1.0, 0.0}, 1.0 / 6.0}};
    // An empty rule is how both rule functions report an unknown type; the callers turn it into an
    // error.
    default: return {};
  }
}

std::vector<ElementRulePoint> TriangleRule(ActorBoundaryElementType type) {
  std::vector<ElementRulePoint> out;
  // Sets exactly 1.0 at one corner, the value MeshPoints looks for when it merges corners into
  // nodes.
  auto corners = [&out](double w) {
    for (int i = 0; i < 3; ++i) {
      ElementRulePoint p;
      p.barycentric[i] = 1.0;
      p.weight = w;
      out.push_back(p);
    }
  };
  if (type == ActorBoundaryElementType::P1Q3) {
    corners(1.0 / 3.0);
    return out;
  }
  const std::vector<TriangleQuadraturePoint> rule = TriangleQuadrature(type);
  if (rule.size() <= 1) {  // the centroid alone, or no rule
    if (rule.size() == 1) out.push_back({{1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}, 1.0});
    return out;
  }
  // Corners of weight v and the rule's points scaled about the centroid by s, with weights times
  // 1 - 3 v: the corners' second moment about the centroid is four times the triangle's, so
  // (1 - 3 v) s^2 + 12 v = 1 keeps every quadratic exact.
  const double v = 1.0 / 20.0, s = std::sqrt((1.0 - 12.0 * v) / (1.0 - 3.0 * v));
  corners(v);
  for (const TriangleQuadraturePoint& q : rule) {
    ElementRulePoint p;
    // The offsets from the centroid sum to zero, so the scaled coordinates still sum to 1: (2/3,
    // 1/6, 1/6) becomes about (0.562, 0.219, 0.219).
    for (int i = 0; i < 3; ++i) p.barycentric[i] = 1.0 / 3.0 + s * (q.barycentric[size_t(i)] - 1.0 / 3.0);
    p.weight = q.weight * (1.0 - 3.0 * v);
    out.push_back(p);
  }
  return out;
}

// Computes the tangent from the current positions and takes the axis from the stored frames
// unchanged, so it gives the rest frame only while the body is still being built.
RodElementStart RodShellBody::ElementStart(int32_t element) const {
  RodElementStart s;
  const int32_t a = elements[2 * size_t(element)], b = elements[2 * size_t(element) + 1];
  s.t0 = (Node(positions, b) - Node(positions, a)).normalized();
  s.m0 = Vec3(frames[3 * size_t(element)], frames[3 * size_t(element) + 1], frames[3 * size_t(element) + 2]);
  return s;
}

// Sums the stored rest lengths or areas, so the result does not follow the deformation.
double RodShellBody::RestMeasure() const {
  double measure = 0.0;
  if (IsRod()) {
    for (const RodStretchTerm& s : stretches) measure += s.restLength;
  } else {
    for (const ShellTriangleTerm& t : triangles) measure += t.area;
  }
  return measure;
}

void RodShellBody::ForEachStencil(const Stencil& stencil) const {
  if (IsRod()) {
    // The second list holds the twist indices, which for a rod are its element indices.
    for (int32_t e = 0; e < NumElements(); ++e) stencil({elements[2 * size_t(e)], elements[2 * size_t(e) + 1]}, {e});
  }
  for (const RodJointTerm& j : joints) stencil({j.nodes[0], j.nodes[1], j.nodes[2]}, {j.elements[0], j.elements[1]});
  for (const ShellTriangleTerm& t : triangles) {
    // Opposite nodes across border edges are passed as -1, so the callback has to skip negative
    // indices. Shells have no twists, hence the empty list.
    stencil({t.nodes[0], t.nodes[1], t.nodes[2], t.opposite[0], t.opposite[1], t.opposite[2]}, {});
  }
}

double RodShellBody::ElasticEnergy() const {
  namespace st = energies::stencils;
  auto x = [this](int32_t n) { return ToV3(Node(positions, n)); };
  double energy = 0.0;
  for (const RodStretchTerm& s : stretches) energy += st::RodStretchEnergy(x(s.nodes[0]), x(s.nodes[1]), s.restLength, axialStiffness);
  for (const RodJointTerm& j : joints) {
    // The twist increments are zero because the stored frames already contain the current twist.
    energy += st::RodJointEnergy(x(j.nodes[0]), x(j.nodes[1]), x(j.nodes[2]), 0.0, 0.0, ElementStart(j.elements[0]),
                                 ElementStart(j.elements[1]), j.coefficients);
  }
  for (const ShellTriangleTerm& t : triangles) {
    V3<double> p[3], q[3];
    const V3<double>* px[3];
    const V3<double>* pq[3];
    for (int k = 0; k < 3; ++k) {
      p[k] = x(t.nodes[k]);
      px[k] = &p[k];
      // A null pointer marks a border edge, whose rest angle is unset and whose row and column in
      // the bending matrix are zero. The other pointers refer to the local arrays, which outlive
      // the calls below.
      pq[k] = nullptr;
      if (t.opposite[k] >= 0) {
        q[k] = x(t.opposite[k]);
        pq[k] = &q[k];
      }
    }
    energy += st::ShellMembraneEnergy(p[0], p[1], p[2], t.restInverse, t.area, membraneLambda, membraneMu);
    energy += st::ShellBendingEnergy(px, pq, t.restAngles, t.bending);
  }
  return energy;
}

// Expects a freshly constructed body: the builders append their stretch, joint and triangle terms
// without clearing the lists. The kind, positions and elements are assigned before the builders
// run because the counts derive from them.
bool MakeRodShellBody(const RodShellBodyDesc& desc, RodShellBody& out, Error& error) {
  const bool rod = desc.kind == RodShellKind::kRod;
  if (!CheckNodes(desc, rod ? 2 : 3, error)) return false;
  out.kind = desc.kind;
  out.positions = desc.positions;
  out.restPositions = desc.positions;
  out.velocities.assign(desc.positions.size(), 0.0);
  out.fixed.assign(desc.positions.size() / 3, 0);
  out.elements = desc.elements;
  out.radius = desc.radius;
  out.pointCloud = desc.pointCloud;
  out.selfContact = desc.selfContact;
  out.selfContactExclusionRatio = desc.selfContactExclusionRatio;
  out.spatialHashLoadFactor = desc.spatialHashLoadFactor;
  out.hasGravity = desc.hasGravity;
  out.layer = desc.layer;
  out.contact = desc.contact;
  if (!(rod ? MakeRod(desc, out, error) : MakeShell(desc, out, error))) return false;
  if (!MakeCloudPoints(desc, out, error)) return false;
  if (rod && !MakeVisualSamples(desc, out, error)) return false;
  // Cleared only at the end, so a body that does not collide still has its contact element types
  // validated.
  if (!desc.collides) {
    out.cloudSamples.clear();
  }
  return true;
}

namespace {

// Three doubles for the material axis and one for the twist rate; it must change together with
// what CaptureState writes per element.
constexpr size_t kRodElementStateBytes = 4 * 8;

size_t CapturedElements(const RodShellBody& b) { return b.alive && b.IsRod() ? size_t(b.NumElements()) : 0; }

}  // namespace

size_t RodShellBody::StateBytes() const {
  // The 16 bytes are the four 32-bit header words. A live rod with 3 nodes and 2 elements takes 16
  // + 3 * kNodeStateBytes + 64, while a destroyed body takes just the header.
  return 16 + (alive ? size_t(NumNodes()) * kNodeStateBytes : 0) + CapturedElements(*this) * kRodElementStateBytes;
}

// Must write exactly the bytes StateBytes reports, in the order ReadState takes them.
void RodShellBody::CaptureState(StateWriter& w) const {
  w.Put(uint32_t(alive ? 1 : 0));
  w.Put(uint32_t(alive ? NumNodes() : 0));
  w.Put(uint32_t(CapturedElements(*this)));
  w.Put(uint32_t(0));
  if (!alive) return;
  CaptureNodes(w);
  for (size_t e = 0; e < CapturedElements(*this); ++e) {
    for (int k = 0; k < 3; ++k) w.Put(frames[3 * e + k]);
    w.Put(twistRates[e]);
  }
}

bool RodShellBody::ReadState(StateReader& r, bool apply, Error& error) {
  const uint32_t isAlive = r.Get<uint32_t>();
  const uint32_t numNodes = r.Get<uint32_t>();
  const uint32_t numElements = r.Get<uint32_t>();
  const uint32_t pad = r.Get<uint32_t>();
  // State is restored only into a body of the same make-up: liveness and counts must match, since
  // the arrays are never resized here. A destroyed body expects zero counts.
  if (isAlive != (alive ? 1u : 0u) || numNodes != (alive ? uint32_t(NumNodes()) : 0u) ||
      numElements != CapturedElements(*this) || pad != 0) {
    KELVO_SET_ERROR(error, kOtherComposition);
    return false;
  }
  // Read whole first: the material axes are checked against the positions read.
  std::vector<double> x(size_t(numNodes) * 3), v(size_t(numNodes) * 3), m(size_t(numElements) * 3), w(numElements);
  std::vector<uint8_t> held(numNodes);
  // Once a fault is found the remaining values are not read, so after a failure the reader may
  // stand in the middle of this slot.
  bool valid = ReadNodes(r, numNodes, x.data(), v.data(), held.data()) == NodeFault::kNone;
  for (size_t e = 0; valid && e < numElements; ++e) {
    for (size_t k = 0; k < 3; ++k) m[3 * e + k] = r.Get<double>();
    w[e] = r.Get<double>();
  }
  for (const std::vector<double>* values : {&m, &w}) {
    for (double value : *values) valid = valid && std::isfinite(value);
  }
  // A material axis is unit and perpendicular to its element.
  for (size_t e = 0; valid && e < numElements; ++e) {
    const Eigen::Vector3d axis(m[3 * e], m[3 * e + 1], m[3 * e + 2]);
    // Uses the positions just read, not the body's current ones, because the axis belongs to the
    // captured shape.
    const Eigen::Vector3d d = Node(x, elements[2 * e + 1]) - Node(x, elements[2 * e]);
    // The length test comes before normalizing, so coincident nodes fail instead of dividing by
    // zero. The 1e-6 tolerance admits rounding but rejects, for example, an axis tilted by 1e-5
    // rad from the perpendicular.
    valid = std::fabs(axis.norm() - 1.0) < 1e-6 && d.norm() > 0.0 && std::fabs(axis.dot(d.normalized())) < 1e-6;
  }
  if (!valid) {
    KELVO_SET_ERROR(error, "The state holds invalid rod or shell values.");
    return false;
  }
  // Nothing in the body has been changed up to here, so a call with apply false is a pure check
  // and a failed read leaves the body as it was.
  if (apply) {  // element by element: the arrays keep their addresses
    std::copy(x.begin(), x.end(), positions.begin());
    std::copy(v.begin(), v.end(), velocities.begin());
    std::copy(held.begin(), held.end(), fixed.begin());
    std::copy(m.begin(), m.end(), frames.begin());
    std::copy(w.begin(), w.end(), twistRates.begin());
  }
  return true;
}

}  // namespace kelvo::physics

#pragma once
// Building shape data from what callers give: the implicit shapes, meshes from flat arrays or
// mesh records, and models. Every builder validates everything it is given and returns null with
// `error` set on failure; nothing is partly built. Meshes that enclose a volume get a signed
// distance from the core library's mesh collider for their contacts.

#include <memory>

#include "kelvo_core/records/data_records.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"
#include "api/shape_registry.h"

namespace kelvo::engine {

std::shared_ptr<ShapeData> BuildSphereShape(const Real3& center, double radius, Error& error);
std::shared_ptr<ShapeData> BuildPlaneShape(const Real3& normal, double distance, Error& error);
std::shared_ptr<ShapeData> BuildBoxShape(const Box& box, Error& error);
// A mesh of `nodesPerElement` (2, 3 or 4) nodes per element.
std::shared_ptr<ShapeData> BuildMeshShape(Span<const double> coordinates, Span<const int> connectivity,
                                          int nodesPerElement, Error& error);
std::shared_ptr<ShapeData> BuildMeshShape(const MeshDataView& mesh, Error& error);
std::shared_ptr<ShapeData> BuildModelShape(const ModelDataView& model, Error& error);

// Views into the shape's data (empty views when the shape has no such mesh).
MeshDataView MainMeshView(const ShapeData& shape);
MeshDataView SurfaceMeshView(const ShapeData& shape);
MeshDataView VisualMeshView(const ShapeData& shape);

// Unit area-weighted vertex normals of the triangles `triangles` (numIndices indices) over the nodes at
// `positions` (3 values each, numValues in all) into `normals` (as many values); zero for nodes no
// triangle references. Triangles naming a node out of range are skipped.
void AreaWeightedNormals(const double* positions, size_t numValues, const int32_t* triangles, size_t numIndices,
                         double* normals);

}  // namespace kelvo::engine

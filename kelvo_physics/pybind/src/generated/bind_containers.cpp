// DynamicArray<Name> and Span<Name> container classes.
#include "generated/registration.h"

namespace kelvo {

void DeclareContainerTypes(py::module_& m) {}

// Data records accepted where their views are expected, in this order: BlendingData,
// SkinningData, MeshData, GridSdfData, ModelData, PerElementSoftMaterialData (each with
// DeclareViewConversion<Data, DataView>() once those classes exist).
void DeclareViewConversions(py::module_& m) {}

}  // namespace kelvo

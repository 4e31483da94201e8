// Python classes of the fixed-size value types.
#include "value_types.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <utility>

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/math/value_types_reflect.h"
#include "kelvo_core/utils/format.h"
#include "pybind_helpers.h"
#include "repr_json.h"

namespace kelvo {

namespace {

// ModuleClass imports the module by this name when an object is pickled, not while the bindings
// load, so it has to stay equal to the name under which Python can import these classes.
constexpr const char* kModuleName = "kelvo_physics_double";

// The class `name` of the package module, looked up by name the way unpickling finds it.
py::object ModuleClass(const char* name) { return py::module_::import(kModuleName).attr(name); }

// __repr__ "<short type name>(<json>)" and __str__ "<json>".
template <typename T>
void DefineRepr(py::class_<T>& cls) {
  cls.def("__repr__", [](const T& self) { return ToRepr(self); });
  cls.def("__str__", [](const T& self) { return ToReprJson(self); });
}

// Shallow and deep copy are both the C++ copy constructor. Python's copy.deepcopy passes its memo
// dictionary, so the parameter must exist even though the lambda ignores it.
template <typename T>
void DefineCopies(py::class_<T>& cls) {
  cls.def("__copy__", [](const T& self) { return T(self); });
  cls.def("__deepcopy__", [](const T& self, const py::dict&) { return T(self); }, py::arg("memo"));
}

// ---------------------------------------------------------------------------------------------
// NdArray<T, N>: Int3, Real2, Real3, Real6, Color.
// ---------------------------------------------------------------------------------------------

template <typename T>
void CheckDivisor(T divisor) {
  // Only integers need the check: dividing an integer by zero is undefined behaviour in C++, while
  // a floating-point division yields infinity or NaN and is let through.
  if constexpr (std::is_integral_v<T>) {
    if (divisor == T(0)) ThrowZeroDivision();
  }
}
// Overload ranking prefers this version for an NdArray divisor. The generic one above would see a
// type that is not integral and skip the check.
template <typename T, size_t N>
void CheckDivisor(const NdArray<T, N>& divisor) {
  if constexpr (std::is_integral_v<T>) {
    // One zero element rejects the whole operation, so Int3(6, 6, 6) / Int3(1, 0, 2) throws before
    // a single quotient is computed.
    if (HasZeroElement(divisor)) ThrowZeroDivision();
  }
}

// Element-wise operators, as captureless functions so that each is one plain function pointer.
template <typename T, size_t N>
struct NdArrayOps {
  using A = NdArray<T, N>;
  static A Add(const A& a, const A& b) { return a + b; }
  static A Sub(const A& a, const A& b) { return a - b; }
  static A Mul(const A& a, const A& b) { return a * b; }
  // The comma operator finishes the check before the division starts. The result keeps the element
  // type, so Python's true division of two Int3 values gives an Int3 again, not floats.
  static A Div(const A& a, const A& b) { return CheckDivisor(b), a / b; }
  static A AddS(const A& a, T s) { return a + s; }
  static A SubS(const A& a, T s) { return a - s; }
  static A MulS(const A& a, T s) { return a * s; }
  static A DivS(const A& a, T s) { return CheckDivisor(s), a / s; }
  // Python calls the reflected method on the right operand, so the scalar goes first: 10 -
  // Real3(1, 2, 3) arrives here with a = (1, 2, 3) and s = 10 and gives (9, 8, 7).
  static A RSubS(const A& a, T s) { return s - a; }
  // Here the array is the divisor, so its elements are checked rather than the scalar.
  static A RDivS(const A& a, T s) { return CheckDivisor(a), s / a; }
  static A& IAdd(A& a, const A& b) { return a += b; }
  static A& ISub(A& a, const A& b) { return a -= b; }
  static A& IMul(A& a, const A& b) { return a *= b; }
  // Checking before the assignment means that a throwing division leaves `a` unchanged.
  static A& IDiv(A& a, const A& b) { return CheckDivisor(b), a /= b; }
  static A& IAddS(A& a, T s) { return a += s; }
  static A& ISubS(A& a, T s) { return a -= s; }
  static A& IMulS(A& a, T s) { return a *= s; }
  static A& IDivS(A& a, T s) { return CheckDivisor(s), a /= s; }
  static A Neg(const A& a) { return -a; }
  static bool Eq(const A& a, const A& b) { return a == b; }
  static bool Ne(const A& a, const A& b) { return !(a == b); }
};

// Registers everything the array classes share and returns the class object, so that
// BindNdArrayClass can add the constructor that depends on component names.
template <typename T, size_t N>
py::class_<NdArray<T, N>> BindNdArray(py::module_& m, const char* name, const char* doc) {
  using A = NdArray<T, N>;
  using Ops = NdArrayOps<T, N>;
  py::class_<A> cls(m, name, doc);
  cls.def(py::init([]() { return A{}; }));
  // The lambda keeps only the pointer `name`, so callers must pass text that lives as long as the
  // module, such as the string literals in BindValueTypes.
  cls.def(py::init([name](const py::sequence& items) {
            A value{};
            LoadFromSequence<T>(items, value.data, N,
                                FormatString("%s requires exactly %d elements", name, static_cast<int>(N)));
            return value;
          }));
  cls.def(
      "__array__",
      [](const A& self, const py::object& dtype, const py::object&) -> py::object {
        // Runs before py::array_t is used, since that type works through numpy's own C API.
        // __reduce__ keeps the same order.
        LoadNumpy();
        py::array_t<T> array(static_cast<py::ssize_t>(N));
        // Each call fills a fresh array, so writing to the result does not change the value; the
        // `copy` argument has no influence on this.
        std::copy(self.begin(), self.end(), array.mutable_data());
        if (dtype.is_none()) return array;
        return array.attr("astype")(dtype);
      },
      py::arg("dtype") = py::none(), py::arg("copy") = py::none());
  cls.def("__getitem__", [](const A& self, size_t i) {
    // The IndexError also ends iteration: without an __iter__, Python's loop calls __getitem__
    // with 0, 1, 2 and so on until it is raised. A negative index does not convert to size_t, so
    // v[-1] is a TypeError and does not count from the end.
    if (i >= N) throw py::index_error();
    return self[i];
  });
  // The argument caster checks the range of T before the body runs: 256 or -1 for a Color channel
  // is a TypeError and is not wrapped.
  cls.def("__setitem__", [](A& self, size_t i, T value) {
    if (i >= N) throw py::index_error();
    self[i] = value;
  });
  cls.def("__len__", [](const A&) { return N; });
  // Takes the Python object rather than the C++ value because the view below needs it as its base.
  cls.def("__reduce__", [name](const py::object& self) {
    A& value = self.cast<A&>();
    LoadNumpy();
    // A live view of the elements that keeps the object alive; pickling copies it.
    py::array_t<T> view({static_cast<py::ssize_t>(N)}, {static_cast<py::ssize_t>(sizeof(T))}, value.data, self);
    // Unpickling calls the class with the array as its single argument, which lands in the
    // sequence constructor. Changing that constructor therefore affects pickles too.
    return py::make_tuple(ModuleClass(name), py::make_tuple(view));
  });
  DefineRepr(cls);
  cls.def("tolist", [](const A& self) {
    py::list list(N);
    // Elements become Python floats for the integer types as well: Int3(1, 2, 3).tolist() is [1.0,
    // 2.0, 3.0]. A double holds every int32_t exactly, so no digits are lost.
    for (size_t i = 0; i < N; ++i) list[i] = py::float_(static_cast<double>(self[i]));
    return list;
  });
  // With is_operator, an operand that fits no overload yields NotImplemented instead of a
  // TypeError. Python can then try the other operand's reflected method, and Real3() == 5 is
  // simply False.
  const auto op = py::is_operator();
  // In-place operators return their left operand, and pybind11 maps that address back to the
  // existing Python object. After `a += b`, `a` is still the same object, and other names for it
  // see the change.
  const auto self = py::return_value_policy::reference;
  cls.def("__add__", &Ops::Add, op).def("__sub__", &Ops::Sub, op).def("__mul__", &Ops::Mul, op);
  cls.def("__truediv__", &Ops::Div, op);
  // Scalar overloads share the method names with the array ones, and the argument type decides
  // between them. The integer casters refuse floats, so Int3 * 1.5 matches neither.
  cls.def("__add__", &Ops::AddS, op).def("__sub__", &Ops::SubS, op).def("__mul__", &Ops::MulS, op);
  cls.def("__truediv__", &Ops::DivS, op);
  // Addition and multiplication commute, so their reflected forms reuse AddS and MulS; subtraction
  // and division need functions that swap the operands.
  cls.def("__radd__", &Ops::AddS, op).def("__rsub__", &Ops::RSubS, op).def("__rmul__", &Ops::MulS, op);
  cls.def("__rtruediv__", &Ops::RDivS, op);
  cls.def("__iadd__", &Ops::IAdd, op, self).def("__isub__", &Ops::ISub, op, self);
  cls.def("__imul__", &Ops::IMul, op, self).def("__itruediv__", &Ops::IDiv, op, self);
  cls.def("__iadd__", &Ops::IAddS, op, self).def("__isub__", &Ops::ISubS, op, self);
  cls.def("__imul__", &Ops::IMulS, op, self).def("__itruediv__", &Ops::IDivS, op, self);
  cls.def("__neg__", &Ops::Neg, op);
  // pybind11 sets __hash__ to None for a class that defines __eq__ without a hash, so these
  // mutable values cannot be dictionary keys.
  cls.def("__eq__", &Ops::Eq, op).def("__ne__", &Ops::Ne, op);
  DefineCopies(cls);
  // Lets a bound function that takes this type accept a plain sequence, such as a three-item list
  // for a Real3. The conversion calls the class, so it relies on the sequence constructor above.
  AddGuardedImplicitConversion<A, &IsSequence>();
  return cls;
}

// The constructor from named components, all defaulting to zero.
template <typename T, size_t N, size_t... I>
void DefineComponentConstructor(py::class_<NdArray<T, N>>& cls, const char* const (&names)[N],
                                std::index_sequence<I...>) {
  // decltype(I, T()) is T for every index, so the pack expands to N parameters of type T, each
  // paired with its name and a zero default. Real3(1, z=5) becomes (1, 0, 5).
  cls.def(py::init([](decltype(I, T())... components) { return NdArray<T, N>{{components...}}; }),
          (py::arg(names[I]) = T(0))...);
}

template <typename T, size_t N>
void BindNdArrayClass(py::module_& m, const char* name, const char* doc, const char* const (&components)[N]) {
  // The component constructor is added last, so a single sequence argument meets the sequence
  // constructor first, while a lone number falls through and sets just the first component.
  auto cls = BindNdArray<T, N>(m, name, doc);
  DefineComponentConstructor<T, N>(cls, components, std::make_index_sequence<N>());
}

// ---------------------------------------------------------------------------------------------
// Quaternion.
// ---------------------------------------------------------------------------------------------

double& Component(Quaternion& q, size_t i) {
  // The single bounds check for reads and writes. The table's order decides what an index means
  // and must agree with the x, y, z, w order used by the constructors and __reduce__.
  if (i >= 4) throw py::index_error();
  return q.*kQuaternionComponents[i];
}

struct QuaternionOps {
  using Q = Quaternion;
  static Q Mul(const Q& a, const Q& b) { return a * b; }
  static Q Add(const Q& a, const Q& b) { return a + b; }
  static Q Sub(const Q& a, const Q& b) { return a - b; }
  static Q MulS(const Q& a, double s) { return a * s; }
  static Q DivS(const Q& a, double s) { return a / s; }
  static Q Neg(const Q& a) { return -a; }
  static bool Eq(const Q& a, const Q& b) { return a == b; }
  static bool Ne(const Q& a, const Q& b) { return !(a == b); }
};

void BindQuaternion(py::module_& m) {
  using Q = Quaternion;
  py::class_<Q> cls(m, "Quaternion", "Used for 3D rotations.");
  // Must be registered before the component constructor, which would also match an empty call
  // through its defaults: Quaternion() is the identity, but Quaternion(x=0.0) is all zeros.
  // Components are stored as given, without normalization here.
  cls.def(py::init([]() { return QuaternionIdentity(); }));
  cls.def(py::init([](double x, double y, double z, double w) { return Q{x, y, z, w}; }), py::arg("x") = 0.0,
          py::arg("y") = 0.0, py::arg("z") = 0.0, py::arg("w") = 0.0);
  cls.def(py::init([](const py::sequence& items) {
            double c[4];
            LoadFromSequence<double>(items, c, 4, "Quaternion requires exactly 4 elements in order [x, y, z, w]");
            return Q{c[0], c[1], c[2], c[3]};
          }));
  // Takes a mutable reference only because Component returns one; Python receives a separate
  // float.
  cls.def("__getitem__", [](Q& self, size_t i) { return Component(self, i); });
  cls.def("__setitem__", [](Q& self, size_t i, double value) { Component(self, i) = value; });
  cls.def("__len__", [](const Q&) { return 4; });
  DefineRepr(cls);
  cls.def("__reduce__", [](const Q& self) {
    // Four plain floats go back through the component constructor, so the values survive exactly
    // and numpy is not involved.
    return py::make_tuple(ModuleClass("Quaternion"), py::make_tuple(self.x, self.y, self.z, self.w));
  });
  cls.def("tolist", [](const Q& self) {
    py::list list(4);
    for (size_t i = 0; i < 4; ++i) list[i] = py::float_(self.*kQuaternionComponents[i]);
    return list;
  });
  cls.def("to_rotation_vector", [](const Q& self) { return ToRotationVector(self); });
  cls.def("get_conjugate", [](const Q& self) { return Conjugate(self); });
  cls.def_static("identity", []() { return QuaternionIdentity(); });
  cls.def_static("zero", []() { return QuaternionZero(); });
  cls.def_static("from_axis_angle", &FromAxisAngle, py::arg("axis"), py::arg("angle"));
  cls.def_static("from_rotation_vector", &FromRotationVector, py::arg("rotation_vector"));
  cls.def_static("rotation_x", &RotationX, py::arg("angle"));
  cls.def_static("rotation_y", &RotationY, py::arg("angle"));
  cls.def_static("rotation_z", &RotationZ, py::arg("angle"));
  const auto op = py::is_operator();
  cls.def("__mul__", &QuaternionOps::Mul, op);
  cls.def("__add__", &QuaternionOps::Add, op);
  cls.def("__sub__", &QuaternionOps::Sub, op);
  cls.def("__mul__", &QuaternionOps::MulS, op);
  cls.def("__truediv__", &QuaternionOps::DivS, op);
  // Scaling commutes, so 2.0 * q can reuse MulS. The product of two quaternions does not, and is
  // handled by __mul__ of the left operand.
  cls.def("__rmul__", &QuaternionOps::MulS, op);
  cls.def("__neg__", &QuaternionOps::Neg, op);
  cls.def("__eq__", &QuaternionOps::Eq, op);
  cls.def("__ne__", &QuaternionOps::Ne, op);
  DefineCopies(cls);
  AddGuardedImplicitConversion<Q, &IsSequence>();
}

// ---------------------------------------------------------------------------------------------
// TransformRT.
// ---------------------------------------------------------------------------------------------

struct TransformOps {
  using T = TransformRT;
  static T Mul(const T& a, const T& b) { return a * b; }
  static T& IMul(T& a, const T& b) { return a *= b; }
  static bool Eq(const T& a, const T& b) { return a == b; }
  static bool Ne(const T& a, const T& b) { return !(a == b); }
};

void BindTransformRT(py::module_& m) {
  using T = TransformRT;
  py::class_<T> cls(m, "TransformRT", "A 3D affine transform (rotation and translation, but no scale).");
  cls.def(py::init([]() { return TransformIdentity(); }));
  // A transform can be built from either part alone, the other being neutral: zero translation
  // here, identity rotation below. Overloads are tried in registration order, so a positional
  // argument is offered to `rotation` first; the keywords make the choice explicit.
  cls.def(py::init([](const Quaternion& rotation) { return T{rotation, Real3{{0.0, 0.0, 0.0}}}; }),
          py::arg("rotation"));
  cls.def(py::init([](const Real3& translation) { return T{QuaternionIdentity(), translation}; }),
          py::arg("translation"));
  cls.def(py::init([](const Quaternion& rotation, const Real3& translation) { return T{rotation, translation}; }),
          py::arg("rotation"), py::arg("translation"));
  cls.def("__reduce__", [](const T& self) {
    // The parts travel as Quaternion and Real3 objects, which are pickled through their own
    // __reduce__, and the two-argument constructor joins them again.
    return py::make_tuple(ModuleClass("TransformRT"), py::make_tuple(self.rotation, self.translation));
  });
  DefineRepr(cls);
  // Reading `rotation` gives a Quaternion that refers into this transform and keeps it alive.
  cls.def_property(
      "rotation", [](T& self) -> Quaternion& { return self.rotation; },
      [](T& self, const Quaternion& rotation) { self.rotation = rotation; });
  // Unlike `rotation`, this getter returns a copy. t.rotation[0] = 1 writes into the transform,
  // whereas t.translation[0] = 1 changes a temporary, so a new translation has to be assigned
  // whole.
  cls.def_property(
      "translation", [](const T& self) { return self.translation; },
      [](T& self, const Real3& translation) { self.translation = translation; });
  cls.def_static("identity", &TransformIdentity);
  cls.def("inverse", [](const T& self) { return Inverse(self); });
  cls.def("transform_point_inverse", &TransformPointInverse, py::arg("point"));
  const auto op = py::is_operator();
  cls.def("__mul__", &TransformOps::Mul, op);
  cls.def("__imul__", &TransformOps::IMul, op, py::return_value_policy::reference);
  cls.def("__eq__", &TransformOps::Eq, op);
  cls.def("__ne__", &TransformOps::Ne, op);
  DefineCopies(cls);
}

// ---------------------------------------------------------------------------------------------
// Aabb and Obb.
// ---------------------------------------------------------------------------------------------

void BindAabb(py::module_& m) {
  py::class_<Aabb> cls(m, "Aabb", "Axis-aligned bounding box in 3D space.");
  cls.def(py::init([]() { return Aabb{}; }));
  cls.def(py::init(&MakeAabb), py::arg("min"), py::arg("max"));
  cls.def("__reduce__", [](const Aabb& self) {
    // The corners are converted to Real3 because that is what the two-argument constructor takes
    // back when unpickling.
    return py::make_tuple(ModuleClass("Aabb"), py::make_tuple(ToReal3(self.min), ToReal3(self.max)));
  });
  DefineRepr(cls);
  // The getter returns a copy, so a single coordinate cannot be set through it. Each setter
  // rebuilds the box with MakeAabb from the new corner and the current other one: moving a box
  // from 0..1 to 5..6 by setting `min` first passes min 5 with max 1 in between.
  cls.def_property(
      "min", [](const Aabb& self) { return ToReal3(self.min); },
      [](Aabb& self, const py::object& value) { self = MakeAabb(CastOrThrow<Real3>(value), ToReal3(self.max)); });
  cls.def_property(
      "max", [](const Aabb& self) { return ToReal3(self.max); },
      [](Aabb& self, const py::object& value) { self = MakeAabb(ToReal3(self.min), CastOrThrow<Real3>(value)); });
  cls.def("get_center", [](const Aabb& self) { return GetCenter(self); });
  cls.def("get_size", [](const Aabb& self) { return GetSize(self); });
  cls.def("__eq__", [](const Aabb& a, const Aabb& b) { return a == b; }, py::is_operator());
  cls.def("__ne__", [](const Aabb& a, const Aabb& b) { return !(a == b); }, py::is_operator());
  DefineCopies(cls);
}

void BindObb(py::module_& m) {
  py::class_<Obb> cls(m, "Obb", "Oriented bounding box in 3D space.");
  // The default box has zero half extents and an identity transform, so it is a single point at
  // the origin.
  cls.def(py::init([]() { return MakeObb(TransformIdentity(), Real3{{0.0, 0.0, 0.0}}); }));
  cls.def(py::init(&MakeObb), py::arg("transform"), py::arg("half_extents"));
  DefineRepr(cls);
  // Python only reads the box through these methods; a different box is made by constructing a new
  // one.
  cls.def("get_center", [](const Obb& self) { return GetCenter(self); });
  cls.def("get_half_extents", [](const Obb& self) { return GetHalfExtents(self); });
  cls.def("get_size", [](const Obb& self) { return GetSize(self); });
  DefineCopies(cls);
}

}  // namespace

// The order follows the dependencies: TransformRT's constructors take Quaternion and Real3, and
// Obb takes a TransformRT. pybind11 writes signatures into docstrings at registration, where a
// type not yet bound would appear under its C++ name.
void BindValueTypes(py::module_& m) {
  BindNdArrayClass<int32_t, 3>(m, "Int3", "Fixed-size three-element integer array.", {"x", "y", "z"});
  BindNdArrayClass<double, 2>(m, "Real2", "Fixed-size two-element floating-point array.", {"x", "y"});
  BindNdArrayClass<double, 3>(m, "Real3", "Fixed-size three-element floating-point array.", {"x", "y", "z"});
  BindNdArrayClass<double, 6>(m, "Real6", "Fixed-size six-element floating-point array.",
                              {"a", "b", "c", "d", "e", "f"});
  // Alpha defaults to zero like the other channels, so Color(255, 0, 0) has a = 0 unless it is
  // passed explicitly.
  BindNdArrayClass<uint8_t, 4>(m, "Color",
                               "RGBA color representation using 4 bytes (0-255 per channel) in RGBA order.",
                               {"r", "g", "b", "a"});
  BindQuaternion(m);
  BindTransformRT(m);
  BindAabb(m);
  BindObb(m);
}

}  // namespace kelvo

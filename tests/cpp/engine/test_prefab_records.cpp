// Prefab records: their JSON form through the reflection descriptions, and the list operations
// that prefab records perform on their lists.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo/prefab_records.h"
#include "kelvo_core/reflect/json.h"
#include "kelvo_core/reflect/reflect.h"

namespace test_prefab_records {

namespace {

using namespace kelvo;
using namespace kelvo::prefab;
using SReflect::GetTypeInfo;
using SReflect::ToJsonString;

// Returns names in the order the description lists them, which is not the order of the JSON text:
// there the keys come out sorted. The cast is unchecked, so the type passed in must describe a
// struct.
std::vector<std::string> FieldNames(const SReflect::TypeInfo* type) {
  std::vector<std::string> names;
  for (const auto* f : static_cast<const SReflect::StructTypeInfoImpl*>(type)->fields) names.push_back(f->name);
  return names;
}

// Reads one record from text. A parse failure is only recorded as a failed expectation, so the
// function still returns a value. The result of Deserialize overwrites *errors instead of adding
// to it, so a variable reused over several calls tells only about the last one. Unknown keys are
// reported too, so a count of zero also means that the record knows each key in the text.
template <typename T>
T FromJson(const std::string& text, int* errors) {
  SReflect::JsonValue json;
  EXPECT_EQ(SReflect::ParseJson(text, json), "");
  // The record starts with its defaults, and a member that the text leaves out keeps them. The
  // scene test relies on this when it expects limitStiffness to be 100 for a joint that does not
  // mention it.
  T value{};
  *errors = SReflect::Deserialize(json, value, SReflect::ReportUnknownFields);
  return value;
}

// ---- Descriptions --------------------------------------------------------------------------------

TEST(PrefabRecords, ConstraintPrefabsWriteActorNamesUnderTheHandleKeys) {
  using Names = std::vector<std::string>;
  // These three lead the list of each constraint prefab below, ahead of the constraint's own
  // fields.
  const Names base = {"stiffness", "damping", "saturation"};
  // Each call copies base before appending, so one expectation cannot leak its names into the
  // next.
  auto with = [&](Names own) {
    Names all = base;
    all.insert(all.end(), own.begin(), own.end());
    return all;
  };
  EXPECT_EQ(FieldNames(GetTypeInfo<RigidSphericalJointConstraintPrefab>()),
            with({"localPosA", "localPosB", "actorA", "actorB"}));
  // The actor names close the list, after max and min. The engine record compared at the end of
  // this test has actorA and actorB between freeAxis and max, so the two descriptions differ in
  // order although they share their keys.
  EXPECT_EQ(FieldNames(GetTypeInfo<RigidPrismaticJointConstraintPrefab>()),
            with({"freeAxis", "max", "min", "actorA", "actorB"}));
  EXPECT_EQ(FieldNames(GetTypeInfo<DeformableNodeToDeformableNodeConstraintPrefab>()),
            with({"nodeIndexA", "nodeIndexB", "findClosest", "actorA", "actorB"}));
  // The keys here are rigidActor and deformableActor, yet the record has the same kind of members
  // behind them as the others: the scene test reads the text under rigidActor from actorNameA.
  EXPECT_EQ(FieldNames(GetTypeInfo<DeformableNodeToRigidConstraintPrefab>()),
            with({"rigidLocalPos", "deformableNodeIndex", "findClosest", "fixToDeformablePos", "rigidActor",
                  "deformableActor"}));
  EXPECT_EQ(FieldNames(GetTypeInfo<JointRotationRangeConstraintPrefab>()),
            with({"refFrameRotVec", "angleRangeX", "angleRangeY", "angleRangeZ", "rangeAroundRest", "actorA",
                  "actorB"}));
  EXPECT_EQ(FieldNames(GetTypeInfo<RigidPivotPositionConstraintPrefab>()),
            with({"targetPosition", "localPosition", "actor"}));
  EXPECT_EQ(FieldNames(GetTypeInfo<RigidPivotToRigidTargetConstraintPrefab>()),
            with({"targetTransform", "localPosition", "actor"}));
  EXPECT_EQ(FieldNames(GetTypeInfo<RigidPivotRotationConstraintPrefab>()),
            with({"targetRotation", "localRotation", "actor"}));
  EXPECT_EQ(FieldNames(GetTypeInfo<DeformableNodePositionConstraintPrefab>()), with({"nodeIndex", "position", "actor"}));
  EXPECT_EQ(FieldNames(GetTypeInfo<JointRotationTrackingConstraintPrefab>()),
            with({"refFrameRotVec", "actorA", "actorB"}));
  EXPECT_EQ(FieldNames(GetTypeInfo<ArticulatedSingleDofTargetConstraintPrefab>()),
            with({"jointIndex", "dofIndex", "targetValue", "actor"}));
  EXPECT_EQ(FieldNames(GetTypeInfo<Articulated3dRotationTargetConstraintPrefab>()),
            with({"jointIndex", "target", "actor"}));
  EXPECT_EQ(FieldNames(GetTypeInfo<ArticulatedSingleDofRangeConstraintPrefab>()),
            with({"jointIndex", "dofIndex", "minValue", "maxValue", "actor"}));
  EXPECT_EQ(FieldNames(GetTypeInfo<Articulated3dRotationRangeConstraintPrefab>()),
            with({"jointIndex", "minValues", "maxValues", "actor"}));
  // The engine records keep the handles at their own place.
  EXPECT_EQ(FieldNames(GetTypeInfo<RigidPrismaticJointConstraintParams>()),
            with({"freeAxis", "actorA", "actorB", "max", "min"}));
}

TEST(PrefabRecords, ActorPrefabsReplaceRuntimeFieldsByPaths) {
  const std::vector<std::string> rigid = FieldNames(GetTypeInfo<RigidActorPrefab>());
  // The first fifteen names, up to angularVelocity, precede the prefab's own part, which starts at
  // _comment. Order counts in this comparison, so moving a field in the description fails the test
  // just as removing one does.
  const std::vector<std::string> rigidExpected = {
      "name", "layer", "colliderType", "isStatic", "contact", "sdf", "hasGravity", "density", "mass", "centerOfMass",
      "momentOfInertia", "boundaryElementType", "boundarySubsampling", "linearVelocity", "angularVelocity",
      "_comment", "shape", "scale", "shapeRotation", "shapeTranslation", "rotation", "translation", "renderModel",
      "renderModelScale", "renderModelRotation", "renderModelTranslation"};
  EXPECT_EQ(rigid, rigidExpected);
  const std::vector<std::string> soft = FieldNames(GetTypeInfo<SoftActorPrefab>());
  // Only the first eleven names are spelled out: eight up to boundaryElementType, then the start
  // of the prefab's own fields. Here colliderType belongs to that second part, unlike in the rigid
  // prefab, where it is third. The size check that follows, 8 + 15 = 23, notices a field added or
  // lost further down.
  EXPECT_EQ(std::vector<std::string>(soft.begin(), soft.begin() + 11),
            (std::vector<std::string>{"name", "layer", "material", "contact", "hasGravity", "hasInertia", "hasStress",
                                      "boundaryElementType", "_comment", "shape", "colliderType"}));
  EXPECT_EQ(soft.size(), 8u + 15u);  // the flow handle has no entry
  const std::vector<std::string> link = FieldNames(GetTypeInfo<ArticulatedLinkPrefab>());
  // Thirteen fields come before the prefab's own eight. Index 13 is therefore the first of its
  // own, which must be the shape path.
  EXPECT_EQ(link.size(), 13u + 8u);
  EXPECT_EQ(link[13], "shape");
  EXPECT_EQ(FieldNames(GetTypeInfo<ArticulatedJointPrefab>()), FieldNames(GetTypeInfo<ArticulatedJointParams>()));

  // A link prefab holding a shape writes the path under "shape" and no handle.
  ArticulatedLinkPrefab link0;
  // Handle and path are both set, so the text has to choose between them. The search for 77
  // further down finds a handle written under whatever key, provided that no other member of the
  // link writes these two digits.
  link0.shape.value = 77;
  link0.shapeFile = "meshes/arm.obj";
  const std::string text = ToJsonString(link0);
  // The space after the colon belongs to the indented form, which ToJsonString writes by default.
  // With false as the second argument the text is compact and this search would find nothing.
  EXPECT_NE(text.find("\"shape\": \"meshes/arm.obj\""), std::string::npos) << text;
  EXPECT_EQ(text.find("77"), std::string::npos) << text;
}

// ---- Exact texts of default records --------------------------------------------------------------

TEST(PrefabRecords, DefaultRecordsWriteTheirDefaults) {
  // The indented form puts each array item on its own line and ends with a newline; the compact
  // texts below have neither. The keys are sorted.
  EXPECT_EQ(ToJsonString(PrefabReference{}),
            "{\n"
            "  \"name\": \"\",\n"
            "  \"path\": \"\",\n"
            "  \"rotation\": [\n    0,\n    0,\n    0,\n    1\n  ],\n"
            "  \"scale\": 1,\n"
            "  \"translation\": [\n    0,\n    0,\n    0\n  ]\n"
            "}\n");
  // Written on its own, a controller shows its empty lists as [], whereas an empty scene leaves
  // out all of its members.
  EXPECT_EQ(ToJsonString(PoseControllerPrefab{}, false),
            R"({"articulatedActor":"","jointTracking":[],"linkPosTracking":[],"linkRotTracking":[]})");
  // The default stiffness here is 0, while the constraint prefabs below start at 1000000. Both
  // have -1 as their default saturation.
  EXPECT_EQ(ToJsonString(PoseTrackingParams{}, false), R"({"damping":0,"saturation":-1,"stiffness":0})");
  EXPECT_EQ(ToJsonString(LayerContactEntry{}, false), R"({"enable":true,"layers":[]})");
  // includeNestedActors is left out while it holds its default.
  EXPECT_EQ(ToJsonString(ActorContactEntry{}, false), R"({"actors":[],"enable":true})");
  // Setting the flag to false moves it off its default, so its key now has to appear. Were it
  // dropped here as well, reading the text back would turn the flag on again.
  ActorContactEntry exact;
  exact.includeNestedActors = false;
  EXPECT_EQ(ToJsonString(exact, false), R"({"actors":[],"enable":true,"includeNestedActors":false})");
  EXPECT_EQ(ToJsonString(RigidSphericalJointConstraintPrefab{}, false),
            R"({"actorA":"","actorB":"","damping":0,"localPosA":[0,0,0],"localPosB":[0,0,0],"saturation":-1,)"
            R"("stiffness":1000000})");
  // The description lists eight fields but the text has six keys: max and min are unset, and an
  // unset value leaves no key at all, not even a null.
  EXPECT_EQ(ToJsonString(RigidPrismaticJointConstraintPrefab{}, false),
            R"({"actorA":"","actorB":"","damping":0,"freeAxis":[0,0,0],"saturation":-1,"stiffness":1000000})");
  EXPECT_EQ(ToJsonString(Articulated3dRotationTargetConstraintPrefab{}, false),
            R"({"actor":"","damping":0,"jointIndex":0,"saturation":-1,"stiffness":1000000,"target":[0,0,0,1]})");
  // The engine record writes its handle as a handle record.
  EXPECT_EQ(ToJsonString(RigidPivotPositionConstraintParams{}, false),
            R"({"actor":{"value":0},"damping":0,"localPosition":[0,0,0],"saturation":-1,"stiffness":1000000,)"
            R"("targetPosition":[0,0,0]})");
  // Only the four flags are looked up, not the whole text. The pattern has no space after the
  // colon because this is the compact form.
  const std::string skinned = ToJsonString(SoftSkinnedActorPrefab{}, false);
  for (const char* flag : {"enableCollidingLinks", "hasGravity", "hasInertia", "hasStress"}) {
    EXPECT_NE(skinned.find("\"" + std::string(flag) + "\":false"), std::string::npos) << flag;
  }
  // All members are at their defaults, so nothing is written, not even empty objects for actors
  // and constraints.
  EXPECT_EQ(ToJsonString(ScenePrefab{}, false), "{}");
}

// ---- Round trips of every record -----------------------------------------------------------------

template <typename T>
class PrefabRoundTrip : public ::testing::Test {};

// Left undefined on purpose of the match below: only a PrefabRecordList has a usable type, and
// anything else stops the build.
template <typename List>
struct TypesOf;
// Unpacks the engine's list of records into the type list that GoogleTest expects. A record added
// to PrefabRecords thus gets its round trip without a change here.
template <typename... T>
struct TypesOf<PrefabRecordList<T...>> {
  using type = ::testing::Types<T...>;
};
// GoogleTest needs the suite bound to its types before the first TYPED_TEST that uses it.
TYPED_TEST_SUITE(PrefabRoundTrip, TypesOf<PrefabRecords>::type);

// A record's JSON form with every member changed: numbers moved by `seed`, flags negated, texts
// replaced (enumeration names then no longer read, so those members keep their values).
SReflect::JsonValue Changed(const SReflect::JsonValue& value, int seed) {
  if (value.is<bool>()) return SReflect::JsonValue(!value.get<bool>());
  // Reals move by half the seed, so 0.25 becomes 0.75 with seed 1 and 1.25 with seed 2. The
  // integer branch below moves by the whole seed, which keeps the result an integer.
  if (value.is<double>()) return SReflect::JsonValue(value.get<double>() + 0.5 * seed);
  if (value.is<int64_t>()) return SReflect::JsonValue(value.get<int64_t>() + seed);
  // The length takes the string out of the inline buffer, so copying such a record also copies
  // heap memory. The number at the end keeps texts from different seeds apart.
  if (value.is<std::string>()) return SReflect::JsonValue("a text longer than fifteen bytes " + std::to_string(seed));
  if (value.is<SReflect::JsonObject>()) {
    SReflect::JsonObject out;
    // The keys stay as they are and only the values change; otherwise the reader would find no
    // member to put them in.
    for (const auto& [key, member] : value.get<SReflect::JsonObject>()) out[key] = Changed(member, seed);
    return SReflect::JsonValue(out);
  }
  if (value.is<SReflect::JsonArray>()) {
    SReflect::JsonArray out;
    // An empty array stays empty, since there is no item to change. Lists that are empty in a
    // default record are therefore still empty in the changed one.
    for (const auto& item : value.get<SReflect::JsonArray>()) out.push_back(Changed(item, seed));
    return SReflect::JsonValue(out);
  }
  // What is left, such as null, has nothing to change and passes through.
  return value;
}

// Takes the default text, changes its values, reads that into a record, then writes and reads once
// more. The comparison is between the two records that were read, not with the changed text,
// because the first reading may refuse some of its values.
TYPED_TEST(PrefabRoundTrip, JsonTextReadsBackIntoAnEqualRecord) {
  using T = TypeParam;
  const T defaults{};
  SReflect::JsonValue json;
  ASSERT_EQ(SReflect::ParseJson(ToJsonString(defaults), json), "");
  const std::string changedText = SReflect::SerializeJson(Changed(json, 1), true);
  int errors = 0;
  // The error result of this reading is not checked: a replaced enumeration name is no longer
  // valid, so records with such a member are expected to report errors here.
  T changed = FromJson<T>(changedText, &errors);
  const std::string written = ToJsonString(changed);
  int againErrors = 0;
  const T again = FromJson<T>(written, &againErrors);
  // Records and texts are both compared. Equal texts confirm that the second reading restored the
  // described fields even where operator== might not look at one.
  EXPECT_EQ(again, changed);
  EXPECT_EQ(ToJsonString(again), written);
  // This call overwrites againErrors, so the zero expected next belongs to the reading of the
  // default text, in which enumeration names are intact.
  EXPECT_EQ(FromJson<T>(ToJsonString(defaults), &againErrors), defaults);
  EXPECT_EQ(againErrors, 0);
}

// ---- A scene prefab written by hand ----------------------------------------------------------

const char* const kScenePrefab = R"({
  "_comment": "Two boxes on a hinge, a skinned arm, a jelly, a nested table.",
  "actors": {
    "articulated": [
      {
        "cycles": [
          {
            "childLink": 2,
            "parentLink": 0,
            "stiffness": 1000
          }
        ],
        "jointVelocities": [
          0.5,
          -1.5
        ],
        "joints": [
          {
            "name": "shoulder",
            "type": "Revolute"
          },
          {
            "axis": [
              0,
              0,
              1
            ],
            "limitStiffness": 250,
            "maxLimit": [
              1.5,
              0,
              0
            ],
            "name": "elbow",
            "type": "Prismatic"
          }
        ],
        "links": [
          {
            "name": "base",
            "shape": "meshes/base.obj",
            "shapeScale": [
              2,
              2,
              2
            ]
          },
          {
            "mass": 1.5,
            "name": "upper",
            "parentLink": 0,
            "renderModel": "render/upper.glb"
          }
        ],
        "name": "arm",
        "rotation": [
          0,
          0,
          1,
          0
        ],
        "scale": 0.5,
        "skin": {
          "layer": "skin",
          "shape": "meshes/skin.json"
        }
      }
    ],
    "rigid": [
      {
        "colliderType": "Box",
        "isStatic": true,
        "name": "floor",
        "shape": "meshes/floor.obj"
      },
      {
        "_comment": "falls onto the floor",
        "density": 500,
        "linearVelocity": [
          0,
          -0.5,
          0
        ],
        "name": "crate",
        "shape": "meshes/crate.obj",
        "translation": [
          0,
          2,
          0
        ]
      }
    ],
    "soft": [
      {
        "colliderType": "Sdf",
        "layer": "soft",
        "name": "jelly",
        "shape": "meshes/jelly.json",
        "useRecentering": false
      }
    ],
    "softSkinned": [
      {
        "hasGravity": true,
        "skeletonParams": {
          "links": [
            {
              "name": "spine"
            }
          ],
          "name": "body"
        },
        "softAttachLinks": [
          "spine"
        ],
        "softParams": [
          {
            "name": "belly",
            "shape": "meshes/belly.json"
          }
        ]
      }
    ]
  },
  "constraints": {
    "articulatedSingleDofTarget": [
      {
        "actor": "arm",
        "jointIndex": 1,
        "targetValue": 0.25
      }
    ],
    "deformableNodeToRigid": [
      {
        "deformableActor": "jelly",
        "deformableNodeIndex": 3,
        "rigidActor": "crate"
      }
    ],
    "rigidPrismaticJoint": [
      {
        "actorA": "floor",
        "actorB": "crate",
        "freeAxis": [
          0,
          1,
          0
        ],
        "max": 0.5
      }
    ],
    "rigidSphericalJoint": [
      {
        "actorA": "crate",
        "actorB": "table/leg",
        "damping": 10,
        "localPosA": [
          0,
          0.5,
          0
        ]
      }
    ]
  },
  "contactFilter": {
    "actorContactSymmetric": [
      {
        "actors": [
          "arm",
          "arm"
        ],
        "includeNestedActors": false
      }
    ],
    "layerContactAsymmetric": [
      {
        "enable": false,
        "layers": [
          "soft",
          "skin"
        ]
      }
    ]
  },
  "controllers": [
    {
      "articulatedActor": "arm",
      "jointTracking": [
        {
          "stiffness": 100
        },
        {
          "damping": 2,
          "stiffness": 100
        }
      ]
    }
  ],
  "prefabs": [
    {
      "name": "table",
      "path": "./table.json",
      "scale": 2
    }
  ],
  "scene": {
    "description": "hinge test",
    "gravity": [
      0,
      0,
      -9.5
    ]
  }
}
)";

// Reads the text, checks samples from its parts, then demands the very same text back. For that,
// kScenePrefab must look exactly as the writer would produce it: sorted keys, two-space
// indentation, one array item per line, a final newline, and no member that is merely at its
// default. An edit that breaks one of these fails the final comparison although the text still
// reads well.
TEST(PrefabRecords, HandWrittenScenePrefabReadsAndWritesTheSameText) {
  int errors = 0;
  const ScenePrefab scene = FromJson<ScenePrefab>(kScenePrefab, &errors);
  // Zero also rules out misspelt keys in the text, since unknown fields are reported.
  EXPECT_EQ(errors, 0);
  ASSERT_EQ(scene.actors.articulated.size(), 1u);
  const ArticulatedActorPrefab& arm = scene.actors.articulated[0];
  EXPECT_EQ(arm.name, "arm");
  EXPECT_EQ(arm.scale, 0.5);
  ASSERT_EQ(arm.joints.size(), 2u);
  EXPECT_EQ(arm.joints[1].type, ArticulatedJointType::PRISMATIC);
  EXPECT_EQ(arm.joints[1].limitStiffness, 250.0);
  EXPECT_EQ(arm.joints[0].limitStiffness, 100.0);  // left out: the default
  ASSERT_EQ(arm.links.size(), 2u);
  EXPECT_EQ(arm.links[0].shapeFile, "meshes/base.obj");
  // Zero is a real link index and differs from the default of -1, so the text must spell it out.
  // The base link leaves the key away and reads as -1.
  EXPECT_EQ(arm.links[1].parentLink, 0);
  EXPECT_EQ(arm.links[0].parentLink, -1);
  // Both are optional, and the next line looks inside skin, so the test must stop here if it is
  // missing.
  ASSERT_TRUE(arm.skin && arm.jointVelocities);
  EXPECT_EQ(arm.skin->shapeFile, "meshes/skin.json");
  EXPECT_EQ(arm.cycles[0].childLink, 2);
  ASSERT_EQ(scene.actors.rigid.size(), 2u);
  EXPECT_EQ(scene.actors.rigid[0].colliderType, ColliderType::BOX);
  EXPECT_EQ(scene.actors.rigid[1].comment, "falls onto the floor");
  EXPECT_EQ(scene.actors.rigid[1].density, 500.0);
  EXPECT_EQ(scene.actors.soft[0].colliderType, ColliderType::SDF);
  EXPECT_FALSE(scene.actors.soft[0].useRecentering);
  EXPECT_TRUE(scene.actors.softSkinned[0].hasGravity);
  // The name refers into the nested table and is kept as plain text. The scene reads without error
  // although it lists no such actor itself.
  EXPECT_EQ(scene.constraints.rigidSphericalJoint[0].actorNameB, "table/leg");
  EXPECT_EQ(scene.constraints.rigidSphericalJoint[0].stiffness, 1e6);
  EXPECT_EQ(scene.constraints.rigidPrismaticJoint[0].max, 0.5);
  // Checks for presence, not for the value 0: a limit that the text leaves out stays unset,
  // whereas max compares equal to 0.5 only because it was given.
  EXPECT_FALSE(scene.constraints.rigidPrismaticJoint[0].min);
  EXPECT_EQ(scene.constraints.deformableNodeToRigid[0].actorNameA, "crate");
  // The filter and each of its lists are optional separately. The text has a symmetric actor list
  // but no asymmetric one, and the two must not be confused.
  ASSERT_TRUE(scene.contactFilter && scene.contactFilter->actorContactSymmetric);
  EXPECT_FALSE(scene.contactFilter->actorContactAsymmetric);
  EXPECT_FALSE((*scene.contactFilter->actorContactSymmetric)[0].includeNestedActors);
  EXPECT_FALSE((*scene.contactFilter->layerContactAsymmetric)[0].enable);
  EXPECT_EQ(scene.controllers[0].jointTracking[1].damping, 2.0);
  // The first tracking entry gives only a stiffness, so its saturation comes from the defaults.
  EXPECT_EQ(scene.controllers[0].jointTracking[0].saturation, -1.0);
  EXPECT_EQ(scene.prefabs[0].path, "./table.json");
  ASSERT_TRUE(scene.scene && scene.scene->gravity);
  EXPECT_FALSE(scene.scene->solver);

  // Inside a scene, records leave out members that hold their defaults: the first tracking entry
  // comes back with just its stiffness of 100, whereas PoseTrackingParams written alone also shows
  // damping 0 and saturation -1.
  EXPECT_EQ(ToJsonString(scene), kScenePrefab);

  // A copy is deep and equal; a change shows in the text.
  ScenePrefab copy = scene;
  EXPECT_EQ(copy, scene);
  // If the copy shared its list storage with scene, this would change both, and the inequality
  // below would fail.
  copy.actors.rigid[1].shapeFile = "meshes/barrel.obj";
  EXPECT_NE(copy, scene);
  EXPECT_NE(ToJsonString(copy), kScenePrefab);
}

TEST(PrefabRecords, ReferenceCopiesShareTheLoadedPrefab) {
  PrefabReference reference;
  // The long name lives on the heap, so the pointer comparison at the end tells whether two
  // records share one buffer. A short one would sit inside each record and prove nothing.
  reference.name = "a reference name longer than fifteen bytes";
  reference.internalHandle = std::make_shared<int>(7);
  ScenePrefab scene;
  // PushBack is given an lvalue, so the list holds a copy of its own and reference stays usable
  // for the checks below.
  scene.prefabs.PushBack(reference);
  const ScenePrefab copy = scene;
  EXPECT_EQ(copy.prefabs[0].internalHandle, reference.internalHandle);
  // The three owners are reference, the element in scene and the element in copy. A deep copy of
  // the handle would leave the count at 2.
  EXPECT_EQ(reference.internalHandle.use_count(), 3);
  EXPECT_NE(copy.prefabs[0].name.data(), scene.prefabs[0].name.data());  // strings are deep copies
  // The handle exists only at run time and must not reach the text.
  EXPECT_EQ(ToJsonString(reference).find("internal"), std::string::npos);
}

// ---- List operations --------------------------------------------------------------------------

class CountingAllocator final : public Allocator {
 public:
  // Counts the call and passes it on with the same size and alignment. Memory thus really comes
  // from the default allocator, while the list sees a different one.
  void* Allocate(size_t bytes, size_t alignment) override {
    ++allocations;
    return GetDefaultAllocator()->Allocate(bytes, alignment);
  }
  void Deallocate(void* p, size_t bytes, size_t alignment) override {
    ++deallocations;
    GetDefaultAllocator()->Deallocate(p, bytes, alignment);
  }
  // Equality is identity, so this allocator differs from the default one although both draw on the
  // same memory. That difference sends the move assignment to local down the element-by-element
  // path.
  bool IsEqual(const Allocator& other) const override { return this == &other; }
  int allocations = 0;
  int deallocations = 0;
};

template <typename T>
class PrefabLists : public ::testing::Test {};
using ListElements = ::testing::Types<ArticulatedCycleJointParams, ArticulatedJointPrefab, ArticulatedLinkPrefab,
                                      SoftActorPrefab, ArticulatedActorPrefab, RigidActorPrefab,
                                      SoftSkinnedActorPrefab, RigidSphericalJointConstraintPrefab,
                                      DeformableNodeToRigidConstraintPrefab, Articulated3dRotationTargetConstraintPrefab,
                                      RigidPivotToRigidTargetConstraintPrefab, PoseControllerPrefab, PrefabReference>;
TYPED_TEST_SUITE(PrefabLists, ListElements);

// Three distinct elements whose texts are longer than a short string's inline buffer.
template <typename T>
std::vector<T> Samples() {
  // Each element starts as a default record and is then replaced by a version of its own default
  // text, changed with seed 1, 2 or 3. The changes do not build on one another.
  std::vector<T> out(3);
  int i = 0;
  for (T& e : out) {
    SReflect::JsonValue json;
    const std::string text = ToJsonString(e);
    EXPECT_EQ(SReflect::ParseJson(text, json), "");
    SReflect::JsonValue changed = Changed(json, ++i);
    int errors = 0;
    // The errors are ignored for the same reason as in the round trip: replaced enumeration names
    // do not read and leave their members at the default.
    e = FromJson<T>(SReflect::SerializeJson(changed, false), &errors);
  }
  return out;
}

TYPED_TEST(PrefabLists, CopiesMovesAndAssignmentsFollowTheListRules) {
  using T = TypeParam;
  const std::vector<T> s = Samples<T>();
  // Guards the samples: if the changed texts gave equal records, the comparisons below could not
  // notice swapped or missing elements.
  ASSERT_FALSE(s[0] == s[1]);
  CountingAllocator other;

  // The list only borrows the allocator, so other is declared first and outlives the lists built
  // on it.
  DynamicArray<T> source(&other);
  for (const T& e : s) source.PushBack(e);
  // Growing one element at a time must have left spare room. Only then does the copy's capacity of
  // exactly 3 show that it follows the count and not the source's capacity.
  ASSERT_GT(source.capacity(), 3u);

  // Copy: the source's allocator, exactly its count.
  DynamicArray<T> copy(source);
  EXPECT_EQ(copy.GetAllocator(), &other);
  EXPECT_EQ(copy.capacity(), 3u);
  EXPECT_TRUE(copy == source);
  const DynamicArray<T> emptySource(&other);
  // An empty source still passes on its allocator, though there is nothing to allocate for.
  const DynamicArray<T> emptyCopy(emptySource);
  EXPECT_TRUE(emptyCopy.empty());
  EXPECT_EQ(emptyCopy.GetAllocator(), &other);

  // Move construction takes the block and leaves the source without storage.
  const T* block = copy.data();
  DynamicArray<T> moved(std::move(copy));
  EXPECT_EQ(moved.data(), block);
  // Looking at a moved-from list is intended here: its state is part of the rules, no storage but
  // the same allocator, so it can be filled again.
  EXPECT_FALSE(copy.HasStorage());
  EXPECT_EQ(copy.GetAllocator(), &other);

  // Move assignment between equal allocators hands the block over.
  DynamicArray<T> target(&other);
  // The target already owns an element and a block, so the assignment must replace existing
  // contents and not just fill an empty list.
  target.PushBack(s[2]);
  target = std::move(moved);
  EXPECT_EQ(target.data(), block);
  EXPECT_FALSE(moved.HasStorage());
  // The alias makes the next assignment a move of the list onto itself. Releasing the target's
  // storage before taking the source's would lose the three elements.
  auto& self = target;
  target = std::move(self);
  EXPECT_EQ(target.size(), 3u);
  EXPECT_TRUE(target == source);

  // Between unequal allocators the elements move into the target's own storage.
  DynamicArray<T> local;
  // A block has to go back to the allocator it came from, so local cannot take it over. It
  // allocates room for exactly 3 from its own allocator, and target ends up empty but still
  // holding its block.
  local = std::move(target);
  EXPECT_EQ(local.GetAllocator(), GetDefaultAllocator());
  EXPECT_EQ(local.capacity(), 3u);
  EXPECT_TRUE(local == source);
  EXPECT_TRUE(target.empty());
  EXPECT_TRUE(target.HasStorage());

  // Reallocate keeps the order; Assign and Clear keep or size the storage exactly.
  local.Reallocate(5);
  EXPECT_EQ(local.capacity(), 5u);
  EXPECT_TRUE(local == source);
  const T* kept = local.data();
  // Two elements fit into the capacity of 5, so the block is reused and its address must not
  // change.
  local.Assign(s.data(), s.data() + 2);
  EXPECT_EQ(local.size(), 2u);
  EXPECT_EQ(local.data(), kept);
  EXPECT_TRUE(local[1] == s[1]);
  DynamicArray<T> small;
  // Room for 2 cannot take 3 elements, so Assign has to get a new block, sized to the count with
  // no growth reserve.
  small.Reallocate(2);
  small.Assign(s.data(), s.data() + 3);
  EXPECT_EQ(small.capacity(), 3u);
  EXPECT_TRUE(small == source);
  // An empty range removes the elements but keeps the storage, like Clear below.
  small.Assign(s.data(), s.data());
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(small.capacity(), 3u);
  local.Reallocate(6);
  local.Clear();
  EXPECT_EQ(local.capacity(), 6u);
  EXPECT_TRUE(local.empty());
}

}  // namespace

}  // namespace test_prefab_records

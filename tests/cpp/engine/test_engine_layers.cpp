// The engine's folders are layers: a source file includes headers of its own folder and of the
// folders below it, never of one above. This test reads every include line of the engine's sources
// and fails on any that runs back up, or on a source file outside the known folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace test_engine_layers {

namespace {

namespace fs = std::filesystem;

// Folder -> layer, top first. Folders of one layer include each other only where they share the top
// layer (the engine interface objects, diffsim and experimental all sit on the world).
const std::map<std::string, int>& Layers() {
  static const std::map<std::string, int> layers = {
      {"api", 7},      {"diffsim", 7},   {"experimental", 7},  // the engine interface objects
      {"world", 6},                                           // the world and its step driver
      {"bodies", 5},                                          // one folder per actor kind
      {"energies", 4},                                        // terms of the incremental potential
      {"collision", 3},                                       // shapes, samples, filters, contact search
      {"solver", 2},                                          // numerics
      {"base", 1},                                            // the engine's log
  };
  return layers;
}
constexpr int kTopLayer = 7;

// The one header a lower folder may include from above: the interface every body implements.
bool IsBodyInterface(const std::string& header) { return header == "world/body.h"; }

std::string FolderOf(const std::string& relative) {
  const size_t slash = relative.find('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// Where an include names an engine source: relative to the including file's folder first, then to the
// source root (empty when it names none, e.g. a core or system header).
std::string Resolve(const fs::path& root, const fs::path& file, const std::string& include) {
  for (const fs::path& base : {file.parent_path(), root}) {
    const fs::path candidate = (base / include).lexically_normal();
    if (fs::is_regular_file(candidate)) return candidate.lexically_relative(root).generic_string();
  }
  return {};
}

TEST(EngineLayers, IncludesRunOnlyDownwards) {
  const fs::path root = fs::path(KELVO_ENGINE_SOURCE_DIR).lexically_normal();
  ASSERT_TRUE(fs::is_directory(root)) << root;
  const std::regex includeLine(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> faults;
  int files = 0, includes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    ++files;
    const std::string relative = entry.path().lexically_relative(root).generic_string();
    const std::string folder = FolderOf(relative);
    const auto layer = Layers().find(folder);
    if (layer == Layers().end()) {
      faults.push_back(relative + ": not in a layer folder");
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, includeLine)) continue;
      const std::string target = Resolve(root, entry.path(), m[1].str());
      if (target.empty()) continue;
      ++includes;
      const std::string targetFolder = FolderOf(target);
      const auto targetLayer = Layers().find(targetFolder);
      if (targetLayer == Layers().end()) continue;  // (reported as a file)
      if (targetFolder == folder && !IsBodyInterface(relative)) continue;
      bool down = targetLayer->second < layer->second ||
                        (targetLayer->second == kTopLayer && layer->second == kTopLayer);
      // The body interface sits below the bodies that implement it.
      if (IsBodyInterface(relative) && targetLayer->second >= Layers().at("bodies")) down = false;
      if (down || (folder == "bodies" && IsBodyInterface(target))) continue;
      faults.push_back(relative + ":" + std::to_string(number) + " includes " + target + " (" + folder + " -> " +
                       targetFolder + ")");
    }
  }
  EXPECT_GT(files, 100);
  EXPECT_GT(includes, 300);
  std::ostringstream message;
  for (const std::string& f : faults) message << "\n  " << f;
  EXPECT_TRUE(faults.empty()) << faults.size() << " layering fault(s):" << message.str();
}

// The lines outside bodies/ that name one of `names` (a file of `allowed` may name those its pattern
// matches): "file:line names X", and the number of files read.
std::vector<std::string> NamedOutsideBodies(const std::regex& names, const std::map<std::string, std::string>& allowed,
                                            int& files) {
  const fs::path root = fs::path(KELVO_ENGINE_SOURCE_DIR).lexically_normal();
  std::vector<std::string> faults;
  files = 0;
  if (!fs::is_directory(root)) return {root.string() + ": no source folder"};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const std::string relative = entry.path().lexically_relative(root).generic_string();
    if (FolderOf(relative) == "bodies") continue;
    ++files;
    const auto allowedHere = allowed.find(relative);
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      for (std::sregex_iterator m(line.begin(), line.end(), names), end; m != end; ++m) {
        const std::string name = m->str(1);
        if (allowedHere != allowed.end() && std::regex_match(name, std::regex(allowedHere->second))) continue;
        faults.push_back(relative + ":" + std::to_string(number) + " names " + name);
      }
    }
  }
  return faults;
}

// Expects no line outside bodies/ (and the files of `allowed`) to name one of `names`; `what` says
// what such a line does.
void ExpectNamedOnlyWhereAllowed(const std::regex& names, const std::map<std::string, std::string>& allowed,
                                 const char* what) {
  int files = 0;
  const std::vector<std::string> faults = NamedOutsideBodies(names, allowed, files);
  EXPECT_GT(files, 50);
  std::ostringstream message;
  for (const std::string& f : faults) message << "\n  " << f;
  EXPECT_TRUE(faults.empty()) << faults.size() << " file line(s) " << what << ":" << message.str();
}

// Outside bodies/, the body classes are named by the one factory that makes them and owns their lists
// (the rigid list included). Everything else reaches a body through the interfaces of world/body.h.
TEST(EngineLayers, ConcreteBodiesNamedOnlyByTheirFactory) {
  const std::regex bodyClass(R"re(\b(SoftBody|ArticulatedBody|RodShellBody|RigidBody)\b)re");
  const std::map<std::string, std::string> allowed = {
      {"world/body_store.h", "SoftBody|ArticulatedBody|RodShellBody|RigidBody"},
      {"world/body_store.cpp", "SoftBody|ArticulatedBody|RodShellBody|RigidBody"},
  };
  ExpectNamedOnlyWhereAllowed(bodyClass, allowed, "name a body class");
}

// A contact id's kind tags are read where the id format is defined and by the factory, which resolves
// an id to the body it names; everything else asks it (a node body or none, a live body or not) and
// lets the body answer.
TEST(EngineLayers, ContactIdKindTagsReadOnlyByTheFactory) {
  const std::regex tagTest(R"re(\b(Is(Soft|RodShell|Link)ContactId|k(Soft|RodShell|Link)ContactTag)\b)re");
  const std::string any = ".*";
  const std::map<std::string, std::string> allowed = {
      {"collision/contact_filter.h", any},
      {"world/body_store.h", any},
      {"world/body_store.cpp", any},
  };
  ExpectNamedOnlyWhereAllowed(tagTest, allowed, "test a contact id's kind");
}

// A contact sample's link side is marked where the sample is defined and read by the factory, which
// resolves a side to its body (its key, its slot, its point velocity); everything else asks it.
TEST(EngineLayers, LinkSideMarkerReadOnlyByTheFactory) {
  const std::regex marker(R"re(\b(kLinkSide)\b)re");
  const std::string any = ".*";
  const std::map<std::string, std::string> allowed = {
      {"world/world.h", any},
      {"world/body_store.h", any},
      {"world/body_store.cpp", any},
  };
  ExpectNamedOnlyWhereAllowed(marker, allowed, "test a sample's link side");
}

}  // namespace

}  // namespace test_engine_layers

// Shared helpers of the model-file tests: a scratch folder per test, whole-file reading and writing, and a
// recorder of log lines.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kelvo_core/utils/log.h"

namespace kelvo::test {

// A fresh folder under the system's temporary folder, removed when the test ends.
class ScratchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    folder = std::filesystem::temp_directory_path() / ("kelvo_" + std::to_string(getpid()) + "_" + name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::string PathOf(const std::string& file) const { return (folder / file).string(); }

  std::filesystem::path folder;
};

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Records every log line while it lives.
class LogRecorder {
 public:
  struct Line {
    LogChannel channel;
    std::string text;
  };
  LogRecorder() {
    SetLogCallback([this](LogChannel channel, const char* message, const char*, int) {
      lines.push_back({channel, message});
    });
  }
  ~LogRecorder() { SetLogCallback({}); }

  bool Contains(LogChannel channel, const std::string& fragment) const {
    for (const Line& line : lines) {
      if (line.channel == channel && line.text.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<Line> lines;
};

}  // namespace kelvo::test

// A small mutation fuzzer for the model-file readers, shared by the per-format programs. Hand-run:
//
//   build/benchmarks/fuzz/fuzz_<format> <seconds> [random seed] [extra seed files...]
//
// Each round takes a seed input (or an earlier mutant that loaded), applies one to four mutations (byte flips,
// truncation, insertion, duplicated slices, interesting numbers written over digits, interesting binary values,
// splices) and feeds the result to the reader. Address space is capped at 4 GiB, so an allocation that the input
// does not justify shows up as std::bad_alloc. A crash, an escaped exception, an allocation failure or a round
// slower than two seconds (KELVO_FUZZ_SLOW_SECONDS) is reported, and its input saved as fuzz_<format>_finding.bin in the current folder.
// Under AddressSanitizer (whose shadow memory needs the address space) the cap is ASan's own:
// ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=4096.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/log.h"
#include "kelvo_core/utils/span.h"

namespace kelvo::fuzz {

// Loads the bytes; true when they were accepted.
using Reader = std::function<bool(Span<const char>)>;

namespace detail {

inline const char* g_findingPath = nullptr;
inline const std::string* g_current = nullptr;

inline void SaveFinding(const std::string& bytes, const char* path) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void OnCrash(int signal) {
  if (g_current && g_findingPath) {
    FILE* f = std::fopen(g_findingPath, "wb");
    if (f) {
      std::fwrite(g_current->data(), 1, g_current->size(), f);
      std::fclose(f);
    }
  }
  const char message[] = "fuzz: crash; input saved\n";
  (void)!write(2, message, sizeof(message) - 1);
  _exit(128 + signal);
}

inline void Mutate(std::string& s, std::mt19937_64& random, const std::vector<std::string>& pool) {
  static const char* kNumbers[] = {"0",          "-1",         "1",     "4294967295", "2147483648", "-2147483649",
                                   "99999999999999999999999", "nan", "1e308", "-0", "1e-320", "255", "65536"};
  static const uint64_t kBinary[] = {0, ~0ull, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x7FF8000000000000ull, 0x100,
                                     0xFFFF, 1ull << 40};
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(random() % n) : 0; };
  switch (random() % 7) {
    case 0:
      for (int k = 1 + int(random() % 8); k > 0 && !s.empty(); --k) s[pick(s.size())] = static_cast<char>(random());
      break;
    case 1:
      s.resize(pick(s.size() + 1));
      break;
    case 2:
      s.insert(pick(s.size() + 1), std::string(1 + pick(16), static_cast<char>(random())));
      break;
    case 3: {
      const size_t at = pick(s.size() + 1), length = pick(s.size() - at + 1);
      s.insert(pick(s.size() + 1), s.substr(at, length));
      break;
    }
    case 4: {  // an interesting number over a run of digits
      const size_t at = pick(s.size() + 1);
      size_t begin = s.find_first_of("0123456789", at);
      if (begin == std::string::npos) break;
      size_t end = s.find_first_not_of("0123456789.", begin);
      if (end == std::string::npos) end = s.size();
      s.replace(begin, end - begin, kNumbers[pick(std::size(kNumbers))]);
      break;
    }
    case 5: {  // an interesting binary value of 1, 2, 4 or 8 bytes
      const size_t width = size_t(1) << pick(4);
      if (s.size() < width) break;
      const uint64_t value = kBinary[pick(std::size(kBinary))];
      s.replace(pick(s.size() - width + 1), width, reinterpret_cast<const char*>(&value), width);
      break;
    }
    default: {  // splice with another input
      const std::string& other = pool[pick(pool.size())];
      s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
      break;
    }
  }
}

}  // namespace detail

inline int Run(int argc, char** argv, const char* format, std::vector<std::string> seeds, const Reader& read) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <seconds> [random seed] [extra seed files...]\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  std::mt19937_64 random(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  for (int i = 3; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::string findingPath;
  findingPath = std::string("fuzz_") + format + "_finding.bin";
  detail::g_findingPath = findingPath.c_str();
#if !defined(__SANITIZE_ADDRESS__)
  const rlimit limit{size_t(4) << 30, size_t(4) << 30};
  setrlimit(RLIMIT_AS, &limit);
#endif
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(s, detail::OnCrash);
  // The handler saves the current input only while the rounds run: after Run returns, the input and
  // the path are gone (the path at exit), and a later abort (a sanitizer's report at exit) must not
  // read them.
  struct HandlerScope {
    ~HandlerScope() {
      for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(s, SIG_DFL);
      detail::g_current = nullptr;
      detail::g_findingPath = nullptr;
    }
  } handlerScope;
  for (LogChannel channel : {LogChannel::WARNING, LogChannel::ERROR}) EnableLogChannel(channel, false);

  std::vector<std::string> pool = seeds;
  const auto start = std::chrono::steady_clock::now();
  long rounds = 0, accepted = 0;
  std::string input;
  detail::g_current = &input;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    input = pool[random() % pool.size()];
    for (int k = 1 + int(random() % 4); k > 0; --k) detail::Mutate(input, random, pool);
    const auto roundStart = std::chrono::steady_clock::now();
    bool ok = false;
    try {
      ok = read(Span<const char>(input.data(), input.size()));
    } catch (const std::bad_alloc&) {
      detail::SaveFinding(input, findingPath.c_str());
      std::fprintf(stderr, "fuzz %s: allocation failure after %ld rounds; input saved to %s\n", format, rounds,
                   findingPath.c_str());
      return 1;
    } catch (...) {
      detail::SaveFinding(input, findingPath.c_str());
      std::fprintf(stderr, "fuzz %s: escaped exception after %ld rounds; input saved to %s\n", format, rounds,
                   findingPath.c_str());
      return 1;
    }
    // A slow round is timed again before it counts: on a busy machine one round can stall for other reasons.
    // KELVO_FUZZ_SLOW_SECONDS moves the limit (a sanitizer build runs several times slower).
    static const double slowSeconds = [] {
      const char* text = std::getenv("KELVO_FUZZ_SLOW_SECONDS");
      const double value = text != nullptr ? std::atof(text) : 0.0;
      return value > 0.0 ? value : 2.0;
    }();
    auto slow = [&](std::chrono::steady_clock::time_point from) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count() > slowSeconds;
    };
    if (slow(roundStart) && [&] {
          const auto again = std::chrono::steady_clock::now();
          read(Span<const char>(input.data(), input.size()));
          return slow(again);
        }()) {
      detail::SaveFinding(input, findingPath.c_str());
      std::fprintf(stderr, "fuzz %s: slow input after %ld rounds; input saved to %s\n", format, rounds,
                   findingPath.c_str());
      return 1;
    }
    ++rounds;
    if (ok) {
      ++accepted;
      if (pool.size() < 256) pool.push_back(input);
    }
  }
  std::printf("fuzz %s: %ld rounds in %.0f s, %ld accepted, %ld refused with an error, no findings\n", format, rounds,
              seconds, accepted, rounds - accepted);
  return 0;
}

// A reader of the model loaders' shape: true when the error stayed clear.
template <typename Load>
Reader ModelReader(Load load) {
  return [load](Span<const char> bytes) {
    Error error;
    load(bytes, error);
    return error.IsOK();
  };
}

}  // namespace kelvo::fuzz

#pragma once
// What the integration methods keep and read of a body (world/body.h, BodyStates).

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kelvo::solver {

// What a multistep method keeps of one body between steps, as flat state values of its kind: the
// state the last step left it in, and the states up to two earlier steps started from, newest first.
// A body whose state differs from `end` when a step starts (set from outside) starts its history
// anew.
struct StepHistory {
  uint32_t count = 0;        // kept earlier states (0 to 2)
  std::vector<double> end;   // empty: none
  std::vector<double> past[2];
};

// Copies the arrays one after the other to `out`; returns the end of what it wrote.
inline double* GatherValues(std::initializer_list<const std::vector<double>*> arrays, double* out) {
  for (const std::vector<double>* a : arrays) out = std::copy(a->begin(), a->end(), out);
  return out;
}

// Fills the arrays one after the other from `in`, in place (they keep their addresses); returns the
// end of what it read.
inline const double* ScatterValues(const double* in, std::initializer_list<std::vector<double>*> arrays) {
  for (std::vector<double>* a : arrays) {
    std::copy(in, in + a->size(), a->begin());
    in += a->size();
  }
  return in;
}

}  // namespace kelvo::solver

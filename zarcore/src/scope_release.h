// Runs a release step when the scope ends, on an error exit that unwinds
// (the fuzzing build) as well as on the normal way out.
#pragma once

#include <utility>

template <typename F>
class ScopeRelease {
 public:
  explicit ScopeRelease(F f) : f_(std::move(f)) {}
  ScopeRelease(const ScopeRelease&) = delete;
  ScopeRelease& operator=(const ScopeRelease&) = delete;
  ~ScopeRelease() {
    if (armed_) f_();
  }
  // The records were handed on or released by the scope itself.
  void disarm() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

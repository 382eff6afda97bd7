// The low-complexity mode decision (RDOptimization 0): every candidate is
// priced by its prediction cost (motion cost, or intra block costs, with
// the side-information bits times lambda), the cheapest is coded once and
// applied by the decision itself. choose_mb_mode_fast_cost is declared in
// mode_decision.h; the steps below are exposed for their tests.
#pragma once

#include <cstdint>

struct Macroblock;
struct ModeDecisionParams;

// The decision's state between its steps. Costs are in the q5 units of the
// mode lambda; INT_MAX is no (usable) cost.
struct FastDecisionState {
  int min;             // best cost so far
  int decided_mode;    // 10 before any candidate won
  uint8_t motion_t8;   // transform flag of the best motion mode
  int direct_cost_t4;  // B direct with the 4x4 and the 8x8 transform
  int direct_cost_t8;
  bool direct_computed;  // the two above hold the macroblock's direct costs
};

// The macroblock may code only intra modes: I and SI slices, a slice
// without references, the refresh row of MbLineIntraUpdate, random intra
// refresh, and with several views a slice whose two lists are empty.
bool fast_decision_forced_intra(const Macroblock* mb);

// B direct against the best so far: direct lowered by 16 lambda wins ties,
// an unusable direct never wins. On a win the state's decided mode is 0 and
// the macroblock's transform flag is the direct one; otherwise the flag is
// left as it was.
void settle_direct_candidate(Macroblock* mb, const ModeDecisionParams* params,
                             FastDecisionState* state);

// Transform8x8Mode 1, equal 8x8-partition costs of both transform sizes:
// true when the 8x8-transform prediction of the four blocks measures less
// than the 4x4-transform one (always with Transform8x8Mode 2).
bool prefer_transform8x8_on_tie(Macroblock* mb);

// The decided macroblock into the slice's RD store (MBAFF frames), as the
// slice coder reinstates it when it writes the pair.
void store_mb_decision_fast(Macroblock* mb);

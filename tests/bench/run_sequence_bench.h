// The benchmarks of quorvix-run over a 4K sequence, registered by quorvix-bench's main.
#pragma once

namespace qbench {

void registerSequenceBenchmarks();

}  // namespace qbench

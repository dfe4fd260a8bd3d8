#!/usr/bin/env bash
# Plants realistic faults of the library, the emulator and the tools, one at a time, and reports
# which ones the host suite lets through. Each fault is a small edit of one source file in a scratch copy of this tree: a
# teardown step moved or dropped, a record offset or width off by one, a wrong method's scalars
# word, a log priority or prefix width changed, a size test loosened. The copy is built once with
# the host preset; for each fault the edit is applied, the host preset rebuilt incrementally
# (-j6, QUORVIX_MUTANTS_JOBS), the fault's tests run (the whole host suite unless it names a
# subset), and the file put back.
#
# For whoever changes the tree: a fault that survives is a behaviour no test holds. It is not
# part of scripts/test.sh.
#
# Usage: scripts/mutants.sh [NAME...]   (default: every fault; NAME picks faults by name)
# The scratch copy lives in $QUORVIX_MUTANTS_DIR (default ${TMPDIR:-/tmp}/quorvix-mutants) and is
# kept, so that a second run rebuilds only what changed. Exit status: 0 when every fault was
# caught, 1 when one survived, 2 when the tree does not build or its suite fails unchanged.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${QUORVIX_MUTANTS_DIR:-${TMPDIR:-/tmp}/quorvix-mutants}
jobs=${QUORVIX_MUTANTS_JOBS:-6}
mkdir -p "$work"
log="$work/mutants.log"
: >"$log"

# The working tree as it stands (tracked and new files, edits included), copied over the scratch
# copy file by file where the content differs, so that unchanged files keep their time stamps and
# the build stays incremental.
sync_tree() {
  (cd "$root" && git ls-files -z --cached --others --exclude-standard) |
    while IFS= read -r -d '' f; do
      [[ -f "$root/$f" ]] || continue
      if ! cmp -s "$root/$f" "$work/tree/$f"; then
        mkdir -p "$(dirname "$work/tree/$f")"
        cp -p "$root/$f" "$work/tree/$f"
      fi
    done
}

build() {
  (cd "$work/tree" && cmake --build --preset host -j"$jobs") >>"$log" 2>&1
}

# Prints the names of the failing tests; the status is ctest's. $1: a ctest -R regular expression
# that picks the tests to run, or empty for all of them.
suite() {
  local out status select=()
  [[ -n "${1:-}" ]] && select=(-R "$1")
  out=$(cd "$work/tree" && ctest --preset host -j"$jobs" --timeout 120 "${select[@]}" 2>&1)
  status=$?
  printf '%s\n' "$out" >>"$log"
  printf '%s\n' "$out" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|Subprocess aborted\|SEGFAULT\|Exception\|Not Run\)).*/\1/p'
  return $status
}

# Replaces the one occurrence of OLD in FILE by NEW; fails when OLD does not occur exactly once,
# so that a fault whose code has moved on is reported instead of silently counted as caught.
edit() {
  python3 - "$1" "$2" "$3" <<'EOF'
import sys
path, old, new = sys.argv[1:]
text = open(path).read()
n = text.count(old)
if n != 1:
    sys.exit(f"{path}: the text to replace occurs {n} times, expected once:\n{old}")
open(path, "w").write(text.replace(old, new))
EOF
}

# The faults, five fields each: name; the tests that run for it (a ctest -R regular expression,
# empty for the whole host suite); file; text; replacement. A fault is caught when a test of its
# set fails. Each part of the tree keeps its own block below, so that the lists grow without
# meeting.

# The library (src/).
faults=(
  "teardown 3 unloads the System library before closing the session"
  ""
  src/api/algo_init.cpp
  $'  deinitRpcmemKit(s);\n  const int closeResult = closeSession(s);'
  $'  deinitRpcmemKit(s);\n  unloadSystemLibrary(s.record.get());\n  const int closeResult = closeSession(s);'

  "teardown 4 closes the session before unloading the System library"
  ""
  src/api/algo_init.cpp
  $'  unloadSystemLibrary(s.record.get());\n  const int closeResult = closeSession(s);'
  $'  const int closeResult = closeSession(s);\n  unloadSystemLibrary(s.record.get());'

  "success unloads the System library after releasing the buffers"
  ""
  src/api/algo_init.cpp
  $'  unloadSystemLibrary(s.record.get());\n  releaseBuffers(s);\n  *handle = s.record.release();'
  $'  releaseBuffers(s);\n  unloadSystemLibrary(s.record.get());\n  *handle = s.record.release();'

  "teardown 2 drops the unload of the System library"
  ""
  src/api/algo_init.cpp
  $'int32_t teardownNoSession(InitScratch& s) {\n  unloadSystemLibrary(s.record.get());\n'
  $'int32_t teardownNoSession(InitScratch& s) {\n'

  "teardown 3 drops rpcmem_deinit"
  ""
  src/api/algo_init.cpp
  $'int32_t teardownSessionOpen(InitScratch& s) {\n  deinitRpcmemKit(s);\n'
  $'int32_t teardownSessionOpen(InitScratch& s) {\n'

  "Deinit drops the remote deinit"
  ""
  src/api/qnn_dsp_algo.cpp
  'const int deinitResult = quorvix_deinit(record->remoteHandle);'
  'const int deinitResult = 0;'

  "Process deregisters the output before the input"
  ""
  src/api/qnn_dsp_algo.cpp
  $'  undoingOnCancellation([=] { deregister(inAddr, inSize); },\n                        [=] { deregister(outAddr, outSize); });\n  deregister(outAddr, outSize);'
  $'  undoingOnCancellation([=] { deregister(outAddr, outSize); },\n                        [=] { deregister(inAddr, inSize); });\n  deregister(inAddr, inSize);'

  "backend_init block: testPower one byte late"
  ""
  src/remote/quorvix_stub.cpp
  'block[28] = testPower;'
  'block[29] = testPower;'

  "backend_init: path length without its terminator"
  ""
  src/remote/quorvix_stub.cpp
  'static_cast<uint32_t>(std::strlen(cachedBinaryPath)) + 1u;'
  'static_cast<uint32_t>(std::strlen(cachedBinaryPath));'

  "flat record: dimensions read one past the rank"
  ""
  src/extract/flat_buffer.cpp
  'd < tensor->rank) ? tensor->dimensions[d]'
  'd <= tensor->rank) ? tensor->dimensions[d]'

  "flat record: graph name fills all 16 bytes, no terminator"
  ""
  src/extract/flat_buffer.cpp
  'strnlen(graph.name, sizeof(flat->name) - 1)'
  'strnlen(graph.name, sizeof(flat->name))'

  "singleThread sent with backend_init's scalars word"
  ""
  src/remote/quorvix_stub.cpp
  'remote_handle64_invoke(h, kScalarsSingleThread, args);'
  'remote_handle64_invoke(h, kScalarsBackendInit, args);'

  "deinit sent with singleThread's scalars word"
  ""
  src/remote/quorvix_stub.cpp
  'remote_handle64_invoke(h, kScalarsDeinit, nullptr);'
  'remote_handle64_invoke(h, kScalarsSingleThread, nullptr);'

  "reader's success line at error priority"
  ""
  src/extract/binary_reader.cpp
  'QLOGI("lengthC = %lld"'
  'QLOGE("lengthC = %lld"'

  "banner at info priority"
  ""
  src/api/algo_init.cpp
  'logPrint(ANDROID_LOG_WARN, kLogTag, "Quorvix Vodare'
  'logPrint(ANDROID_LOG_INFO, kLogTag, "Quorvix Vodare'

  "prefix line field of three for QLOG"
  ""
  src/log/log.h
  '"[%s.%-4d] " fmt, __func__'
  '"[%s.%-3d] " fmt, __func__'

  "prefix line field of three for QLOG_AS"
  ""
  src/log/log.h
  '"[%s.%-4d] " fmt, (name)'
  '"[%s.%-3d] " fmt, (name)'

  "Init compares the low 32 bits of sizeOfParam"
  ""
  src/api/algo_init.cpp
  'sizeOfParam != sizeof(QnnDspInitParam)'
  'static_cast<uint32_t>(sizeOfParam) != sizeof(QnnDspInitParam)'

  "Process takes a larger record too"
  ""
  src/api/qnn_dsp_algo.cpp
  'sizeOfParam != sizeof(QnnDspProcessParam)'
  'sizeOfParam < sizeof(QnnDspProcessParam)'

  "Process takes an output buffer of n bytes"
  ""
  src/api/qnn_dsp_algo.cpp
  'outSize < 2 * pixels'
  'outSize < pixels'

  "reader takes an empty file"
  ""
  src/extract/binary_reader.cpp
  'if (lengthC < 1) {'
  'if (lengthC < 0) {'

  "reader takes files up to 4 GiB"
  ""
  src/extract/binary_reader.cpp
  'if (lengthC > kMaxBinaryLength) {'
  'if (lengthC > 2 * kMaxBinaryLength + 1) {'

  "loader's handler unloads the System library while the exception lives"
  "SystemThrow"
  src/api/algo_init.cpp
  $'Unloaded below, after that.\n  }'
  $'Unloaded below, after that.\n    unloadSystemLibrary(record);\n    return -1;\n  }'

  "a System call's exception escapes the extraction"
  "SystemThrow"
  src/extract/extract_graph.cpp
  'return false;  // safe: the object dies here, with the System library still loaded'
  'throw;'

  "a cut after the output's registration leaves it registered"
  "CutSweep"
  src/api/qnn_dsp_algo.cpp
  $'remote_register_buf(outAddr, outSize, outFd); },\n                        [=] { deregisterBoth(inAddr, inSize, outAddr, outSize); });'
  $'remote_register_buf(outAddr, outSize, outFd); },\n                        [=] { deregister(inAddr, inSize); });'

  "Init's flat-record buffer goes back in shared_ptr's noexcept destructor"
  "CutSweep"
  src/api/algo_init.cpp
  'releaseRpcBuffer(s.graphFlatBufferPTR);'
  's.graphFlatBufferPTR.reset();'

  "a cancellation inside backend_init gives back in teardown 3's order"
  "CutSweep"
  src/api/algo_init.cpp
  'if (s.backendInitCalled) unloadSystemLibrary(s.record.get());'
  '(void)s.backendInitCalled;'

  "Deinit's record keeps naming the session it closes"
  "CutSweep"
  src/api/qnn_dsp_algo.cpp
  $'    record->remoteHandle = kNoSession;\n    // Not cancellable'
  $'    // Not cancellable'

  "extraction leaves the System context to a cancellation"
  "CutSweep"
  src/extract/extract_graph.cpp
  $'if (context != nullptr) freeContextQuietly(system, context);\n    throw;'
  $'throw;'

  "the graph list's block freed after the failure line"
  "InitFaultSweep"
  src/extract/graph_info.cpp
  $'    delete[] block;\n    delete[] * graphsInfo;\n    *graphsInfo = nullptr;\n    QLOGE("Received an ERROR during extractGraphsInfo. Freeing resources.");'
  $'    QLOGE("Received an ERROR during extractGraphsInfo. Freeing resources.");\n    delete[] block;\n    delete[] * graphsInfo;\n    *graphsInfo = nullptr;'
)

# The emulator (emulator/): the integration checker, strict mode, the exit report, restarts, the
# interface-version check and the System library's refusals.
faults+=(
  $'checker: a descriptor below -1 is a bad argument again, not refused as a closed one'
  ""
  emulator/fastrpc/remote.cpp
  $'  if (buf == nullptr || size < 1) {'
  $'  if (fd < -1 || buf == nullptr || size < 1) {'

  $'checker: the removal that ends a refused frame is reported again'
  ""
  emulator/fastrpc/remote.cpp
  $'    if (emu::detail::forgetRefused(s, p, static_cast<uint64_t>(size))) return;'
  $'    (void)emu::detail::forgetRefused(s, p, static_cast<uint64_t>(size));'

  $'checker: a registration one byte past its block is taken'
  ""
  emulator/fastrpc/checker.cpp
  $'    if (end > blockEnd) {'
  $'    if (end > blockEnd + 1) {'

  $'checker: the registration\'s overrun is said one byte short'
  ""
  emulator/fastrpc/checker.cpp
  $'static_cast<unsigned long long>(end - blockEnd), start, b.size);'
  $'static_cast<unsigned long long>(end - blockEnd - 1), start, b.size);'

  $'checker: a buffer that ends at its block\'s last byte counts as running past it'
  ""
  emulator/fastrpc/remote.cpp
  $'  return p + len <= it->first + static_cast<uint64_t>(it->second.size);'
  $'  return p + len < it->first + static_cast<uint64_t>(it->second.size);'

  $'checker: a released block kept mapped for a running call is taken for new memory'
  ""
  emulator/fastrpc/checker.cpp
  $'      (inDeferredUnmap(s, p) || !isMapped(p, len))) {'
  $'      !isMapped(p, len)) {'

  $'checker: rpcmem_free under a running call unmaps at once when one call runs'
  ""
  emulator/fastrpc/rpcmem.cpp
  $'    if (s.mappingCalls > 0) {'
  $'    if (s.mappingCalls > 1) {'

  $'checker: rpcmem_free of a block a running call maps is not named'
  ""
  emulator/fastrpc/rpcmem.cpp
  $'      const uint64_t end = start + static_cast<uint64_t>(found.size);'
  $'      const uint64_t end = start;'

  $'checker: an entry named just _skel_handle_invoke is taken for an invoke entry'
  ""
  emulator/fastrpc/checker.cpp
  $'  if (entry.size() <= suffix.size() ||'
  $'  if (entry.size() < suffix.size() ||'

  $'checker: an entry defined in another library is entered'
  ""
  emulator/fastrpc/checker.cpp
  $'      where != own) {'
  $'      where == nullptr) {'

  $'strict mode: a copied buffer whose registration was refused does not fail the call'
  ""
  emulator/fastrpc/checker.cpp
  $'  if (cause != 0 && strictMode()) return refuse(kErrBadRegistration);'
  $'  if (cause == kErrBufferOverrun && strictMode()) return refuse(kErrBadRegistration);'

  $'strict mode: a second call at once on a session runs'
  ""
  emulator/fastrpc/remote.cpp
  $'        session.reset();\n        refused = emu::kErrBusySession;'
  $'        refused = 0;'

  $'strict mode: "true" is taken for on'
  ""
  emulator/fastrpc/checker.cpp
  $'  if (strcmp(v, "1") == 0) return true;'
  $'  if (strcmp(v, "1") == 0 || strcmp(v, "true") == 0) return true;'

  $'strict mode: a run with one mistake and nothing left over exits 0'
  ""
  emulator/fastrpc/exit_report.cpp
  $'  if (s.counters.misuses > 0 && detail::strictMode()) {'
  $'  if (s.counters.misuses > 1 && detail::strictMode()) {'

  $'strict mode: a non-empty exit report exits with status 1'
  ""
  emulator/fastrpc/exit_report.cpp
  $'      _exit(kStrictExitStatus);'
  $'      _exit(1);'

  $'exit report: the summary is written with nothing left over'
  ""
  emulator/fastrpc/exit_report.cpp
  $'  if (!sessions.empty() || !blocks.empty() || !registrations.empty()) leftOverLines(out);'
  $'  if (!empty()) leftOverLines(out);'

  $'exit report: sessions take the plural of the block count'
  ""
  emulator/fastrpc/exit_report.cpp
  $'sessions.size(), plural(sessions.size(), "session", "sessions"),'
  $'sessions.size(), plural(blocks.size(), "session", "sessions"),'

  $'exit report: a session a restart killed is reported as open'
  ""
  emulator/fastrpc/exit_report.cpp
  $'r.sessions.push_back({handle, session->uri, session->dead});'
  $'r.sessions.push_back({handle, session->uri, false});'

  $'restart: after every K+1-th frame'
  ""
  emulator/fastrpc/restart.cpp
  $'s.framesSinceReset % s.restartEvery == 0'
  $'s.framesSinceReset % (s.restartEvery + 1) == 0'

  $'restart: a period of 0 is taken silently'
  ""
  emulator/fastrpc/restart.cpp
  $'  if (emu::parseDecimal(env, UINT64_MAX, every) && every > 0) {'
  $'  if (emu::parseDecimal(env, UINT64_MAX, every)) {'

  $'restart: a call the restart cut short returns the skeleton\'s result'
  ""
  emulator/fastrpc/remote.cpp
  $'  const int result = lost ? emu::kErrConnectionLost : skelResult;'
  $'  const int result = skelResult;'

  $'interface version: compared only as far as the URI\'s _modver goes'
  ""
  emulator/fastrpc/remote.cpp
  $'  if (implemented != nullptr && parsed.modver == implemented) return 0;'
  $'  if (implemented != nullptr && parsed.modver.compare(0, parsed.modver.size(), implemented, parsed.modver.size()) == 0) return 0;'

  $'interface version: a skeleton without the declaration refuses every open'
  ""
  emulator/fastrpc/remote.cpp
  $'  if (version == nullptr) return 0;'
  $'  if (version == nullptr) return emu::kErrVersionMismatch;'

  $'session URI: a second _modver replaces the first'
  ""
  emulator/fastrpc/session_uri.cpp
  $'    if (key == "_modver" && !haveModver) {'
  $'    if (key == "_modver") {'

  "skeleton model: 32-bit lanes for a kernel whose sums reach one past INT32_MAX"
  "ReferenceModel"
  emulator/skel/reference_model.cpp
  $'  kernel.fits32 = highest <= std::numeric_limits<int32_t>::max() &&'
  $'  kernel.fits32 = highest <= int64_t{std::numeric_limits<int32_t>::max()} + 1 &&'

  "skeleton model in place: the band's own last row is kept for the row below it"
  "ReferenceModel"
  emulator/skel/reference_model.cpp
  $'    if (end < height) std::memcpy(job.scratchRow(band, 1), job.inRow(end), rowBytes);'
  $'    if (end < height) std::memcpy(job.scratchRow(band, 1), job.inRow(end - 1), rowBytes);'

  "skeleton model: the right edge repeats the column left of it"
  "ReferenceModel"
  emulator/skel/reference_model.cpp
  $'width - 2, width - 1, width - 1);'
  $'width - 2, width - 1, width - 2);'

  "skeleton threads: left running when the skeleton is unloaded"
  "SkelTest"
  emulator/skel/skel.cpp
  $'  ~Threads() = default;'
  $'  ~Threads() { pool_.release(); }'

  "skeleton threads: a forked child keeps its parent's pool"
  "SkelTest"
  emulator/skel/skel.cpp
  $'  if (threads.pool_) threads.forkedAway_.push_back(threads.pool_.release());'
  $''

  "quorvix-run PNG: --png-level is not passed to the encoder"
  "PngWriter"
  tools/quorvix_run/inputs/image_io.cpp
  $'  if (depth == 16) setPngCompression(png, level);'
  $'  if (depth == 16) setPngCompression(png, level * 0 + kDefaultPngLevel);'

  $'System library: a 1.0 provider gets working functions'
  ""
  emulator/qnn_system/qnn_system.cpp
  $'major == 1 && minor >= 1);'
  $'major == 1);'

  $'System library: a failure code of 0 is taken'
  ""
  emulator/qnn_system/qnn_system.cpp
  $'(!parseDecimal(item.substr(colon + 1), UINT64_MAX, code) || code == 0)) {'
  $'!parseDecimal(item.substr(colon + 1), UINT64_MAX, code)) {'

  $'System library: a ninth provider is published'
  ""
  emulator/qnn_system/qnn_system.cpp
  $'    if (records.size() == static_cast<size_t>(emusys::kMaxProviders)) {'
  $'    if (records.size() > static_cast<size_t>(emusys::kMaxProviders)) {'

  $'System library: an injected free failure keeps the context live'
  ""
  emulator/qnn_system/qnn_system.cpp
  $'    if (liveContext(s, context)) {\n      owned'
  $'    if (code == 0 && liveContext(s, context)) {\n      owned'
)

# The tools (tools/). Each names the tests of its tool: quorvix-run's end-to-end tests, or
# quorvix-ctx's in-process and end-to-end ones. Each name starts with its tool's, so that
# `scripts/mutants.sh quorvix-run quorvix-ctx` plants these alone. Left out as no input can reach
# them: a failed Deinit (the library's Deinit fails only for a null handle, which quorvix-run never
# passes), a frame recovered after two restarts (the emulator's restarts fail one call each, and
# never an Init; a failed Init of a recovery is held by engine_test below), and a recovered count
# taken from the failed calls (the same number in every run the emulator gives: a failed frame
# recovers after one restart, or, without --recover, ends a run that recovered nothing).
faults+=(
  "quorvix-run compare: a difference equal to the tolerance counts as outside"
  "QuorvixRun"
  tools/quorvix_run/measure/compare.cpp
  '      o0 += d > tol;'
  '      o0 += d >= tol;'

  "quorvix-run compare: only pixels above the tolerance count as differing"
  "QuorvixRun"
  tools/quorvix_run/measure/compare.cpp
  '      d0 += d != 0;'
  '      d0 += d > tol;'

  "quorvix-run compare: a frame outside the tolerance counted once per pixel"
  "QuorvixRun"
  tools/quorvix_run/measure/compare.cpp
  '  frame.framesOutside = over != 0 ? 1 : 0;'
  '  frame.framesOutside = over;'

  "quorvix-run compare: the first difference is the last frame's"
  "QuorvixRun"
  tools/quorvix_run/measure/compare.cpp
  '  if (!hasFirst && later.hasFirst) {'
  '  if (later.hasFirst) {'

  "quorvix-run compare: the first difference's x and y swapped"
  "QuorvixRun"
  tools/quorvix_run/measure/compare.cpp
  $'    frame.firstX = static_cast<uint32_t>(i % output.width);\n    frame.firstY = static_cast<uint32_t>(i / output.width);'
  $'    frame.firstY = static_cast<uint32_t>(i % output.width);\n    frame.firstX = static_cast<uint32_t>(i / output.width);'

  "quorvix-run compare: the largest difference is the last frame's"
  "QuorvixRun"
  tools/quorvix_run/measure/compare.cpp
  '  maxAbsDiff = std::max(maxAbsDiff, later.maxAbsDiff);'
  '  maxAbsDiff = later.maxAbsDiff;'

  "quorvix-run PSNR: the peak is 2^bits, not 2^bits - 1"
  "QuorvixRun"
  tools/quorvix_run/measure/compare.cpp
  'const double peak = static_cast<double>((uint32_t{1} << bitWidth) - 1);'
  'const double peak = static_cast<double>(uint32_t{1} << bitWidth);'

  "quorvix-run PSNR: the mean square error of the last frame over every frame's pixels"
  "QuorvixRun"
  tools/quorvix_run/measure/compare.cpp
  '  sumSquares += later.sumSquares;'
  '  sumSquares = later.sumSquares;'

  "quorvix-run SSIM: the lowest frame is the highest"
  "QuorvixRun|ssim"
  tools/quorvix_run/measure/compare.cpp
  '  const bool worse = frames == 0 || (later.ssimFrames != 0 ? later.worst.ssim < ssimLowest'
  '  const bool worse = frames == 0 || (later.ssimFrames != 0 ? later.worst.ssim > ssimLowest'

  "quorvix-run compare line: the differing count prints the count outside the tolerance"
  "QuorvixRun"
  tools/quorvix_run/reports/results.cpp
  '              o.expect.c_str(), static_cast<unsigned long long>(comparison.differing),'
  '              o.expect.c_str(), static_cast<unsigned long long>(comparison.outside),'

  "quorvix-run demo line: the gain is noisy minus output"
  "QuorvixRun"
  tools/quorvix_run/reports/results.cpp
  '    std::printf("; the model gains %+.2f dB\n", outDb - noisyDb);'
  '    std::printf("; the model gains %+.2f dB\n", noisyDb - outDb);'

  "quorvix-run percentiles: the rank rounds down"
  "QuorvixRun"
  tools/quorvix_run/measure/figures.cpp
  'std::ceil(p / 100.0 * static_cast<double>(count_))'
  'std::floor(p / 100.0 * static_cast<double>(count_))'

  "quorvix-run percentiles: the rank is one past the nearest"
  "QuorvixRun"
  tools/quorvix_run/measure/figures.cpp
  'if (seen >= std::max<uint64_t>(k, 1)) return'
  'if (seen > std::max<uint64_t>(k, 1)) return'

  "quorvix-run latency: the mean of all but one"
  "QuorvixRun"
  tools/quorvix_run/measure/figures.cpp
  'l.mean = sum_ / static_cast<double>(count_);'
  'l.mean = sum_ / static_cast<double>(count_ - 1);'

  "quorvix-run latency line: p90 and p99 swapped"
  "QuorvixRun"
  tools/quorvix_run/reports/results.cpp
  'latency.min, latency.p50, latency.p90, latency.p99, latency.max);'
  'latency.min, latency.p50, latency.p99, latency.p90, latency.max);'

  "quorvix-run frames line: frames per second over the requested frames"
  "QuorvixRun"
  tools/quorvix_run/session/frames.cpp
  'done.fps = r.loopMs > 0 ? r.framesDone * 1000.0 / r.loopMs : 0;'
  'done.fps = r.loopMs > 0 ? o.frames * 1000.0 / r.loopMs : 0;'

  "quorvix-run recovery: the last failed call of a frame is not counted"
  "QuorvixRun"
  tools/quorvix_run/session/engine.cpp
  $'      ++*in.failedCalls;\n      // A recovery is timed from the start of the call that failed first: what the frame cost\n      // beyond a good call includes that call.\n      if (restarts == 0) failedAt = start;\n      if (restarts >= loop.recover) break;'
  $'      // A recovery is timed from the start of the call that failed first: what the frame cost\n      // beyond a good call includes that call.\n      if (restarts == 0) failedAt = start;\n      if (restarts >= loop.recover) break;\n      ++*in.failedCalls;'

  "quorvix-run recovery: one restart more than --recover allows"
  "QuorvixRun"
  tools/quorvix_run/session/engine.cpp
  '      if (restarts >= loop.recover) break;'
  '      if (restarts > loop.recover) break;'

  "quorvix-run recovery: the time is the retried call's alone"
  "QuorvixRun"
  tools/quorvix_run/session/engine.cpp
  'const Recovery recovery{f, restarts, msBetween(failedAt, end)};'
  'const Recovery recovery{f, restarts, msBetween(start, end)};'

  "quorvix-run recovered line: the summary starts at the tenth frame"
  "QuorvixRun"
  tools/quorvix_run/reports/results.cpp
  '    if (all.frames > kShown) {'
  '    if (all.frames >= kShown) {'

  "quorvix-run recovered line: the shortest and the longest recovery swapped"
  "QuorvixRun"
  tools/quorvix_run/reports/results.cpp
  '                    all.shortestMs, all.longestMs);'
  '                    all.longestMs, all.shortestMs);'

  "quorvix-run recovered line: the frames not listed counted from those kept"
  "QuorvixRun"
  tools/quorvix_run/reports/results.cpp
  '                    static_cast<unsigned long long>(all.frames - kShown),'
  '                    static_cast<unsigned long long>(all.frames - all.listed.size()),'

  "quorvix-run recoveries: the shortest starts from zero"
  "QuorvixRun"
  tools/quorvix_run/measure/figures.cpp
  '  shortestMs = frames == 0 ? r.milliseconds : std::min(shortestMs, r.milliseconds);'
  '  shortestMs = std::min(shortestMs, r.milliseconds);'

  "quorvix-run recovery line: the restart and the frame swapped"
  "QuorvixRun"
  tools/quorvix_run/session/engine.cpp
  '                  restarts, static_cast<unsigned long long>(f), tag, deinitResult, initResult);'
  '                  static_cast<unsigned>(f), static_cast<unsigned long long>(restarts), tag, deinitResult, initResult);'

  "quorvix-run call line: a call's time in microseconds"
  "QuorvixRun"
  tools/quorvix_run/session/engine.cpp
  '                    static_cast<unsigned long long>(f), tag, r, ms);'
  '                    static_cast<unsigned long long>(f), tag, r, ms * 1000.0);'

  "quorvix-run demo line: the noise is a percentage of 2^bits"
  "QuorvixRun"
  tools/quorvix_run/inputs/check_inputs.cpp
  'const double sigma = o.noise / 100.0 * static_cast<double>((uint32_t{1} << bits) - 1);'
  'const double sigma = o.noise / 100.0 * static_cast<double>(uint32_t{1} << bits);'

  "quorvix-run pictures: the last frame is shown, not the first that differs"
  "QuorvixRun"
  tools/quorvix_run/session/frames.cpp
  '      shown.pinned = differs;'
  '      shown.pinned = false;'

  "quorvix-run exit code: a mismatch exits 0"
  "QuorvixRun"
  tools/quorvix_run/reports/write_reports.cpp
  '               : mismatch     ? kExitMismatch'
  '               : mismatch     ? 0'

  "quorvix-run exit code: an interrupted run exits 1"
  "QuorvixRun"
  tools/quorvix_run/reports/write_reports.cpp
  'int code = interrupt != 0 ? 128 + interrupt'
  'int code = interrupt != 0 ? kExitFailure'

  "quorvix-run exit code: a closed standard output exits 0"
  "QuorvixRun"
  tools/quorvix_run/reports/write_reports.cpp
  '    if (closedPipe && code == 0) code = kExitClosedPipe;'
  '    if (closedPipe && code == 0) code = 0;'

  "quorvix-run exit code: a closed standard output hides a failed frame or a mismatch"
  "QuorvixRun"
  tools/quorvix_run/reports/write_reports.cpp
  '    if (closedPipe && code == 0) code = kExitClosedPipe;'
  '    if (closedPipe && interrupt == 0) code = kExitClosedPipe;'

  "quorvix-run mismatch line: the frames outside the tolerance print all frames compared"
  "QuorvixRun"
  tools/quorvix_run/reports/write_reports.cpp
  '                    static_cast<unsigned long long>(c.framesOutside),'
  '                    static_cast<unsigned long long>(c.frames),'

  "quorvix-run report: only the recoveries that the summary lists"
  "QuorvixRun"
  tools/quorvix_run/reports/summary.cpp
  '  r.recoveries = &done.recoveries;'
  '  r.recoveries = &done.loop.recoveries.listed;'

  "quorvix-run report: the pictures keep the frame's height, whatever width they are shown at"
  "report_opens_in_a_browser"
  tools/quorvix_run/reports/report_page.cpp
  '.pics img{display:block;width:100%;height:auto;'
  '.pics img{display:block;width:100%;'

  "quorvix-run report: recoveries always drawn across the latency plot"
  "Report"
  tools/quorvix_run/reports/report_plots.cpp
  '  const bool across = events.size() <= kMaxEventLines;'
  '  const bool across = true;'

  "quorvix-run report: the failure lines said on stderr left out of the page"
  "QuorvixRun"
  tools/quorvix_run/reports/summary.cpp
  '  r.said = problemsSaid();'
  ''

  "quorvix-ctx: a tensor's null name read as a missing one"
  "CtxbinTool"
  tools/quorvix_ctx/ctx_json.cpp
  '  if (j.contains("name")) return nameAt(j["name"], path + ".name", name, error);'
  '  if (j.contains("name") && !j["name"].is_null()) return nameAt(j["name"], path + ".name", name, error);'

  "quorvix-ctx: a payload of size 0 is taken"
  "CtxbinTool"
  tools/quorvix_ctx/ctx_json.cpp
  '  if (wanted.hasSize && wanted.size == 0) {'
  '  if (false) {'

  "quorvix-ctx: the payload pattern repeats every 256 bytes"
  "CtxbinTool|QuorvixCtx"
  tools/quorvix_ctx/ctx_json.cpp
  'bytes[i] = static_cast<uint8_t>(i % 251);'
  'bytes[i] = static_cast<uint8_t>(i % 256);'

  "quorvix-ctx: a payload whose checksum differs is taken"
  "CtxbinTool"
  tools/quorvix_ctx/ctx_json.cpp
  '  if (wanted.hasChecksum && sum != wanted.fnv1a64) {'
  '  if (false) {'

  "quorvix-ctx: a payload file that cannot be read exits 1"
  "CtxbinTool"
  tools/quorvix_ctx/ctx_json.cpp
  $'    if (!readWholeFile(path, text, error, room, &oversize)) {\n      if (oversize != 0) return tooLarge("$.payload.file: " + path + "\'s ", oversize);\n      err << "quorvix-ctx: " << error << "\\n";\n      return 2;'
  $'    if (!readWholeFile(path, text, error, room, &oversize)) {\n      if (oversize != 0) return tooLarge("$.payload.file: " + path + "\'s ", oversize);\n      err << "quorvix-ctx: " << error << "\\n";\n      return 1;'

  "quorvix-ctx: a FIFO or a device is read"
  "CtxbinTool"
  tools/files/read.cpp
  $'  if (!S_ISREG(st.st_mode)) {\n    failure.mode = st.st_mode;'
  $'  if (S_ISDIR(st.st_mode)) {\n    failure.mode = st.st_mode;'

  "quorvix-ctx: an output is written in place, truncated first"
  "CtxbinTool"
  tools/quorvix_ctx/files.cpp
  '  if (exists && !S_ISREG(st.st_mode)) {'
  '  if (true) {'

  "quorvix-ctx: a failed write leaves its temporary"
  "CtxbinTool"
  tools/quorvix_ctx/files.cpp
  '    (void)unlink(temp.c_str());'
  ''

  "quorvix-ctx: a closed pipe on dump is an error"
  "QuorvixCtx|CtxbinTool"
  tools/quorvix_ctx/ctx_json.cpp
  '      if (errno == EPIPE) return kExitClosedPipe;'
  ''

  "quorvix-ctx explain: a hexadecimal code read as decimal"
  "Explain|QuorvixCtx"
  tools/quorvix_ctx/explain.cpp
  $'    base = 16;\n  }\n  if (digits.empty()'
  $'    base = 10;\n  }\n  if (digits.empty()'
)

# The tools' internals, each held by the unit tests of its own level (the latency figures, the
# output-file object, the report's marks, the comparison's worst frame, the trace writer, the
# worker pool, quorvix-ctx's defaults and bounds) or by an end-to-end figure checked against an
# oracle of its own. `scripts/mutants.sh "quorvix-run figures" ...` picks them by their prefixes.
faults+=(
  "quorvix-run figures: a percentile's rank rounded to nearest, not up"
  "LatencyHistogram"
  tools/quorvix_run/measure/figures.cpp
  'std::ceil(p / 100.0'
  'std::round(p / 100.0'

  "quorvix-run figures: a percentile's rank cut down"
  "LatencyHistogram"
  tools/quorvix_run/measure/figures.cpp
  'static_cast<uint64_t>(std::ceil(p / 100.0 * static_cast<double>(count_)));'
  'static_cast<uint64_t>(p / 100.0 * static_cast<double>(count_));'

  "quorvix-run figures: the bucket past the rank taken"
  "LatencyHistogram"
  tools/quorvix_run/measure/figures.cpp
  'if (seen >= std::max<uint64_t>(k, 1))'
  'if (seen > std::max<uint64_t>(k, 1))'

  "quorvix-run figures: a bucket's middle not clamped to the extremes"
  "LatencyHistogram"
  tools/quorvix_run/measure/figures.cpp
  'return std::clamp(middleOf(b), min_, max_);'
  'return middleOf(b);'

  "quorvix-run figures: a bucket's lower edge taken for its middle"
  "LatencyHistogram"
  tools/quorvix_run/measure/figures.cpp
  'return (static_cast<double>(low) + static_cast<double>(uint64_t{1} << shift) / 2) / 1e4;'
  'return static_cast<double>(low) / 1e4;'

  "quorvix-run output files: a replaced file does not keep its mode"
  "StagedFile|OutputFiles"
  tools/quorvix_run/outputs/output_files.cpp
  '  if (exists) (void)fchmod(fd, st.st_mode & 07777);'
  ''

  "quorvix-run output files: a failed commit leaves its temporary"
  "StagedFile|OutputFiles"
  tools/quorvix_run/outputs/output_files.cpp
  $'    unlink(temp_.c_str());\n    temp_.clear();\n    releaseEntry(entry_);\n    error ='
  $'    temp_.clear();\n    releaseEntry(entry_);\n    error ='

  "quorvix-run output files: a failed fsync renamed all the same"
  "StagedFile|OutputFiles"
  tools/quorvix_run/outputs/output_files.cpp
  '!= 0 && errno != EINVAL) ok = false;'
  '!= 0 && errno != EINVAL) {}'

  "quorvix-run output files: a temporary opened over a file that holds its name"
  "StagedFile|OutputFiles"
  tools/files/beside.cpp
  'O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);'
  'O_RDWR | O_CREAT | O_CLOEXEC, 0666);'

  "quorvix-run output files: one temporary name tried"
  "StagedFile|OutputFiles"
  tools/files/beside.cpp
  'attempt < 100; ++attempt)'
  'attempt < 1; ++attempt)'

  "quorvix-run output files: only a pattern's first frame checked against the other outputs"
  "StagedFile|OutputFiles"
  tools/quorvix_run/outputs/output_files.cpp
  'for (uint64_t i = 0; i < o.count; ++i) {'
  'for (uint64_t i = 0; i < 1; ++i) {'

  "quorvix-run output files: a pattern's frames synced one by one"
  "StagedFile|OutputFiles"
  tools/quorvix_run/outputs/output_files.cpp
  '  file.sync_ = !o.isPattern;'
  '  file.sync_ = !o.isPattern || o.count > 0;'

  "quorvix-run output files: a symbolic link replaced by a file"
  "StagedFile|OutputFiles"
  tools/quorvix_run/outputs/output_files.cpp
  '  file.target_ = followLinks(file.name_);'
  '  file.target_ = file.name_;'

  "quorvix-run report: the histogram's percentiles placed by value on a log axis"
  "ReportData"
  tools/quorvix_run/reports/report_plots.cpp
  'const double x = p.x(h.at(std::max(level, *lo)));'
  'const double x = p.x(std::max(level, *lo));'

  "quorvix-run report: the latency plot's top from the calls that succeeded"
  "ReportData"
  tools/quorvix_run/reports/report_plots.cpp
  '    top = std::max(top, callMs);'
  '    top = c.result == 0 ? std::max(top, callMs) : top;'

  "quorvix-run report: the latency plot's last frame from the calls that succeeded"
  "ReportData"
  tools/quorvix_run/reports/report_plots.cpp
  '    lastFrame = std::max(lastFrame, c.frame);'
  '    lastFrame = c.result == 0 ? std::max(lastFrame, c.frame) : lastFrame;'

  "quorvix-run report: buckets of n / kPlotBuckets points drop the last"
  "ReportData"
  tools/quorvix_run/reports/report_plot.h
  'const size_t from = n * b / kPlotBuckets, to = n * (b + 1) / kPlotBuckets;'
  'const size_t from = n / kPlotBuckets * b, to = from + n / kPlotBuckets;'

  "quorvix-run report: the worst frame's ring at its SSIM on the PSNR plot"
  "ReportData"
  tools/quorvix_run/reports/report_plots.cpp
  '    double wy = psnr ? fq.psnrDb : fq.ssim;'
  '    double wy = fq.ssim;'

  "quorvix-run report: a bucket of events ends at its first frame"
  "ReportData"
  tools/quorvix_run/reports/report_plots.cpp
  '               " to " + std::to_string(list.back()->frame));'
  '               " to " + std::to_string(list.front()->frame));'

  "quorvix-run report: the p90 line left out of the latency plot"
  "Report"
  tools/quorvix_run/reports/report_plots.cpp
  '    levelLine(p, r.p90, "p90 " + ms(r.p90), "p90");'
  ''

  "quorvix-run compare: a later frame of equal SSIM becomes the worst"
  "Comparison|report_opens_in_a_browser"
  tools/quorvix_run/measure/compare.cpp
  'later.worst.ssim < ssimLowest'
  'later.worst.ssim <= ssimLowest'

  "quorvix-run compare: a later frame of equal PSNR becomes the worst"
  "Comparison"
  tools/quorvix_run/measure/compare.cpp
  ': later.worst.psnrDb < worst.psnrDb);'
  ': later.worst.psnrDb <= worst.psnrDb);'

  "quorvix-run compare: the worst frame by SSIM where there is none"
  "Comparison"
  tools/quorvix_run/measure/compare.cpp
  '(later.ssimFrames != 0 ? later.worst.ssim'
  '(true ? later.worst.ssim'

  "quorvix-run compare: the SSIM mean is the lowest"
  "Comparison"
  tools/quorvix_run/measure/compare.cpp
  '  return ssimSum / static_cast<double>(ssimFrames);'
  '  return ssimFrames == 1 ? ssimSum : ssimLowest;'

  "quorvix-run latency line: p90 printed as p50"
  "QuorvixRun.ExpectCompares"
  tools/quorvix_run/reports/results.cpp
  '                latency.min, latency.p50, latency.p90, latency.p99, latency.max);'
  '                latency.min, latency.p50, latency.p50, latency.p99, latency.max);'

  "quorvix-run frames per second: over microseconds"
  "QuorvixRun.ExpectCompares"
  tools/quorvix_run/session/frames.cpp
  '  done.fps = r.loopMs > 0 ? r.framesDone * 1000.0 / r.loopMs : 0;'
  '  done.fps = r.loopMs > 0 ? r.framesDone * 1000000.0 / r.loopMs : 0;'

  "quorvix-run recovery: its time in microseconds"
  "QuorvixRun.RecoverRetries"
  tools/quorvix_run/session/engine.cpp
  'const Recovery recovery{f, restarts, msBetween(failedAt, end)};'
  'const Recovery recovery{f, restarts, msBetween(failedAt, end) * 1000.0};'

  "quorvix-run trace: a backslash or a control character written as it is"
  "TraceWriter"
  tools/quorvix_run/reports/trace.cpp
  $'    return c >= 0x20 && c < 0x7f && c != \'"\' && c != \'\\\\\';'
  $'    return c < 0x7f && c != \'"\';'

  "quorvix-run trace: a thread renamed keeps its first name"
  "TraceWriter"
  tools/quorvix_run/reports/trace.cpp
  $'  if (threads_[index] == name) return;\n  threads_[index] = name;'
  $'  if (threads_[index] != name) return;\n  threads_[index] = name;'

  "quorvix-run trace: a second recorder takes the first one's thread numbers"
  "TraceWriter"
  tools/quorvix_run/reports/trace.cpp
  '  if (tlsSlot.recorder != id_) {'
  '  if (tlsSlot.recorder == 0) {'

  "quorvix-run trace: a write error forgotten once a later write goes through"
  "TraceWriter"
  tools/quorvix_run/reports/trace.cpp
  '  if (out_ == nullptr || writeErrno_ != 0) return;'
  $'  if (out_ == nullptr) return;\n  writeErrno_ = 0;'

  "quorvix-run workers: closing drops the tasks still queued"
  "WorkerPool"
  tools/quorvix_run/session/workers.cpp
  '      if (tasks_.empty()) return;'
  '      if (closing_) return;'

  "quorvix-ctx defaults: a tensor's memory type 0, not undefined"
  "CtxbinTool"
  emulator/ctxbin/ctxbin.h
  '  uint32_t memType = qnnsys::kUndefined;'
  '  uint32_t memType = 0;'

  "quorvix-ctx bounds: a signed field's lower bound not checked"
  "CtxbinTool"
  tools/quorvix_ctx/ctx_json.cpp
  'if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {'
  'if (wide > std::numeric_limits<int32_t>::max()) {'

  "quorvix-ctx bounds: a file that grows while read taken as whole"
  "CtxbinTool"
  tools/files/read.cpp
  '    const bool whole = got == content.size();'
  '    const bool whole = false;'
)

# The faults that the tests above let through once, each now held at its own level.
faults+=(
  "quorvix-run trace: the report's times in milliseconds, not microseconds"
  "TraceWriter"
  tools/quorvix_run/reports/trace.cpp
  'double toUs(int64_t ns) { return static_cast<double>(ns) / 1000.0; }'
  'double toUs(int64_t ns) { return static_cast<double>(ns) / 1e6; }'

  "quorvix-run trace: a thread's name written unescaped"
  "TraceWriter"
  tools/quorvix_run/reports/trace.cpp
  '  appendString(event, threads_[index]);'
  '  event += "\"" + threads_[index] + "\"";'

  "quorvix-run trace: events lost for want of memory not reported"
  "TraceLostEvents"
  tools/quorvix_run/reports/trace.cpp
  '  if (lostEvents_.load()) {'
  '  if (false && lostEvents_.load()) {'

  "quorvix-run output files: a failed close ignored"
  "StagedFile|OutputFiles"
  tools/quorvix_run/outputs/output_files.cpp
  '    if (calls_.fclose(file_) != 0 && ok) {'
  '    if (calls_.fclose(file_) != 0 && false) {'

  "quorvix-run output files: a temporary path of PATH_MAX bytes taken"
  "StagedFile|OutputFiles"
  tools/quorvix_run/outputs/output_files.cpp
  '    if (longest < PATH_MAX) return true;'
  '    if (longest <= PATH_MAX) return true;'

  "quorvix-run output files: a failed rename named by the link's target"
  "StagedFile|OutputFiles"
  tools/quorvix_run/outputs/output_files.cpp
  $'    releaseEntry(entry_);\n    error = writeFailure(name_, why);'
  $'    releaseEntry(entry_);\n    error = writeFailure(target_, why);'

  "quorvix-run output files: two patterns not checked against each other"
  "StagedFile|OutputFiles"
  tools/quorvix_run/outputs/output_files.cpp
  'if (!checkFile(o, o.pattern.expand(i), &o != lastPattern)) return false;'
  'if (!checkFile(o, o.pattern.expand(i), &o != lastPattern && false)) return false;'

  "quorvix-run figures: a value past the top bucket counted one past the last"
  "LatencyHistogram"
  tools/quorvix_run/measure/figures.cpp
  '  units = std::min(units, (uint64_t{1} << kTopBits) - 1);'
  '  units = std::min(units, uint64_t{1} << kTopBits);'

  "quorvix-run figures: a value cut down to its bucket, not rounded"
  "LatencyHistogram"
  tools/quorvix_run/measure/figures.cpp
  'std::max(0.0, std::round(ms * 1e4));'
  'std::max(0.0, std::floor(ms * 1e4));'

  "quorvix-run report: a series of kMaxPlotPoints points drawn by bucket"
  "ReportMarks"
  tools/quorvix_run/reports/report_plot.h
  '  if (n <= kMaxPlotPoints) {'
  '  if (n < kMaxPlotPoints) {'

  "quorvix-run report: a bucket of events marked at its last value"
  "ReportMarks"
  tools/quorvix_run/reports/report_plots.cpp
  '    for (const Event* e : list) top = std::max(top, e->y);'
  '    for (const Event* e : list) top = e->y;'

  "quorvix-run report: kMaxEventLines recoveries drawn as ticks"
  "ReportMarks"
  tools/quorvix_run/reports/report_plots.cpp
  '  const bool across = events.size() <= kMaxEventLines;'
  '  const bool across = events.size() < kMaxEventLines;'

  "quorvix-run report: an ampersand left unescaped"
  "ReportMarks"
  tools/quorvix_run/reports/report_data.cpp
  $'        case \'&\': out += "&amp;"; break;\n'
  ''

  "quorvix-run report: a hundredfold histogram on a linear count axis"
  "ReportMarks"
  tools/quorvix_run/reports/report_plot.h
  '    logY = most / fewest >= 100;'
  '    logY = most / fewest > 100;'

  "quorvix-run report: an equal frame's worst ring at an infinite height"
  "ReportMarks"
  tools/quorvix_run/reports/report_plots.cpp
  $'    if (std::isinf(wy)) wy = top;\n'
  ''

  "quorvix-run summary: mostRestarts is the sum of the restarts"
  "QuorvixRun.RecoverRetries"
  tools/quorvix_run/reports/summary.cpp
  '{"mostRestarts", r.recoveries.mostRestarts}'
  '{"mostRestarts", r.recoveries.restarts}'

  "quorvix-run demo: the noise never reaches the peak"
  "DemoNoise"
  tools/quorvix_run/inputs/demo.cpp
  'std::clamp(value, 0.0, peak)'
  'std::clamp(value, 0.0, peak - 1)'

  "quorvix-ctx bounds: a name holding U+DFFF dumped as text"
  "CtxJsonBounds"
  tools/quorvix_ctx/ctx_json.cpp
  '(cp >= 0xd800 && cp <= 0xdfff)'
  '(cp >= 0xd800 && cp < 0xdfff)'

  "quorvix-ctx bounds: an unsigned field of 2^32 - 1 refused"
  "CtxJsonBounds"
  tools/quorvix_ctx/ctx_json.cpp
  'if (wide < 0 || wide > std::numeric_limits<uint32_t>::max()) {'
  'if (wide < 0 || wide >= std::numeric_limits<uint32_t>::max()) {'

  "quorvix-ctx files: a file renamed without its fsync"
  "CtxWriteSync"
  tools/quorvix_ctx/files.cpp
  'writeAll(fd.get(), data, size) && fsyncCall(fd.get()) == 0;'
  'writeAll(fd.get(), data, size) && fsyncCall != nullptr;'
)

# quorvix-run's call pipeline and committer, held by its unit tests (engine_test): each failure
# injected where it happens, through the consumer, the frame file, the allocator, a refusing
# thread starter and a library that the test supplies.
faults+=(
  "quorvix-run pipeline: a failed preparation committed as if whole"
  "Pipeline"
  tools/quorvix_run/session/engine.cpp
  '      if (slot.failed || !commitAndReadNext(f, slot, error)) {'
  '      if (!commitAndReadNext(f, slot, error)) {'

  "quorvix-run pipeline: a failed commit taken for a done one"
  "Pipeline"
  tools/quorvix_run/session/engine.cpp
  '      if (!consume_.commit(view(slot), error)) return false;'
  '      consume_.commit(view(slot), error);'

  "quorvix-run pipeline: a commit out of memory said as a failed commit"
  "Pipeline"
  tools/quorvix_run/session/engine.cpp
  $'      std::lock_guard<std::mutex> lock(mutex_);\n      commitOutOfMemory_ = true;\n      return false;'
  $'      return false;'

  "quorvix-run pipeline: a preparation out of memory said as a failed preparation"
  "Pipeline"
  tools/quorvix_run/session/engine.cpp
  $'        prepared = false;\n        slot.outOfMemory = true;'
  $'        prepared = false;'

  "quorvix-run pipeline: a frame that cannot be read is called"
  "Pipeline"
  tools/quorvix_run/session/engine.cpp
  '      if (!ok && !slot.failed) {'
  '      if (!ok && slot.failed) {'

  "quorvix-run pipeline: a refused committer thread not caught"
  "Pipeline"
  tools/quorvix_run/session/engine.cpp
  '  } catch (const std::system_error& e) {'
  '  } catch (const std::range_error& e) {'

  "quorvix-run pipeline: the pool refused with the pairs allocated so far"
  "Pipeline"
  tools/quorvix_run/session/engine.cpp
  '      result.error = "cannot allocate " + std::to_string(loop.buffers * (baseline ? 2 : 1)) +'
  '      result.error = "cannot allocate " + std::to_string(&slot - slots.data()) +'

  "quorvix-run recovery: a failed Init retried while restarts are left"
  "Pipeline"
  tools/quorvix_run/session/engine.cpp
  $'                       " failed; the library log names the failing step";\n        break;'
  $'                       " failed; the library log names the failing step";'
)

# quorvix-ctx's payload file over the room, held by a test whose operator new refuses a block
# of 64 MiB: the file read up to the largest binary before its size was checked.
faults+=(
  "quorvix-ctx payload: a file over the room read whole before it is refused"
  "CtxPayloadRoom"
  tools/quorvix_ctx/ctx_json.cpp
  '    if (!readWholeFile(path, text, error, room, &oversize)) {'
  '    if (!readWholeFile(path, text, error, kMaxFileBytes, &oversize)) {'
)

# The emulator's exit report and strict mode's count, held by the checker's table.
faults+=(
  "emulator exit report: registrations alone are not reported"
  "Checker"
  emulator/fastrpc/exit_report.cpp
  'if (!sessions.empty() || !blocks.empty() || !registrations.empty()) leftOverLines(out);'
  'if (!sessions.empty() || !blocks.empty()) leftOverLines(out);'

  "emulator strict mode: an invoke refused over a refused registration not counted"
  "Checker"
  emulator/fastrpc/checker.cpp
  '    if (cause == code) ++s.counters.misuses;'
  ''
)

# quorvix-run against a baseline, its statistics, and the camera formats: each held by its
# oracle or end-to-end test.
faults+=(
  "quorvix-run latency shift: Moses' low bound one difference lower"
  "latency_shift|LatencyShift"
  tools/quorvix_run/measure/latency_shift.cpp
  '  low = static_cast<double>(d.kth(trimmed + 1));'
  '  low = static_cast<double>(d.kth(trimmed));'

  "quorvix-run latency shift: no continuity correction"
  "latency_shift|LatencyShift"
  tools/quorvix_run/measure/latency_shift.cpp
  '  const double z = (u - n1 * n2 / 2.0 - 0.5) / sd;'
  '  const double z = (u - n1 * n2 / 2.0) / sd;'

  "quorvix-run baseline gate: the slowdown judged on the shift's upper bound"
  "quorvix_run_baseline"
  tools/quorvix_run/reports/baseline_results.cpp
  '      b.shiftLowMs > *o.maxSlowdownPercent / 100.0 * b.baselineMedianMs) {'
  '      b.shiftHighMs > *o.maxSlowdownPercent / 100.0 * b.baselineMedianMs) {'

  "quorvix-run baseline: a latency verdict on fewer calls than the interval needs"
  "quorvix_run_baseline"
  tools/quorvix_run/reports/baseline_results.cpp
  '  b.latencyJudged = b.baselineTimed >= kMinLatencyCalls && b.subjectTimed >= kMinLatencyCalls;'
  '  b.latencyJudged = b.baselineTimed >= 1 && b.subjectTimed >= 1;'

  "quorvix-run raw10: the scalar loop's third pixel takes the second's low bits"
  "quorvix_run_raw_formats"
  tools/quorvix_run/inputs/raw_formats.cpp
  '    out[x + 2] = static_cast<uint16_t>((b[2] << 2) | ((low >> 4) & 3));'
  '    out[x + 2] = static_cast<uint16_t>((b[2] << 2) | ((low >> 2) & 3));'

  "quorvix-run TIFF: pages of another size read as a sequence"
  "quorvix_run_tiff"
  tools/quorvix_run/inputs/tiff_io.cpp
  '    } else if (w != firstWidth || h != firstHeight) {'
  '    } else if (false) {'
)

wanted=("$@")
picked() {
  (( ${#wanted[@]} == 0 )) && return 0
  local w
  for w in "${wanted[@]}"; do [[ "$1" == *"$w"* ]] && return 0; done
  return 1
}

echo "scratch copy: $work/tree (log: $log)"
sync_tree
if [[ ! -f "$work/tree/build/host/CMakeCache.txt" ]]; then
  (cd "$work/tree" && cmake --preset host) >>"$log" 2>&1 || { echo "configure failed, see $log"; exit 2; }
fi
build || { echo "the tree does not build unchanged, see $log"; exit 2; }
if ! failing=$(suite); then
  echo "the host suite fails without any fault planted; fix that first:"
  printf '  %s\n' $failing
  exit 2
fi

total=0
survived=0
for ((i = 0; i < ${#faults[@]}; i += 5)); do
  name=${faults[i]} tests=${faults[i + 1]} file=${faults[i + 2]} old=${faults[i + 3]} new=${faults[i + 4]}
  picked "$name" || continue
  total=$((total + 1))
  target="$work/tree/$file"
  cp -p "$target" "$work/original"
  echo "=== $name" >>"$log"
  if ! edit "$target" "$old" "$new" >>"$log" 2>&1; then
    printf 'NOT APPLIED  %s (%s no longer holds the text; update the list)\n' "$name" "$file"
    survived=$((survived + 1))
  elif ! build; then
    printf 'NO BUILD     %s (the fault does not compile; make it one that does)\n' "$name"
    survived=$((survived + 1))
  elif failing=$(suite "$tests"); then
    printf 'SURVIVED     %s\n' "$name"
    survived=$((survived + 1))
  else
    count=$(printf '%s\n' "$failing" | grep -c .)
    printf 'caught       %s (%d failing, e.g. %s)\n' "$name" "$count" "$(printf '%s\n' "$failing" | head -1)"
  fi
  # Put back with a fresh time stamp, so that the next build recompiles the file.
  cp "$work/original" "$target"
  touch "$target"
done
build >/dev/null 2>&1

echo "$((total - survived)) of $total faults caught"
(( survived == 0 ))

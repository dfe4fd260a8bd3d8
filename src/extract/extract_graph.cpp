#include "extract/extract_graph.h"

#include <cstring>

#include "api/boundary.h"
#include "extract/binary_reader.h"
#include "log/log.h"

namespace quorvix {

namespace {

// A call into the System library through its C entry. An exception it throws there (a library
// built with C++ may) is that call's failure: caught at the call, so that no unwind crosses the
// context still to be freed, and dropped inside the handler, while the library that may hold its
// type's code is still loaded. A cancellation passes. Gives false when the call threw.
template <typename Call>
bool callSystem(Call&& call, uint64_t& code) {
  try {
    code = call();
    return true;
  }
  QUORVIX_PASS_FORCED_UNWIND
  catch (...) {
    return false;  // safe: the object dies here, with the System library still loaded
  }
}

// Frees the System context held in `context`, which forgets it first: a thread cancelled at the
// end of the free finds nothing left to free. False when the free threw.
bool freeContext(const qnnsys::SystemFunctions& system, qnnsys::SystemContext& context,
                 uint64_t& code) {
  const qnnsys::SystemContext held = context;
  context = nullptr;
  return callSystem([&] { return system.systemContextFree(held); }, code);
}

// The same on a way out that has no line of its own, ignoring what the free gives.
void freeContextQuietly(const qnnsys::SystemFunctions& system, qnnsys::SystemContext& context) {
  uint64_t ignored = 0;
  (void)freeContext(system, context, ignored);
}

int32_t extractFromBinary(const qnnsys::SystemFunctions& system, const BinaryFile& source,
                          qnnsys::SystemContext& context, uint32_t* graphsCount,
                          GraphInfo*** graphsInfo,
                          uint8_t** binaryBufferRPC, RpcBuffer* binaryHolder,
                          uint32_t* binarySize, GraphFlatBuffer* flat);

}  // namespace

// The block read from the file (`source`) is a local: it goes back to rpcmem as the last act of
// every return below, after that return's line. The System library parses that block; the DSP
// gets a separate copy made at the very end.
int32_t extractGraphInfo(const SystemInterface* systemInterface, uint32_t* graphsCount,
                         GraphInfo*** graphsInfo, uint8_t** binaryBufferRPC,
                         RpcBuffer* binaryHolder, uint32_t* binarySize, GraphFlatBuffer* flat,
                         const char* filePath) {
  // An interface without its three context functions would be called through null below.
  if (systemInterface == nullptr || graphsCount == nullptr || graphsInfo == nullptr ||
      flat == nullptr || filePath == nullptr ||
      systemInterface->entries.systemContextCreate == nullptr ||
      systemInterface->entries.systemContextGetBinaryInfo == nullptr ||
      systemInterface->entries.systemContextFree == nullptr) {
    QLOGE("extractGraphInfo get invalid input (nullptr)");
    return -1;
  }
  const qnnsys::SystemFunctions& system = systemInterface->entries;

  BinaryFile source = ReadBinaryFromFile(filePath);
  if (source.lengthC == 0 || !source.buffer) {
    QLOGE("ReadBinaryFromFile failed, filePath = %s", filePath);
    return -1;
  }
  // The System context lives from its creation to its free inside extractFromBinary. A thread
  // cancelled in between (at the end of a System call, or in a log line of the copy: the log's
  // write is a cancellation point) frees it on the way out.
  qnnsys::SystemContext context = nullptr;
  int32_t result = -1;
#if QUORVIX_HAS_FORCED_UNWIND
  try {
    result = extractFromBinary(system, source, context, graphsCount, graphsInfo, binaryBufferRPC,
                               binaryHolder, binarySize, flat);
  } catch (abi::__forced_unwind&) {
    // Safe: rethrown, and a cancellation acted on disables the next, so none starts in the free.
    if (context != nullptr) freeContextQuietly(system, context);
    throw;
  }
#else
  result = extractFromBinary(system, source, context, graphsCount, graphsInfo, binaryBufferRPC,
                             binaryHolder, binarySize, flat);
#endif
  // The block read goes back as the last act, after the line of the way out taken.
  releaseRpcBuffer(source.buffer);
  return result;
}

namespace {

// Every line is written with extractGraphInfo's name, as the driver's own.
#define EXTRACT_LOGE(fmt, ...) QLOG_AS("extractGraphInfo", ANDROID_LOG_ERROR, fmt, ##__VA_ARGS__)

int32_t extractFromBinary(const qnnsys::SystemFunctions& system, const BinaryFile& source,
                          qnnsys::SystemContext& context, uint32_t* graphsCount,
                          GraphInfo*** graphsInfo, uint8_t** binaryBufferRPC,
                          RpcBuffer* binaryHolder, uint32_t* binarySize, GraphFlatBuffer* flat) {
  const uint64_t length = static_cast<uint64_t>(source.lengthC);

  // A call that throws ends the extraction without a line of its own: the caller's failure line
  // reports it.
  uint64_t code = 0;
  if (!callSystem([&] { return system.systemContextCreate(&context); }, code)) {
    if (context != nullptr) freeContextQuietly(system, context);
    return -1;
  }
  if (code != 0) {
    EXTRACT_LOGE("interface systemContextCreate function, systemContextCreate failed Error code %lu",
                 static_cast<unsigned long>(code));
    return -1;
  }

  const qnnsys::BinaryInfoRecord* binaryInfo = nullptr;
  uint64_t binaryInfoSize = 0;
  if (!callSystem(
          [&] {
            return system.systemContextGetBinaryInfo(context, source.buffer.get(), length,
                                                     &binaryInfo, &binaryInfoSize);
          },
          code)) {
    freeContextQuietly(system, context);
    return -1;
  }
  if (code != 0) {
    freeContextQuietly(system, context);
    EXTRACT_LOGE("interface systemContextGetBinaryInfo function, failed Error code %lu",
                 static_cast<unsigned long>(code));
    return -1;
  }

  // The binary-info record lives in the context, so the copy must be made before the free.
  const bool copied = copyMetadataToGraphsInfo(binaryInfo, graphsInfo, graphsCount);
  const bool freeReturned = freeContext(system, context, code);
  if (!copied) {
    EXTRACT_LOGE("interface copyMetadataToGraphsInfo function, failed Error code %lu \n", 0ul);
    return -1;
  }
  if (!freeReturned || code != 0) {
    // The caller discards its handle after a failure without looking at the list; released
    // here so that it does not leak. A free that threw has no line of its own.
    (void)freeGraphsInfo(graphsInfo, *graphsCount);
    if (freeReturned) {
      EXTRACT_LOGE("interface systemContextFree function, failed Error code %lu \n",
                   static_cast<unsigned long>(code));
    }
    return -1;
  }
  // A binary without graphs has no graph 0 to describe, and the DSP would receive a record
  // that nothing filled.
  if (*graphsCount == 0) {
    (void)freeGraphsInfo(graphsInfo, *graphsCount);
    EXTRACT_LOGE("the context binary describes no graph, nothing to hand to the DSP");
    return -1;
  }

  (void)CopyGraphInfo2FlatBuffer_4CDSP(flat, *graphsInfo);

  if (freeGraphsInfo(graphsInfo, *graphsCount) != 0) {
    EXTRACT_LOGE("---AP: cache_buffer::freeGraphsInfo [QnnGenerated] failed \n");
    return -1;
  }

  // The holder's previous block is dropped before the new one is taken, so that no more than
  // two blocks of the binary's length exist at any moment.
  releaseRpcBuffer(*binaryHolder);
  *binaryHolder = allocRpcBuffer(static_cast<int32_t>(source.lengthC));
  if (!*binaryHolder) {
    EXTRACT_LOGE("[QUORVIX] extractGraphInfo sharedPtr is nullptr \n");
    return -1;
  }

  *binaryBufferRPC = binaryHolder->get();
  std::memcpy(binaryHolder->get(), source.buffer.get(), static_cast<size_t>(length));
  *binarySize = static_cast<uint32_t>(source.lengthC);
  return 0;
}

}  // namespace
}  // namespace quorvix

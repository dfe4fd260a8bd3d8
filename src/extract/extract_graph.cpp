#include "extract/extract_graph.h"

#include <cstring>

#include "extract/binary_reader.h"
#include "log/log.h"

namespace quorvix {

namespace {

// The System context, freed on every way out of extraction: the paths below free it at the
// point their order puts it, and a thread cancelled in a log line of the copy (the log's write is
// a cancellation point) unwinds through here before that point.
class SystemContextOwner {
 public:
  SystemContextOwner(const qnnsys::SystemFunctions& system, qnnsys::SystemContext context) noexcept
      : system_(system), context_(context) {}
  ~SystemContextOwner() {
    if (context_ != nullptr) (void)system_.systemContextFree(context_);
  }
  SystemContextOwner(const SystemContextOwner&) = delete;
  SystemContextOwner& operator=(const SystemContextOwner&) = delete;
  qnnsys::SystemContext get() const noexcept { return context_; }
  uint64_t free() noexcept {
    const qnnsys::SystemContext context = context_;
    context_ = nullptr;
    return system_.systemContextFree(context);
  }

 private:
  const qnnsys::SystemFunctions& system_;
  qnnsys::SystemContext context_;
};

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

  const BinaryFile source = ReadBinaryFromFile(filePath);
  if (source.lengthC == 0 || !source.buffer) {
    QLOGE("ReadBinaryFromFile failed, filePath = %s", filePath);
    return -1;
  }
  const uint64_t length = static_cast<uint64_t>(source.lengthC);

  qnnsys::SystemContext created = nullptr;
  uint64_t code = system.systemContextCreate(&created);
  if (code != 0) {
    QLOGE("interface systemContextCreate function, systemContextCreate failed Error code %lu",
          static_cast<unsigned long>(code));
    return -1;
  }
  SystemContextOwner context(system, created);

  const qnnsys::BinaryInfoRecord* binaryInfo = nullptr;
  uint64_t binaryInfoSize = 0;
  code = system.systemContextGetBinaryInfo(context.get(), source.buffer.get(), length, &binaryInfo,
                                           &binaryInfoSize);
  if (code != 0) {
    (void)context.free();
    QLOGE("interface systemContextGetBinaryInfo function, failed Error code %lu",
          static_cast<unsigned long>(code));
    return -1;
  }

  // The binary-info record lives in the context, so the copy must be made before the free.
  const bool copied = copyMetadataToGraphsInfo(binaryInfo, graphsInfo, graphsCount);
  code = context.free();
  if (!copied) {
    QLOGE("interface copyMetadataToGraphsInfo function, failed Error code %lu \n", 0ul);
    return -1;
  }
  if (code != 0) {
    // The caller discards its handle after a failure without looking at the list; released
    // here so that it does not leak.
    (void)freeGraphsInfo(graphsInfo, *graphsCount);
    QLOGE("interface systemContextFree function, failed Error code %lu \n",
          static_cast<unsigned long>(code));
    return -1;
  }
  // A binary without graphs has no graph 0 to describe, and the DSP would receive a record
  // that nothing filled.
  if (*graphsCount == 0) {
    (void)freeGraphsInfo(graphsInfo, *graphsCount);
    QLOGE("the context binary describes no graph, nothing to hand to the DSP");
    return -1;
  }

  (void)CopyGraphInfo2FlatBuffer_4CDSP(flat, *graphsInfo);

  if (freeGraphsInfo(graphsInfo, *graphsCount) != 0) {
    QLOGE("---AP: cache_buffer::freeGraphsInfo [QnnGenerated] failed \n");
    return -1;
  }

  // The holder's previous block is dropped before the new one is taken, so that no more than
  // two blocks of the binary's length exist at any moment.
  binaryHolder->reset();
  *binaryHolder = allocRpcBuffer(static_cast<int32_t>(source.lengthC));
  if (!*binaryHolder) {
    QLOGE("[QUORVIX] extractGraphInfo sharedPtr is nullptr \n");
    return -1;
  }

  *binaryBufferRPC = binaryHolder->get();
  std::memcpy(binaryHolder->get(), source.buffer.get(), static_cast<size_t>(length));
  *binarySize = static_cast<uint32_t>(source.lengthC);
  return 0;
}

}  // namespace quorvix

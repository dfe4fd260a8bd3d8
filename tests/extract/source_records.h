// Small in-memory source records, laid out as the System library hands them out, for tests of
// the copy and the flat record. Everything a record points to is kept alive by the builder.
#pragma once

#include <android/log.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/qnn_system.h"

namespace quorvix::test {

class SourceRecords {
 public:
  // A version-1 tensor with the given id and name, every other field zero and no arrays.
  qnnsys::TensorRecord tensor(uint32_t id, const std::string& name) {
    qnnsys::TensorRecord t;
    std::memset(&t, 0, sizeof(t));
    t.version = 1;
    t.id = id;
    t.name = text(name);
    return t;
  }
  char* text(const std::string& s) {
    texts_.emplace_back(s.begin(), s.end());
    texts_.back().push_back('\0');
    return texts_.back().data();
  }
  uint32_t* dims(std::vector<uint32_t> values) {
    dims_.push_back(std::move(values));
    return dims_.back().data();
  }
  qnnsys::ScaleOffset* pairs(std::vector<qnnsys::ScaleOffset> values) {
    pairs_.push_back(std::move(values));
    return pairs_.back().data();
  }
  const qnnsys::TensorRecord* tensors(std::vector<qnnsys::TensorRecord> values) {
    tensors_.push_back(std::move(values));
    return tensors_.back().data();
  }
  qnnsys::GraphInfoRecord graph(const char* name, const qnnsys::TensorRecord* inputs,
                                uint32_t numInputs, const qnnsys::TensorRecord* outputs,
                                uint32_t numOutputs, uint32_t version = 1) {
    qnnsys::GraphInfoRecord g;
    std::memset(&g, 0, sizeof(g));
    g.version = version;
    g.graphName = name != nullptr ? text(name) : nullptr;
    g.numInputs = numInputs;
    g.inputs = inputs;
    g.numOutputs = numOutputs;
    g.outputs = outputs;
    return g;
  }
  const qnnsys::GraphInfoRecord* graphs(std::vector<qnnsys::GraphInfoRecord> values) {
    graphs_.push_back(std::move(values));
    return graphs_.back().data();
  }
  static qnnsys::BinaryInfoRecord binaryInfo(uint32_t version,
                                             const qnnsys::GraphInfoRecord* graphs,
                                             uint32_t numGraphs) {
    qnnsys::BinaryInfoRecord b;
    std::memset(&b, 0, sizeof(b));
    b.version = version;
    b.numGraphs = numGraphs;
    b.graphs = graphs;
    return b;
  }

 private:
  std::deque<std::vector<char>> texts_;
  std::deque<std::vector<uint32_t>> dims_;
  std::deque<std::vector<qnnsys::ScaleOffset>> pairs_;
  std::deque<std::vector<qnnsys::TensorRecord>> tensors_;
  std::deque<std::vector<qnnsys::GraphInfoRecord>> graphs_;
};

// Expected library log records, with the line number masked as maskLineNumbers does.
inline LogRecord errorLine(std::string text) {
  return {ANDROID_LOG_ERROR, kLibraryTag, std::move(text)};
}
inline LogRecord infoLine(std::string text) {
  return {ANDROID_LOG_INFO, kLibraryTag, std::move(text)};
}
// What the library logged since the capture began, line numbers masked.
inline std::vector<LogRecord> libraryLog(const LogCapture& capture) {
  return maskLineNumbers(capture.recordsWithTag(kLibraryTag));
}

}  // namespace quorvix::test

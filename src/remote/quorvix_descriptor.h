// The static description of the remote interface `quorvix`, in the descriptor form that the
// FastRPC interface compiler emits beside a stub. Nothing in the library reads it at run time;
// it travels with the stub so that tools which inspect the library see the interface, and a test
// holds it against the marshalling code so that the two cannot drift apart.
#pragma once

#include <cstdint>

namespace quorvix::descriptor {

struct TypeRecord;

// First word of a type record's type-specific part: the element type of a sequence, or a plain
// value (0, or the marker that handle types carry).
union TypeWord {
  constexpr explicit TypeWord(uintptr_t v) : value(v) {}
  constexpr explicit TypeWord(const TypeRecord* element) : elementType(element) {}
  uintptr_t value;
  const TypeRecord* elementType;
};

// One record per kind of parameter, shared by every parameter of that kind.
struct TypeRecord {
  uint32_t nativeSize;
  TypeWord word0;
  uintptr_t word1;
  uint8_t typeCode;
  uint8_t nativeAlignment;
  uint8_t direction;  // kIn or kRout
  uint8_t reserved;   // 0 in every record
};

constexpr uint8_t kIn = 0;
constexpr uint8_t kRout = 3;

constexpr uint8_t kTypeCodeHandle = 0;
constexpr uint8_t kTypeCodeInteger = 2;
constexpr uint8_t kTypeCodeString = 4;
constexpr uint8_t kTypeCodeSequence = 9;
constexpr uintptr_t kHandleMarker = 0xDEADC0DE;

struct MethodRecord {
  uint32_t scalars;  // the invoke scalars word without the method number (bits 24-28 zero)
  uint32_t primaryInputSize;
  uint32_t primaryOutputSize;
  uint32_t argumentBound;
  uint32_t paramCount;
  const TypeRecord* const* params;  // paramCount entries, in parameter order; null when none
  uint8_t primaryInputAlignment;
  uint8_t primaryOutputAlignment;
};

struct InterfaceRecord {
  uint32_t methodCount;
  const MethodRecord* const* methods;  // in method-number order
  uint32_t secondCount;                // always 0
  const MethodRecord* const* secondMethods;  // always null
  const uint16_t* methodStart;  // per method: index of its name in nameOffsets
  const uint16_t* nameOffsets;  // per method: its name, then its parameter names
  const char* names;            // the pool of NUL-terminated names
};

constexpr uint32_t kMethodCount = 5;
constexpr uint32_t kNameCount = 27;
constexpr uint32_t kNamePoolSize = 231;

// The interface record. Read-only; valid for the life of the process.
const InterfaceRecord& quorvixInterface();

}  // namespace quorvix::descriptor

// The shipped library's dynamic symbol table, read from the ELF file itself: it must export the
// three entry points and nothing else, and bind the debug hooks weakly so that it loads on a
// device whose runtime lacks them.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

struct DynamicSymbols {
  std::set<std::string> defined;    // "name TYPE" of every defined, non-local symbol
  std::set<std::string> undefined;  // "name BINDING" of every undefined symbol
};

template <typename T>
bool readAt(const std::vector<char>& file, uint64_t offset, T& out) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, file.data() + offset, sizeof(T));
  return true;
}

const char* typeName(unsigned type) {
  switch (type) {
    case STT_NOTYPE: return "NOTYPE";
    case STT_OBJECT: return "OBJECT";
    case STT_FUNC: return "FUNC";
    case STT_TLS: return "TLS";
    case STT_GNU_IFUNC: return "IFUNC";
    default: return "OTHER";
  }
}

::testing::AssertionResult readDynamicSymbols(const char* path, DynamicSymbols& out) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file{std::istreambuf_iterator<char>(in), {}};
  Elf64_Ehdr eh;
  if (!readAt(file, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return ::testing::AssertionFailure() << path << " is not a 64-bit ELF file";
  }
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh, strings;
    if (!readAt(file, eh.e_shoff + uint64_t{i} * eh.e_shentsize, sh)) {
      return ::testing::AssertionFailure() << "section header " << i << " out of the file";
    }
    if (sh.sh_type != SHT_DYNSYM) continue;
    if (!readAt(file, eh.e_shoff + uint64_t{sh.sh_link} * eh.e_shentsize, strings)) {
      return ::testing::AssertionFailure() << "string table header out of the file";
    }
    for (uint64_t s = 1; s < sh.sh_size / sizeof(Elf64_Sym); ++s) {  // entry 0 is the null symbol
      Elf64_Sym sym;
      if (!readAt(file, sh.sh_offset + s * sizeof(Elf64_Sym), sym) ||
          sym.st_name >= strings.sh_size) {
        return ::testing::AssertionFailure() << "symbol " << s << " out of the file";
      }
      const uint64_t nameAt = strings.sh_offset + sym.st_name;
      const std::string name(file.data() + nameAt, strnlen(file.data() + nameAt,
                                                            file.size() - nameAt));
      const unsigned binding = ELF64_ST_BIND(sym.st_info);
      if (sym.st_shndx == SHN_UNDEF) {
        out.undefined.insert(name + (binding == STB_WEAK ? " WEAK" : " GLOBAL"));
      } else if (binding != STB_LOCAL) {
        out.defined.insert(name + " " + typeName(ELF64_ST_TYPE(sym.st_info)));
      }
    }
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << path << " has no dynamic symbol table";
}

TEST(Exports, OnlyTheThreeEntryPoints) {
  DynamicSymbols symbols;
  ASSERT_TRUE(readDynamicSymbols(QUORVIX_CDSP_PATH, symbols));
  // A whole-set comparison: any other function, any variable and any C++ (mangled) name fail it.
  EXPECT_EQ(symbols.defined, (std::set<std::string>{"QnnDspAlgoDeinit FUNC", "QnnDspAlgoInit FUNC",
                                                   "QnnDspAlgoProcess FUNC"}));
}

TEST(Exports, DebugHooksAreWeak) {
  DynamicSymbols symbols;
  ASSERT_TRUE(readDynamicSymbols(QUORVIX_CDSP_PATH, symbols));
  for (const char* hook : {"HAP_debug_runtime", "HAP_debug_v2"}) {
    EXPECT_EQ(symbols.undefined.count(std::string(hook) + " WEAK"), 1u) << hook;
    EXPECT_EQ(symbols.undefined.count(std::string(hook) + " GLOBAL"), 0u) << hook;
  }
}

}  // namespace

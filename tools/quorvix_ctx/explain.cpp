// quorvix-ctx explain CODE...: looks codes up in the one table of the emulator's result codes.
// The values come from the headers that define them, so a code that changes there changes here.
#include "explain.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fastrpc/emu_control.h"
#include "qnn_system/emu_system_control.h"
#include "skel/skel_status.h"

namespace quorvix_ctx {
namespace {

// These three pointers are shared by the table's rows. CodeInfo keeps plain pointers and copies no
// text, so whatever a row names must live as long as the program, as string literals do.
constexpr const char* kRpc = "FastRPC emulator (libcdsprpc.so)";
constexpr const char* kSkel = "reference skeleton (libquorvix_skel.so)";
constexpr const char* kSys = "emulated System library (libQnnSystem.so)";

// Brace initialisation refuses to narrow an int into the unsigned `code` field unless it is a
// constant known to fit, so the conversion is spelled out here. It sign-extends: -1 would become
// 0xffffffffffffffff, not 0xffffffff.
uint64_t u(int code) { return static_cast<uint64_t>(code); }

// Decimal, as the library logs nErr and System codes; 0x then hexadecimal digits, as it logs
// backend_init, deinit and close codes. Nothing else: "1e3" or "5b0c" without 0x would read as
// hexadecimal to one person and as a typo to another, so it is refused, as the help says.
bool parseCode(const std::string& text, uint64_t& out) {
  std::string digits = text;
  int base = 10;
  // The prefix counts only when something follows it. A bare "0x" stays in base 10 and is refused
  // below for its 'x'. "0x5b0c" becomes "5b0c" in base 16, which is 23308.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
    base = 16;
  }
  // An empty text must be refused here: the character check below finds nothing wrong with it, and
  // strtoull would turn it into code 0. Leading zeros count towards the limit; sixteen hexadecimal
  // digits fill 64 bits exactly.
  if (digits.empty() || digits.size() > 16) return false;
  const char* allowed = base == 10 ? "0123456789" : "0123456789abcdefABCDEF";
  // strtoull alone is too lenient: it skips leading spaces, accepts a sign and stops quietly at
  // the first character it cannot use, so "12abc" would read as 12 and "-1" would wrap round to
  // the largest value. A second prefix, as in "0x0x5", is refused here too.
  if (digits.find_first_not_of(allowed) != std::string::npos) return false;
  // Twenty decimal digits can exceed 64 bits.
  errno = 0;
  // The base is passed explicitly, so a leading zero does not mean octal: "010" is ten. strtoull
  // leaves errno alone on success, which is why it is cleared first and can be tested afterwards.
  out = std::strtoull(digits.c_str(), nullptr, base);
  return errno == 0;
}

void print(std::ostream& out, const CodeInfo& c) {
  // The longest text is 20 decimal digits, the 5 characters of " = 0x", 16 hexadecimal digits and
  // the terminator: 42 bytes.
  char number[64];
  // The casts make the arguments match %llu and %llx on platforms where uint64_t is unsigned long.
  // Formatting here rather than with std::hex leaves the caller's stream flags as they were.
  std::snprintf(number, sizeof number, "%llu = 0x%llx", static_cast<unsigned long long>(c.code),
                static_cast<unsigned long long>(c.code));
  out << number << ": " << c.name << ", " << c.component << ": " << c.meaning << "\n";
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid and later
// calls cost nothing. Row order is the order in which explainTool prints, both for the whole table
// and for several matches of one code.
const std::vector<CodeInfo>& resultCodes() {
  static const std::vector<CodeInfo> codes = {
      {u(emu::kErrBadUri), kRpc, "kErrBadUri",
       "open: the URI is not file:///<skeleton>?<entry>&_modver=<v>&_dom=<d>"},
      {u(emu::kErrBadDomain), kRpc, "kErrBadDomain", "open: a domain other than cdsp"},
      {u(emu::kErrNoSkeleton), kRpc, "kErrNoSkeleton",
       "open: the skeleton file is not in the DSP library path (QUORVIX_EMU_DSP_PATH), or does "
       "not load"},
      {u(emu::kErrNoEntry), kRpc, "kErrNoEntry",
       "open: the skeleton file defines no such invoke entry (a function "
       "<interface>_skel_handle_invoke of the file itself)"},
      {u(emu::kErrBadHandle), kRpc, "kErrBadHandle",
       "invoke, close: no open session has the handle"},
      {u(emu::kErrBadArgs), kRpc, "kErrBadArgs",
       "a null URI or handle pointer, a null argument array with arguments, or a null buffer "
       "with a length"},
      {u(emu::kErrNoMemory), kRpc, "kErrNoMemory",
       "no memory for the copies of a call, or a buffer to copy longer than 2^40 bytes"},
      {u(emu::kErrBadMethod), kRpc, "kErrBadMethod",
       "invoke of method 0 or 1, which only open and close reach"},
      {u(emu::kErrConnectionLost), kRpc, "kErrConnectionLost",
       "the DSP restarted under the session: close it and open a new one"},
      {u(emu::kErrVersionMismatch), kRpc, "kErrVersionMismatch",
       "open: the skeleton implements another interface version than the URI's _modver"},
      {u(emu::kErrBufferOverrun), kRpc, "kErrBufferOverrun",
       "invoke: a buffer starts in an rpcmem block or registered region and runs past its end "
       "(a size field larger than the block); refused before the skeleton runs"},
      {u(emu::kErrReleasedBuffer), kRpc, "kErrReleasedBuffer",
       "invoke: a buffer lies in an rpcmem block that rpcmem_free released; refused before the "
       "skeleton runs"},
      {u(emu::kErrUnmappedBuffer), kRpc, "kErrUnmappedBuffer",
       "invoke: a buffer to copy is not mapped memory, or an input that cannot be read or an "
       "output that cannot be written; refused before anything reads it"},
      {u(emu::kErrBadRegistration), kRpc, "kErrBadRegistration",
       "strict mode: the call uses a buffer whose registration was refused (not shared memory, "
       "or another block's descriptor); the line of remote_register_buf says why"},
      {u(emu::kErrBusySession), kRpc, "kErrBusySession",
       "strict mode: a call on a session while another call on it is still running"},
      {u(skel::kBadMethod), kSkel, "kBadMethod", "the scalars word names a method above 4"},
      {u(skel::kBadScalars), kSkel, "kBadScalars", "the scalars word is not the method's own"},
      {u(skel::kShortBlock), kSkel, "kShortBlock",
       "no argument array, or a primary-input block shorter than its layout"},
      {u(skel::kShortBuffer), kSkel, "kShortBuffer",
       "a buffer shorter than the length its block announces"},
      {u(skel::kBadString), kSkel, "kBadString",
       "a string of length 0, or one whose last announced byte is not its terminator"},
      {u(skel::kBadHandle), kSkel, "kBadHandle", "no open session of the skeleton has the handle"},
      {u(skel::kNotReady), kSkel, "kNotReady",
       "a frame or deinit before backend_init or after deinit"},
      {u(skel::kAlreadyInitialized), kSkel, "kAlreadyInitialized",
       "a second backend_init on one session"},
      {u(skel::kBadBinary), kSkel, "kBadBinary",
       "the context binary does not parse or has no graph"},
      {u(skel::kRecordMismatch), kSkel, "kRecordMismatch",
       "the 136-byte record does not describe the binary's graph 0"},
      {u(skel::kBadBitWidth), kSkel, "kBadBitWidth",
       "imgBitWidth outside 1..16 while the model runs"},
      {u(skel::kFrameMismatch), kSkel, "kFrameMismatch",
       "the frame's inWidth x inHeight or element counts are not the model's input tensor [1, "
       "H, W, 1]"},
      {u(skel::kOverlap), kSkel, "kOverlap",
       "input and output images overlap without being the same buffer"},
      {u(skel::kNoMemory), kSkel, "kNoMemory", "an allocation of the skeleton failed"},
      {u(skel::kInternal), kSkel, "kInternal", "any other failure of the skeleton"},
      {emusys::kErrNullArgument, kSys, "null argument", "a null pointer argument"},
      {emusys::kErrBadContext, kSys, "bad context",
       "a context that the library did not create or has freed"},
      {emusys::kErrMalformedBinary, kSys, "malformed binary",
       "the binary does not parse as a context binary of the emulator (its stderr line names "
       "the offset and field)"},
      {emusys::kErrNoMemory, kSys, "no memory", "an allocation failed"},
      {emusys::kErrWrongProvider, kSys, "wrong provider",
       "a function of a provider whose System API version is not 1.x with x at least 1"},
      {emusys::kErrNotSupported, kSys, "not supported", "function-table entry 2"},
      {emusys::kErrBadEnvironment, kSys, "bad environment",
       "QUORVIX_EMU_SYS_PROVIDERS or QUORVIX_EMU_SYS_FAIL does not parse"},
      {emusys::kErrInjected, kSys, "injected",
       "a failure injected by QUORVIX_EMU_SYS_FAIL without a code of its own"},
  };
  return codes;
}

// Arguments are handled from left to right and printed as they are met, so output for earlier
// codes stands even when a later argument ends the run.
int explainTool(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  if (argc < 2) {
    for (const CodeInfo& c : resultCodes()) print(out, c);
    return 0;
  }
  // Once set to 1 by an unknown code, this is not reset by a known one after it: the remaining
  // codes are still looked up, and the run still ends with 1.
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string text = argv[i];
    if (text == "-h" || text == "--help") {
      out << "Usage: quorvix-ctx explain [CODE...]\n"
             "Prints the name and meaning of each result code (decimal, or hexadecimal with 0x);\n"
             "without a code, every code of the emulator, the skeleton and the System library.\n";
      return 0;
    }
    uint64_t code = 0;
    // Text that is no number stops the run at once, unlike an unknown code, and the arguments
    // after it are not looked at.
    if (!parseCode(text, code)) {
      err << "quorvix-ctx explain: \"" << text
          << "\" is not a code: give it in decimal (23308) or hexadecimal (0x5b0c)\n";
      return 3;
    }
    bool known = false;
    // The search goes on after a match. The components define their values in separate headers, so
    // one value may stand in several rows, and each of them is printed.
    for (const CodeInfo& c : resultCodes()) {
      // Numbers are compared, not spellings, so 23308, 0x5b0c and 0X5B0C find the same rows.
      if (c.code == code) {
        print(out, c);
        known = true;
      }
    }
    if (!known) {
      err << "quorvix-ctx explain: " << code << " is not a code of the FastRPC emulator, the "
          << "reference skeleton or the emulated System library; a device's own codes are "
          << "the platform's\n";
      status = 1;
    }
  }
  return status;
}

}  // namespace quorvix_ctx

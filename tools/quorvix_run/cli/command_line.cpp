// The command line: every option with its help, read into Options. What is typed is kept as
// typed; the defaults that depend on the machine are settled later (settle.h).
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "image_io.h"

namespace quorvix_run {
namespace {

// The command line as a shell takes it back: words with anything but plain characters quoted.
std::string commandLine(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    // The program's name stands in for argv[0], so the path it was started by does not show in the
    // result.
    const std::string word = i == 0 ? "quorvix-run" : argv[i];
    // An empty argument does not count as plain: left unquoted it would vanish from the line and
    // the words after it would move up by one.
    const bool plain = !word.empty() &&
                       word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_./=:,+%@") == std::string::npos;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote in the word closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += (i == 0 ? "" : " ") + (plain ? word : quoted + "'");
  }
  return line;
}

// A gate's bound: a finite decimal number of 0 or more. NaN compares false with every figure, so
// a gate of NaN would never fire; CLI::NonNegativeNumber lets it through, and prints its upper
// end, the largest double, in 309 digits. strtod also reads hexadecimal ("0x10" is 16) and
// "infinity", which nobody means as a percentage: only digits, one point and an exponent pass.
bool decimalNumber(const std::string& value) {
  // Built on first use and kept, since compiling a regex costs far more than matching a short
  // word. The optional sign lets -5 through to the caller's range test; a lone point or "5%" does
  // not match, as regex_match needs the whole text to fit.
  static const std::regex decimal(R"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)");
  return std::regex_match(value, decimal);
}

// Builds the check for both gate options. CLI11 takes an empty string from a validator as
// acceptance and other text as the error to print. The unit is captured by value because the
// validator is stored in the option and runs after this call has returned.
CLI::Validator gateBound(const std::string& unit) {
  return CLI::Validator(
      [unit](std::string& value) {
        // Text that is no decimal number becomes -1, so the one test below refuses it together
        // with real negatives. isfinite still matters: 1e999 fits the pattern, yet strtod turns it
        // into infinity.
        const double d = decimalNumber(value) ? std::strtod(value.c_str(), nullptr) : -1;
        return std::isfinite(d) && d >= 0
                   ? std::string()
                   : "Value " + value + " is no bound: give a decimal number of 0 or more, such as 5 or 0.5 (" +
                         unit + ")";
      },
      "0 or more (" + unit + ")");
}

}  // namespace

// Binds the options to fields of o and then parses, so what was not typed keeps its default from
// Options. Rules between options, such as a baseline option without --baseline, are left to
// settleOptions, which has to run afterwards. When a status is returned, framesGiven,
// bitWidthGiven, rawFormat and commandLine have not been set from the command line, so o is not
// ready for a run.
std::optional<int> parseCommandLine(int argc, char** argv, Options& o) {
  CLI::App app{
      "Runs the Quorvix image algorithm on 16-bit images: Init, a number of frames, Deinit.\n"
      "Without arguments it runs the demo: the demo model on a noisy test chart of the model's\n"
      "size, with the PSNR of the noisy input and of the output against the clean chart."};
  // The codes 1, 3, 4 and 141 described here are the kExit constants of options.h written out by
  // hand; a change to one has to be made in both places.
  app.footer(
      "Every file is written beside its name and renamed over it once whole: a file appears\n"
      "whole or not at all, and nothing is replaced before Init has run. Inputs and outputs\n"
      "are checked before Init.\n"
      "Exit codes: 0 done (and every output within --tolerance of --expect); 1 a failure, said\n"
      "on stderr (from a failed Init on the log file, the --trace and the --report are\n"
      "written, after Init also the --json summary, the --timings and a pattern's files of\n"
      "the frames done; every other file stays as it was); 3 an output differs from --expect\n"
      "by more than --tolerance (after Deinit; everything written); 4 against a --baseline, a\n"
      "gate (--max-slowdown, --max-quality-loss) was exceeded (after Deinit; every output and\n"
      "report written as in a run that passes; 3 comes before 4); 130 or 143 SIGINT or\n"
      "SIGTERM: the running frame ends, Deinit runs, and what exit code 1 leaves is written,\n"
      "marked interrupted (a second signal ends the run at once: a file already renamed is\n"
      "whole, every other stays as it was); 141 standard output's reader closed the pipe on a\n"
      "run that would have ended with 0 (everything written); any other value is a\n"
      "command-line error. The --json summary holds the exit code.");
  // A single side may be as long as the whole pixel limit, since the other may be 1; the product
  // of the two is not tested in this function.
  const uint32_t maxSide = static_cast<uint32_t>(kMaxFramePixels);
  app.add_option("input", o.input,
                 "16-bit grayscale input: an image (.png, .pgm (P5), .tif/.tiff or raw), a folder "
                 "of images taken in name order, a raw file of several frames, or a TIFF of "
                 "several pages (uncompressed, LZW or Deflate; strips or tiles)");
  // Stays empty when not typed; settleOptions then fills in the default path. The name or pattern
  // is also parsed there, so a bad one is refused after this parse, not by it.
  app.add_option("-o,--output", o.output,
                 "Output image: .png, .pgm, .tif/.tiff (uncompressed), or raw (.raw, .bin, a device "
                 "or a pipe) by extension; any other name is refused. For a sequence: a pattern "
                 "with one %d field in the file's name, at most 9 wide (out_%04d.png), one TIFF "
                 "of a page a frame, or one raw file of every frame; %% is a % (default: "
                 "quorvix-run-out.png in the current "
                 "directory, or in the temporary directory)");
  app.add_option("--context", o.context, "Cached context binary (default: the demo model)");
  // capture_default_str reads the bound field at this moment for the help text, so the defaults
  // must already be in o when this function is called.
  app.add_option("--backend", o.backend, "Backend library path handed to the DSP")
      ->capture_default_str();
  app.add_option("--library", o.library,
                 "The library to load (default: the one built beside this program)");
  app.add_option("--log-file", o.logFile, "Write the library's log to this file");
  app.add_option("--save-input", o.saveInput, "Also write the (first) input frame to this file");
  app.add_option("--save-clean", o.saveClean, "Demo: also write the clean test chart");
  app.add_option("--expect", o.expect,
                 "Reference output, as the input is given (one frame, or one per input frame): "
                 "print the max abs diff, the differing pixels, the first one, the PSNR and the SSIM "
                 "(the mean of the frames')");
  // Samples have 16 bits, so 65535 is the largest possible difference and accepts everything; the
  // default 0 demands equal pixels. A difference equal to the tolerance still passes, as
  // Comparison::add counts only larger ones as outside.
  app.add_option("--tolerance", o.tolerance, "Largest accepted absolute difference from --expect")
      ->check(CLI::Range(0u, 65535u))
      ->capture_default_str();
  app.add_option("--diff", o.diff,
                 "8-bit picture of |output - reference|, the largest difference white");
  app.add_option("--side-by-side", o.sideBySide,
                 "8-bit picture of input, output (and reference) side by side, each labelled "
                 "(demo: clean, noisy, output; default quorvix-run-side-by-side.png)");
  app.add_option("--timings", o.timings,
                 "CSV of every frame call: index,microseconds,result, and instance (baseline or "
                 "subject) in a run with a --baseline (-: standard output, the report then goes "
                 "to stderr)");
  app.add_option("--json", o.json,
                 "The whole summary as JSON, comparison and exit code included (-: standard "
                 "output, the report then goes to stderr)");
  app.add_option("--trace", o.trace,
                 "The run's timeline as trace-event JSON for Perfetto's viewer or chrome://tracing: "
                 "per thread each frame's reading, the library call (on a host with the "
                 "emulator's steps inside), comparing and writing; Init, Deinit, restarts and "
                 "recoveries");
  app.add_option("--report", o.report,
                 "One self-contained HTML page of the run: latency plots, PSNR and SSIM per frame "
                 "and the worst frame's pictures (with --expect), the library's log (demo default: "
                 "quorvix-run-report.html beside the output)");
  app.add_option("--baseline", o.baseline,
                 "Context binary of a baseline A to run beside --context (B, the subject) in one "
                 "process: the same frames and parameters, the calls interleaved A B B A, then B's "
                 "latency and pictures against A's; every other option is B's");
  app.add_option("--baseline-library", o.baselineLibrary,
                 "The library A runs on (default: --library, the subject's)");
  app.add_option("--baseline-output", o.baselineOutput,
                 "A's outputs, as -o writes B's (default: none written)");
  // The field is an optional because 0 is a valid gate: typing 0 sets one, leaving the option out
  // sets none.
  app.add_option("--max-slowdown", o.maxSlowdownPercent,
                 "With --baseline: exit 4 when the lower 95 % bound of B's latency shift exceeds "
                 "PCT % of A's median (needs --frames 10 or more)")
      ->check(gateBound("percent"));
  app.add_option("--max-quality-loss", o.maxQualityLossDb,
                 "With --baseline and --expect: exit 4 when B's PSNR against the reference is "
                 "below A's by more than DB")
      ->check(gateBound("dB"));
  // The range starts at 1 while the field starts at 0, so a 0 after the parse means that no width
  // was typed. The check runs on typed values, not on the default.
  app.add_option("--width", o.width, "Width of a raw input image")
      ->check(CLI::Range(uint32_t{1}, maxSide));
  app.add_option("--height", o.height, "Height of a raw input image")
      ->check(CLI::Range(uint32_t{1}, maxSide));
  // The option is kept so that it can be asked after the parse whether it was typed: the value
  // alone cannot tell a typed 30 from the default 30.
  CLI::Option* framesOption = app.add_option(
      "--frames", o.frames,
      "Frames to process (default: each frame of a sequence once; one image 30 times, for the "
      "latency, or once with --expect, which compares one image's output once however often it "
      "runs, but 30 times with --baseline; the demo 30 times); more than a sequence holds loops over it")
      ->check(CLI::Range(1u, 1000000u))
      ->capture_default_str();
  // 0 cannot be typed and so marks a size left to settleBuffers, which takes the smallest of 64,
  // workers + 2 and frames: 8 workers and 30 frames give 10 pairs, 8 workers and 4 frames give 4.
  app.add_option("--buffers", o.buffers,
                 "Shared-memory buffer pairs in the pool: the frames in flight, read ahead of the "
                 "running frame and compared and written behind it (default: 2 more than "
                 "--workers, at most 64)")
      ->check(CLI::Range(1u, kMaxBuffers));
  app.add_option("--png-level", o.pngLevel,
                 "Compression of the 16-bit PNGs that -o writes: 0 stores the samples (fastest, "
                 "largest), 1 Huffman codes only (default: 4 to 22 times faster than libpng's "
                 "default for files at most 3 % larger), 2 to 9 zlib's levels (6: libpng's "
                 "default; 9: smallest, slowest)")
      ->check(CLI::Range(0u, kMaxPngLevel));
  app.add_option("--workers", o.workers,
                 "Threads that read, compare and write frames while the library's calls run on "
                 "their own thread; the outputs do not depend on it (default: one per usable CPU)")
      ->check(CLI::Range(1u, 1024u));
  app.add_option("--recover", o.recover,
                 "When a frame fails: Deinit, Init and retry it, at most this many times in a row")
      ->check(CLI::Range(0u, 1000u))
      ->capture_default_str();
  app.add_option("--seed", o.seed, "Demo: seed of the noise")->capture_default_str();
  app.add_option("--noise", o.noise, "Demo: noise sigma in percent of the range")
      ->check(CLI::Validator(
          [](std::string& value) {
            // CLI::Range would print its bounds as "0.000000 to 50.000000".
            const double d = std::strtod(value.c_str(), nullptr);
            // NaN fails both comparisons and so is refused like a value outside the range.
            return d >= 0 && d <= 50 ? std::string()
                                     : "Value " + value + " not in range 0 to 50 (percent)";
          },
          "0 to 50"))
      ->capture_default_str();
  app.add_option("--run-model", o.runModel, "1: run the model; 0: pass the frame through")
      ->check(CLI::Range(0, 1))
      ->capture_default_str();
  // Kept for the same question as --frames: settleOptions replaces an untyped 16 by the packed
  // format's bit count but refuses a typed contradiction, so raw10 alone runs with 10 bits and
  // raw10 with --bit-width 16 is an error.
  CLI::Option* bitWidthOption =
      app.add_option("--bit-width", o.bitWidth,
                     "Significant bits per pixel (default: 10 for --raw-format raw10, 12 for "
                     "raw12, which refuse any other)")
          ->check(CLI::Range(1, 16))
          ->capture_default_str();
  // The option is bound to this string instead of the enum, so the help shows the format's name.
  // CLI11 keeps a reference to it, so it must live until the parse is done.
  std::string rawFormat = rawFormatName(o.rawFormat);
  app.add_option("--raw-format", rawFormat,
                 "How a raw input file (not a --expect reference, which is as -o writes it) "
                 "stores its samples: u16le (2 bytes, low byte first), u16be (high byte "
                 "first), raw10 (4 pixels in 5 bytes: the high 8 bits of each, then a byte of "
                 "their low 2 bits, pixel 0 in bits 1:0) or raw12 (2 pixels in 3 bytes: the high "
                 "8 bits of each, then their low 4 bits, pixel 0 in bits 3:0); a packed row "
                 "ends with a whole group, 5 or 3 bytes, its pixels past the width unused")
      ->check(CLI::Validator(
          [](std::string& value) {
            // CLI::IsMember would print its set as a C++ initialiser list.
            return rawFormatNamed(value) ? std::string()
                                         : value + " is none of u16le, u16be, raw10, raw12";
          },
          "u16le, u16be, raw10 or raw12"))
      ->capture_default_str();
  app.add_option("--row-bytes", o.rowBytes,
                 "Bytes from the start of one row of a raw input to the next, its padding "
                 "included, in any --raw-format (default: the row without padding); a frame is "
                 "--height such rows")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 32));
  // An optional keeps a typed 0 or negative number apart from no option at all, so no value has to
  // be reserved to mean the default.
  app.add_option("--stride", o.stride, "Stride handed to the DSP (default: the image width)");
  app.add_option("--slice-height", o.sliceHeight,
                 "Slice height handed to the DSP (default: the image height)");
  app.add_option("--perf-mode", o.perfMode, "Performance mode handed to the DSP")
      ->capture_default_str();
  app.add_option("--test-power", o.testPower, "Power test flag handed to the DSP (0 to 255)")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  app.add_option("--int-k", o.intK, "intK handed to the DSP")->capture_default_str();
  app.add_option("--int-b", o.intB, "intB handed to the DSP")->capture_default_str();
  app.add_flag("-v,--verbose", o.verbose, "Print every frame's result");
  app.add_flag("--version", o.version, "Print the tool's and the library's version");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help by throwing as well. exit prints the help or the error and returns the
    // status, which is 0 for --help, so a caller has to test whether the optional holds a value,
    // not whether that value is nonzero.
    return app.exit(e);
  }
  o.framesGiven = framesOption->count() > 0;
  o.bitWidthGiven = bitWidthOption->count() > 0;
  o.rawFormat = rawFormatNamed(rawFormat).value_or(RawFormat::U16le);
  o.commandLine = commandLine(argc, argv);
  return std::nullopt;
}

}  // namespace quorvix_run

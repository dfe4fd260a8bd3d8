// The session URI: "file:///<skeleton file>?<entry symbol>&_modver=<version>&_dom=<domain>".
#pragma once

#include <string>
#include <string_view>

namespace emu::detail {

struct SessionUri {
  std::string skelFile;  // a bare file name, looked up in the DSP library path
  std::string entry;
  std::string modver;
  std::string domain;
};

// False for anything but exactly that form: a non-empty file name without '/', a non-empty entry
// symbol, and the two parameters each once and non-empty. Other parameters are refused too, so
// that a misspelt one does not pass unnoticed. The domain's value is not checked here.
bool parseSessionUri(std::string_view uri, SessionUri* out);

}  // namespace emu::detail

// quorvix-ctx: build a context binary of the platform emulator from JSON, or dump one back.
#include <iostream>

#include "ctx_json.h"

int main(int argc, char** argv) {
  try {
    return quorvix_ctx::runTool(argc, argv, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "quorvix-ctx: " << e.what() << "\n";
    return 1;
  }
}
